#pragma once
// The own gRPC API's guard at the descriptor limit. grpc++ 1.51 accepts connections itself, has no
// connection cap, and stops accepting for good after one accept fails with EMFILE. This filter sits
// at the C library's accept4 (grpc's accept call, interposed by this executable): connections of
// the API's port beyond the cap are closed as they are accepted, and when no descriptor is left,
// one kept in reserve is given up for a moment to take the waiting connection and close it, so
// that grpc goes on listening. Both are logged at most once a second. Process-wide; thread-safe.

#include <cstddef>
#include <functional>
#include <string>

namespace md::gate {

struct AcceptFilterOptions {
  int port = 0;                     // the API's listening port
  std::size_t max_connections = 0;  // 0: no cap
  std::function<void(const std::string&)> warn;
};

// Turns the filter on (once; later calls change the options).
void InstallAcceptFilter(AcceptFilterOptions options);
// Connections of the API's port open now.
std::size_t AcceptedConnections();

}  // namespace md::gate

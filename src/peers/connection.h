#pragma once
// Client connections to gRPC peers. One Connection per peer, made once at start from the peer's
// options and shared by every call for the life of the process.

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace md::peers {

// Transport security of a peer: plaintext unless `enabled`; the client certificate and key are each
// a file path or the PEM text itself.
struct TlsOptions {
  bool enabled = false;
  bool insecure_skip_verify = false;
  std::string cert;
  std::string private_key;
};

// What a peer adapter reads of its peer: where it is, how long a call may take (no limit when not
// positive) and how to secure the connection.
struct ClientOptions {
  std::vector<std::string> hosts;
  std::chrono::nanoseconds request_timeout{0};
  TlsOptions tls;
};

// Largest message sent and received: whole files travel in one message.
inline constexpr int kMaxMessageSize = 2147483647;

// The channels to one peer: one channel per listed host, taken in turn, so that consecutive calls
// reach every host. Creation never connects; the first call on a channel does. Thread-safe.
class Connection {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit Connection(std::vector<std::shared_ptr<grpc::Channel>> channels);

  // Index of the channel for the next call, or kNone when the peer has no hosts (calls then fail
  // with Unavailable). A host whose channel is in transient failure is passed over while another
  // one is usable.
  std::size_t Next();
  const std::vector<std::shared_ptr<grpc::Channel>>& Channels() const { return channels_; }

 private:
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::atomic<std::size_t> next_{0};
};

// The generated stubs of one service over every channel of a connection.
template <class Service>
class Stubs {
 public:
  using Stub = typename Service::Stub;
  explicit Stubs(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {
    for (const auto& ch : conn_->Channels()) stubs_.push_back(std::make_unique<Stub>(ch));
  }
  // The stub for the next call, or null when the peer has no hosts.
  Stub* Next() {
    const std::size_t i = conn_->Next();
    return i == Connection::kNone ? nullptr : stubs_[i].get();
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::vector<std::unique_ptr<Stub>> stubs_;
};

// Opens the connection to a peer: plaintext, or TLS with the client certificate and key, trusted
// roots taken from the certificate PEM and verification skipped when `tls.insecure_skip_verify` is
// set. A bad certificate or key is the only error.
Result<std::shared_ptr<Connection>> New(const ClientOptions& options);

// The transport security of a peer (exposed for tests).
Result<std::shared_ptr<grpc::ChannelCredentials>> NewCredentials(const TlsOptions& tls);

}  // namespace md::peers

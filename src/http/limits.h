#pragma once
// The time, size and connection limits of an HTTP listener and of every connection it serves.

#include <chrono>
#include <cstddef>

namespace md::http {

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(120);
  std::size_t write_slice = 256 * 1024;
  std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(10);
  // Open connections at most; at the limit the listener stops accepting until one closes (the
  // kernel's backlog holds the newcomers). 0: DefaultMaxConnections().
  std::size_t max_connections = 0;
};

// Descriptors one connection may hold while it is answered: its socket, a store connection, and
// the pipe (two descriptors) that moves a body from the store's socket to the client's.
inline constexpr std::size_t kDescriptorsPerConnection = 4;

// The connection limit that leaves room under the process's descriptor limit for what each
// connection's answer needs (kDescriptorsPerConnection) and for what the process keeps besides:
// each I/O thread's listener, poller, wake-up and timer descriptors, peer connections, log and
// cache files (an eighth of the limit, or 5 per I/O thread and 16 more when that is larger, at
// least 64 and at most 4096 descriptors), and what the idle store connections and splice pipes
// may hold (IdleDescriptors, util/descriptor_budget.h). `descriptor_limit` 0: the soft
// RLIMIT_NOFILE.
std::size_t DefaultMaxConnections(std::size_t descriptor_limit = 0, std::size_t io_threads = 0);

}  // namespace md::http

#pragma once
// How many descriptors the process keeps idle for reuse, under its descriptor limit. Each I/O
// thread keeps its own empty splice pipes and its own idle store connections, and with a listener
// per thread they pile up on the threads that happen to get no new requests: so the caches are
// bounded for the whole process, and the connection limit's reserve counts them
// (http::DefaultMaxConnections).

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

namespace md {

// The soft RLIMIT_NOFILE (1024 when it cannot be read, 2^20 when unlimited).
inline std::size_t DescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

// Idle connections kept per store endpoint: 64, fewer under a low limit.
inline std::size_t IdleStoreConnections(std::size_t limit) {
  return std::clamp<std::size_t>(limit / 32, 2, 64);
}

// Empty splice pipes (two descriptors each) kept by all threads together.
inline std::size_t IdlePipes(std::size_t limit) {
  return std::clamp<std::size_t>(limit / 64, 1, 512);
}

// The descriptors those caches may hold, counting two store endpoints.
inline std::size_t IdleDescriptors(std::size_t limit) {
  return 2 * IdleStoreConnections(limit) + 2 * IdlePipes(limit);
}

}  // namespace md

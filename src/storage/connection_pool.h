#pragma once
// The idle keep-alive connections of one endpoint, kept apart by the io_context that owns them: a
// request takes only one of its own context's, so threads meet on one lock only when their
// contexts share a shard (never, in practice), and taking and giving back costs no wake-up of
// another thread. Internal to HttpTransport; safe for concurrent use.

#include <array>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/connection.h"

namespace md::storage {

class ConnectionPool {
 public:
  ConnectionPool(std::size_t max_idle, std::chrono::seconds max_idle_time)
      : max_idle_(max_idle), max_idle_time_(max_idle_time) {}

  // An idle connection of `owner`'s, or null. Closes the ones idle for too long on the way, and
  // one that turns out closed by the store.
  std::unique_ptr<Connection> TakeIdle(boost::asio::execution_context* owner);
  // Keeps a connection that may serve another request, unless the pool is full.
  void Release(std::unique_ptr<Connection> conn);
  void CloseIdle();
  // For a dial that found the process out of descriptors: closes every idle connection, each on
  // the thread of its own io_context (those of `here` at once, the others' posted to theirs, as a
  // socket is used only by its context's thread). The number closed or asked to close: 0 means
  // there is no room to win. `self` keeps the pool alive until the posted closes ran.
  static std::size_t ReclaimIdle(const std::shared_ptr<ConnectionPool>& self,
                                 boost::asio::execution_context* here);
  std::size_t IdleCount() const;

 private:
  struct Shard {
    mutable std::mutex mu;
    std::vector<std::unique_ptr<Connection>> idle;
  };
  static constexpr std::size_t kShards = 32;

  // Closes the idle connections of `owner` (on its thread); how many there were.
  std::size_t DropIdleOf(const boost::asio::execution_context* owner);

  Shard& ShardOf(const boost::asio::execution_context* owner) {
    return shards_[(reinterpret_cast<std::uintptr_t>(owner) >> 6) % kShards];
  }

  const std::size_t max_idle_;
  const std::chrono::seconds max_idle_time_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> idle_count_{0};
};

}  // namespace md::storage

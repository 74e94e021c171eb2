#include "storage/connection_pool.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <utility>

#include "util/inbox.h"

namespace md::storage {

namespace {

// A connection back in the pool for less than this is taken without probing it: a store closes
// idle connections after seconds, and a request that finds one closed anyway is retried once on
// a new connection. Saves a system call per exchange under load.
constexpr auto kFreshIdle = std::chrono::seconds(1);

}  // namespace

std::unique_ptr<Connection> ConnectionPool::TakeIdle(boost::asio::execution_context* owner) {
  std::vector<std::unique_ptr<Connection>> stale;
  std::unique_ptr<Connection> found;
  Shard& shard = ShardOf(owner);
  {
    std::lock_guard lock(shard.mu);
    const auto now = SteadyClock::now();
    auto& idle = shard.idle;
    for (auto it = idle.end(); it != idle.begin();) {
      --it;
      if (now - (*it)->idle_since > max_idle_time_) {
        stale.push_back(std::move(*it));
        it = idle.erase(it);
        continue;
      }
      if (!found && (*it)->owner == owner) {
        found = std::move(*it);
        it = idle.erase(it);
      }
    }
    idle_count_.fetch_sub(stale.size() + (found ? 1 : 0), std::memory_order_relaxed);
  }
  // The stale ones are closed outside the lock; their sockets have no operation pending.
  stale.clear();
  if (found && SteadyClock::now() - found->idle_since > kFreshIdle && !found->LooksAlive()) {
    found.reset();
  }
  return found;
}

void ConnectionPool::Release(std::unique_ptr<Connection> conn) {
  conn->idle_since = SteadyClock::now();
  // The bound is kept across all shards (an overshoot by a racing release or two is harmless).
  if (idle_count_.load(std::memory_order_relaxed) >= max_idle_) return;
  Shard& shard = ShardOf(conn->owner);
  std::lock_guard lock(shard.mu);
  idle_count_.fetch_add(1, std::memory_order_relaxed);
  shard.idle.push_back(std::move(conn));
}

void ConnectionPool::CloseIdle() {
  for (auto& shard : shards_) {
    std::vector<std::unique_ptr<Connection>> drop;
    std::lock_guard lock(shard.mu);
    idle_count_.fetch_sub(shard.idle.size(), std::memory_order_relaxed);
    drop.swap(shard.idle);
  }
}

std::size_t ConnectionPool::DropIdleOf(const boost::asio::execution_context* owner) {
  std::vector<std::unique_ptr<Connection>> drop;
  Shard& shard = ShardOf(owner);
  {
    std::lock_guard lock(shard.mu);
    auto& idle = shard.idle;
    for (auto it = idle.begin(); it != idle.end();) {
      if ((*it)->owner == owner) {
        drop.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    idle_count_.fetch_sub(drop.size(), std::memory_order_relaxed);
  }
  return drop.size();
}

std::size_t ConnectionPool::ReclaimIdle(const std::shared_ptr<ConnectionPool>& self,
                                        boost::asio::execution_context* here) {
  std::size_t count = self->DropIdleOf(here);
  // One close task per other context that keeps idle connections, posted to that context.
  std::vector<std::pair<boost::asio::execution_context*, boost::asio::any_io_executor>> others;
  for (auto& shard : self->shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& conn : shard.idle) {
      ++count;
      const bool listed = std::any_of(others.begin(), others.end(),
                                      [&](const auto& o) { return o.first == conn->owner; });
      if (!listed) others.emplace_back(conn->owner, conn->Sock().get_executor());
    }
  }
  for (auto& [owner, executor] : others) {
    PostToContext(executor, [self, owner = owner] { self->DropIdleOf(owner); });
  }
  return count;
}

std::size_t ConnectionPool::IdleCount() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.idle.size();
  }
  return n;
}

}  // namespace md::storage

#pragma once
// The per-client download counter: requests per client address in the current one-minute window.
// The window is one fixed slice common to all clients: a reset task swaps the whole map for an
// empty one every minute. Safe from any thread; the clients are split by key hash into shards,
// each behind its own lock, so that request threads rarely meet on one (a client's count is still
// one for the whole process).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "util/result.h"
#include "util/sharded_key.h"

namespace md::media {

// Client address -> requests counted in the current window, in shards of their own locks.
class SyncMap {
 public:
  // Adds one to `key`'s count (a missing key counts from 0) and returns the new count.
  std::int64_t Increment(std::string_view key);
  // The count of `key`, 0 when absent.
  std::int64_t Count(std::string_view key) const;
  // Replaces the map by a new empty one.
  void Reset();

 private:
  static constexpr std::size_t kShards = 64;
  struct alignas(kShardAlign) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::int64_t, HashedKeyHash, HashedKeyEqual> m;  // under mu
  };
  Shard shards_[kShards];
};

class UsersDownloadsPerMinute {
 public:
  explicit UsersDownloadsPerMinute(std::int64_t max_user_downloads_per_minute)
      : maxUserDownloadsPerMinute_(max_user_downloads_per_minute) {}

  // Counts one request of `key`; error "Too Many Requests" when the new count exceeds the limit.
  // Refused requests count too, so a limit of 0 refuses everything.
  Status countPerMinute(std::string_view key);
  void Reset() { map_.Reset(); }
  std::int64_t Count(std::string_view key) const { return map_.Count(key); }
  std::int64_t MaxUserDownloadsPerMinute() const { return maxUserDownloadsPerMinute_; }

 private:
  std::int64_t maxUserDownloadsPerMinute_;
  SyncMap map_;
};

// Runs `fn` at once and then every `period` on a thread of its own, until destroyed (the
// destructor wakes the thread and joins it).
class PeriodicTask {
 public:
  PeriodicTask(std::chrono::nanoseconds period, std::function<void()> fn);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  void Run();

  std::chrono::nanoseconds period_;
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace md::media

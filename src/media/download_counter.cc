#include "media/download_counter.h"

#include <utility>

namespace md::media {

std::int64_t SyncMap::Increment(std::string_view key) {
  const HashedKey k(key);
  Shard& shard = shards_[k.Shard<kShards>()];
  std::lock_guard lock(shard.mu);
  if (auto it = shard.m.find(k); it != shard.m.end()) return ++it->second;
  return ++shard.m.emplace(std::string(key), 0).first->second;
}

std::int64_t SyncMap::Count(std::string_view key) const {
  const HashedKey k(key);
  const Shard& shard = shards_[k.Shard<kShards>()];
  std::lock_guard lock(shard.mu);
  auto it = shard.m.find(k);
  return it == shard.m.end() ? 0 : it->second;
}

void SyncMap::Reset() {
  for (Shard& shard : shards_) {
    decltype(shard.m) fresh;
    std::unique_lock lock(shard.mu);
    shard.m.swap(fresh);
    lock.unlock();  // the old map is freed outside the lock
  }
}

Status UsersDownloadsPerMinute::countPerMinute(std::string_view key) {
  if (maxUserDownloadsPerMinute_ < map_.Increment(key)) return Error("Too Many Requests");
  return Ok();
}

// thread_ is declared last in the class, so stop_, the mutex and the condition variable exist
// before Run starts using them.
PeriodicTask::PeriodicTask(std::chrono::nanoseconds period, std::function<void()> fn)
    : period_(period), fn_(std::move(fn)), thread_([this] { Run(); }) {}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PeriodicTask::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // fn_ runs unlocked, so the destructor can set stop_ meanwhile; wait_for then sees it at once.
    lock.unlock();
    fn_();
    lock.lock();
    cv_.wait_for(lock, period_, [this] { return stop_; });
  }
}

}  // namespace md::media

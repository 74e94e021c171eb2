/*
 * Counts requests per key under a read-write lock and turns a count above the limit into an error.
 * A separate timer thread runs a given function, which is how an owner can clear the counts every
 * window.
 */
#include "media/download_counter.h"

#include <utility>

namespace md::media {

std::int64_t SyncMap::Increment(const std::string& key) {
  std::unique_lock lock(mutex_);
  return ++m_[key];
}

std::int64_t SyncMap::Count(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = m_.find(key);
  return it == m_.end() ? 0 : it->second;
}

void SyncMap::Reset() {
  std::unordered_map<std::string, std::int64_t> fresh;
  std::unique_lock lock(mutex_);
  m_.swap(fresh);
  lock.unlock();  // the old map is freed outside the lock
}

Status UsersDownloadsPerMinute::countPerMinute(const std::string& key) {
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

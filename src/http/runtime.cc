#include "http/runtime.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <future>

namespace md::http {

namespace {

// The cores this process may run on (a cpuset or taskset narrows them), not every core online.
std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = UsableCores();
  contexts_.reserve(threads);
  inboxes_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<OwnedContext>());
    // The context's reactor (its epoll and eventfd descriptors) is made now, not by its first
    // timer or socket: made then at the descriptor limit, it would throw on a pool thread. Its
    // inbox's wait keeps it running until Stop.
    boost::asio::steady_timer warm(*contexts_.back());
    inboxes_.push_back(&boost::asio::make_service<Inbox>(*contexts_.back()));
  }
}

Runtime::~Runtime() {
  Stop();
  // Handlers still queued on one context may own objects whose sockets live on another (a
  // session's shared state holds the store pools of every thread): every context drops its
  // handlers before any of them is freed.
  for (auto& ioc : contexts_) ioc->shutdown();
  contexts_.clear();
}

std::size_t Runtime::NextIndex() {
  // Threads start their turns apart, so that several callers do not all begin at the first
  // context; no thread writes a counter another one writes.
  thread_local std::size_t turn = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return turn++ % contexts_.size();
}

void Runtime::RunOn(std::size_t i, const std::function<void()>& fn) {
  std::unique_lock lock(mu_);
  joined_.wait(lock, [this] { return !joining_; });
  if (pool_.empty()) {
    fn();  // no thread runs the context, and none starts before this returns
    return;
  }
  if (contexts_[i]->get_executor().running_in_this_thread()) {
    lock.unlock();
    fn();
    return;
  }
  std::promise<void> ran;
  auto done = ran.get_future();
  // Queued before any stop a later Stop could queue: it runs.
  Post(i, [&fn, &ran] {
    try {
      fn();
      ran.set_value();
    } catch (...) {
      ran.set_exception(std::current_exception());
    }
  });
  lock.unlock();
  done.get();
}

void Runtime::Start() {
  std::unique_lock lock(mu_);
  joined_.wait(lock, [this] { return !joining_; });
  if (!pool_.empty()) return;
  for (auto& ioc : contexts_) {
    if (ioc->stopped()) ioc->restart();
  }
  for (auto& ioc : contexts_) pool_.emplace_back([ctx = ioc.get()] { ctx->run(); });
}

void Runtime::Stop() {
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(mu_);
    // Each context stops itself, on its own thread; one that does not run has nothing to stop.
    if (!pool_.empty()) {
      for (std::size_t i = 0; i < contexts_.size(); ++i) {
        Post(i, [ctx = contexts_[i].get()] { ctx->stop(); });
      }
    }
    pool.swap(pool_);
    joining_ = !pool.empty();
  }
  for (auto& t : pool) {
    if (t.get_id() != std::this_thread::get_id())
      t.join();
    else
      t.detach();
  }
  if (pool.empty()) return;
  {
    std::lock_guard lock(mu_);
    joining_ = false;
  }
  joined_.notify_all();
}

}  // namespace md::http

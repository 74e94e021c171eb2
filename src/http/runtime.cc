#include "http/runtime.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <functional>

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
  // A hint of 1: each context is run by exactly one thread.
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<OwnedContext>());
    // The context's reactor (its epoll and eventfd descriptors) is made now, not by its first
    // timer or socket: made then at the descriptor limit, it would throw on a pool thread.
    boost::asio::steady_timer warm(*contexts_.back());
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

boost::asio::io_context& Runtime::NextContext() {
  // Threads start their turns apart, so that several callers do not all begin at the first
  // context; no thread writes a counter another one writes.
  thread_local std::size_t turn = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return *contexts_[turn++ % contexts_.size()];
}

void Runtime::Start() {
  std::lock_guard lock(mu_);
  if (!pool_.empty()) return;
  for (auto& ioc : contexts_) {
    if (ioc->stopped()) ioc->restart();
    work_.emplace_back(ioc->get_executor());
  }
  for (auto& ioc : contexts_) pool_.emplace_back([ctx = ioc.get()] { ctx->run(); });
}

void Runtime::Stop() {
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(mu_);
    work_.clear();
    for (auto& ioc : contexts_) ioc->stop();
    pool.swap(pool_);
  }
  for (auto& t : pool) {
    if (t.get_id() != std::this_thread::get_id())
      t.join();
    else
      t.detach();
  }
}

}  // namespace md::http

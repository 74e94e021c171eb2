/*
 * Runs a fixed set of io_contexts, one thread each, and hands them out in turn; Start() and Stop()
 * may alternate, guarding the threads with one mutex.
 */
#include "http/runtime.h"

#include <algorithm>

namespace md::http {

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(threads);
  // A hint of 1: each context is run by exactly one thread.
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

Runtime::~Runtime() {
  Stop();
}

boost::asio::io_context& Runtime::NextContext() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::Start() {
  std::lock_guard lock(mu_);
  if (!pool_.empty()) return;
  for (auto& ioc : contexts_) {
    if (ioc->stopped()) ioc->restart();
    // Without a work guard, run() would return as soon as its context had nothing to do.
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
    // Taken out so that joining happens without the lock, which a handler calling Stop() may need.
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

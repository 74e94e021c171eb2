#include "http/runtime.h"

#include <algorithm>

namespace md::http {

Runtime::Runtime(std::size_t threads)
    : ioc_(static_cast<int>(threads == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                         : threads)),
      threads_(threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads) {}

Runtime::~Runtime() {
  Stop();
}

void Runtime::Start() {
  std::lock_guard lock(mu_);
  if (!pool_.empty()) return;
  if (ioc_.stopped()) ioc_.restart();
  work_.emplace(ioc_.get_executor());
  for (std::size_t i = 0; i < threads_; ++i) pool_.emplace_back([this] { ioc_.run(); });
}

void Runtime::Stop() {
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(mu_);
    work_.reset();
    ioc_.stop();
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

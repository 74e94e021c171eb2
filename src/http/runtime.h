#pragma once
// The I/O pool: one io_context run by one thread per core. The HTTP listener, its connections and
// any other asynchronous component (the gRPC bridge) can share it. Start/Stop are thread-safe.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace md::http {

class Runtime {
 public:
  // `threads` 0 means one per core.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  std::size_t Threads() const { return threads_; }
  // Starts the threads unless already running; they run until Stop().
  void Start();
  // Stops the io_context and joins the threads (not from one of them).
  void Stop();

 private:
  boost::asio::io_context ioc_;
  std::size_t threads_;
  std::mutex mu_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> pool_;
};

}  // namespace md::http

#pragma once
// The I/O pool: one io_context per thread, one thread per core the process may run on. Each context
// accepts on a listening socket of its own (see listener.h), and a connection stays on the context
// that accepted it for its whole life, so its handlers never hop between threads and need no
// strand; anything it starts (store exchanges, completions of gRPC calls) comes back to that
// context. A context's sockets must be used only from its own thread (post to it otherwise).
// Start/Stop are thread-safe.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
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

  // The first context: where start-up work (resolving, signals) runs.
  boost::asio::io_context& Context() { return *contexts_.front(); }
  // The contexts in turn, as seen from the calling thread (each thread keeps its own turn): where
  // work arriving from outside the pool (the gRPC API's calls) is placed.
  boost::asio::io_context& NextContext();
  std::size_t Threads() const { return contexts_.size(); }
  // The i-th context, i < Threads().
  boost::asio::io_context& ContextAt(std::size_t i) { return *contexts_[i]; }
  // Starts the threads unless already running; they run until Stop().
  void Start();
  // Stops the contexts and joins the threads (not from one of them).
  void Stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // A context run by exactly one thread, whose shutdown the runtime can call. Its sockets are only
  // ever used by that thread (the reactor runs there too), so their operations take no lock; work
  // posted from other threads (a stop, the gRPC API's calls, peer cancellations) and timers still
  // do.
  class OwnedContext : public boost::asio::io_context {
   public:
    OwnedContext() : io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {}
    using io_context::shutdown;
  };
  std::vector<std::unique_ptr<OwnedContext>> contexts_;
  std::mutex mu_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> pool_;
};

}  // namespace md::http

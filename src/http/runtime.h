#pragma once
// The I/O pool: one io_context per thread, one thread per core the process may run on. Each context
// accepts on a listening socket of its own (see listener.h), and a connection stays on the context
// that accepted it for its whole life, so its handlers never hop between threads and need no
// strand; anything it starts (store exchanges, peer calls) comes back to that context.
//
// The contexts run without locks: a context, its timers and its sockets are touched only by the
// thread that runs it (or by any one thread before the pool starts and after it stopped). Another
// thread hands work to a context only through Post, which goes through the context's Inbox
// (util/inbox.h); PostToContext does the same given an executor. Start/Stop are thread-safe.

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/inbox.h"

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
  // work arriving from outside the pool (the gRPC API's calls) is placed. An index for Post.
  std::size_t NextIndex();
  std::size_t Threads() const { return contexts_.size(); }
  // The i-th context, i < Threads(). Used from other threads only before Start or after Stop.
  boost::asio::io_context& ContextAt(std::size_t i) { return *contexts_[i]; }
  // Thread-safe: runs `work` on the i-th context's thread, after the work posted there before it
  // (once the pool runs, if it does not yet). Dropped unrun if the runtime goes first.
  void Post(std::size_t i, Inbox::Work work) { inboxes_[i]->Post(std::move(work)); }
  // Runs `fn` as the i-th context's own thread would, and returns when it ran: on that thread
  // when the pool runs, else here, with the pool kept from starting meanwhile. For setting up
  // objects of a context (its sockets, its signal set) from outside the pool; not from a pool
  // thread for another context.
  void RunOn(std::size_t i, const std::function<void()>& fn);
  // Starts the threads unless already running; they run until Stop().
  void Start();
  // Stops the contexts and joins the threads (not from one of them).
  void Stop();

 private:
  // A context run by exactly one thread, whose shutdown the runtime can call. Nothing in it locks:
  // its scheduler, reactor and sockets are used by that thread alone.
  class OwnedContext : public boost::asio::io_context {
   public:
    OwnedContext() : io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE) {}
    using io_context::shutdown;
  };
  std::vector<std::unique_ptr<OwnedContext>> contexts_;
  std::vector<Inbox*> inboxes_;  // of each context, owned by it
  std::mutex mu_;
  std::condition_variable joined_;
  std::vector<std::thread> pool_;  // guarded by mu_
  bool joining_ = false;           // Stop waits for the threads; guarded by mu_
};

}  // namespace md::http

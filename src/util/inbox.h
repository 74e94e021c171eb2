#pragma once
// How a thread hands work to an io_context it does not run. The I/O pool's contexts run without
// any lock (see http/runtime.h): only the one thread that runs such a context may touch it, its
// queue, its timers and its sockets. Another thread queues a small handler in the context's Inbox
// instead (a mutex-guarded queue) and wakes the context's thread through an eventfd that thread
// waits on; the handlers run there, in the order queued. The lock and the wake are paid by the
// rare hand-offs alone, never by the context's own work.
//
// A context without an inbox (any other io_context, made with the default hint) locks for
// itself: PostToContext posts to it directly.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace md {

class Inbox final : public boost::asio::execution_context::service {
 public:
  using key_type = Inbox;
  static inline boost::asio::execution_context::id id;
  using Work = boost::asio::any_completion_handler<void()>;
  using Resolved = void(boost::system::error_code, boost::asio::ip::tcp::resolver::results_type);

  // Made (with boost::asio::make_service) for an io_context only, by the thread that will run it or
  // before any thread runs it: the inbox starts waiting for work at once, and that wait keeps the
  // context from running out of work until it is stopped.
  explicit Inbox(boost::asio::execution_context& ctx);
  ~Inbox() override;

  // The inbox of `ctx`; null when it has none. Thread-safe (takes the context's service lock).
  static Inbox* Of(boost::asio::execution_context& ctx);

  // Thread-safe. Runs `work` on the context's thread, after the work queued before it. Work still
  // queued when the context shuts down is dropped unrun, on the thread that shuts it down.
  void Post(Work work);

  // Looks `host` up on a thread of the inbox's own, where the lookup may block (asio's own lookups
  // need a context that locks), and completes `done` on the context's thread. The thread starts
  // with the first lookup and ends when the context shuts down; a lookup not yet started then is
  // dropped, `done` with it.
  void Resolve(std::string host, std::string port,
               boost::asio::any_completion_handler<Resolved> done);

 private:
  void shutdown() override;
  void Wait();
  void Drain();

  int fd_;  // the eventfd; written by any thread, read by the context's
  boost::asio::posix::stream_descriptor wake_;  // owns fd_
  std::mutex mu_;
  std::vector<Work> queue_;  // guarded by mu_
  bool woken_ = false;       // the eventfd was written since the last drain; guarded by mu_
  bool closed_ = false;      // shut down: work is dropped; guarded by mu_
  bool no_lookups_ = false;  // shutting down: lookups are dropped; guarded by mu_
  // Where lookups run; made with the first one. Guarded by mu_.
  std::unique_ptr<boost::asio::io_context> beside_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_;
  std::thread beside_thread_;
};

// Runs `fn` on the context of `ex`, from any thread: directly when the calling thread runs that
// context or the context locks for itself, else through its inbox.
void PostToContext(const boost::asio::any_io_executor& ex, Inbox::Work fn);

// The addresses of `host`:`port`, looked up for a coroutine of the calling context: through its
// inbox when it has one, else by asio's resolver.
boost::asio::awaitable<
    std::tuple<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>>
ResolveName(std::string host, std::string port);

}  // namespace md

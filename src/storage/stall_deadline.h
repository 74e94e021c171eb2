#pragma once
// The stall limit of one step of a store exchange (the request's write and its answer's head, or
// one read of a body). A step would otherwise arm an asio timer and cancel it again, a shared
// state, a timer-queue entry and a cancelled wait for every step although the limit almost never
// strikes. Instead each step links an entry into its connection's I/O context's list of pending
// limits, and one timer per context wakes at the earliest of them and cancels the socket of every
// step that is due; a step that ends in time only unlinks its entry. That timer's wait does not
// keep the context's run() going. Internal to src/storage; everything runs on the context's one
// thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>

namespace md::storage {

class StallDeadlines;

// The pending limits of `ctx` (an io_context), made on first use.
StallDeadlines& StallDeadlinesOf(boost::asio::execution_context& ctx);

// Armed from construction until Stop() or destruction; when it strikes, the socket's pending
// operations are cancelled (they fail with operation_aborted) and the socket stays open. Lives in
// the coroutine of the step.
class StallDeadline {
 public:
  using Socket =
      boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

  StallDeadline(StallDeadlines& deadlines, Socket& socket,
                std::chrono::steady_clock::duration limit);
  ~StallDeadline() { hook_.unlink(); }
  StallDeadline(const StallDeadline&) = delete;
  StallDeadline& operator=(const StallDeadline&) = delete;

  // Disarms the deadline; true when it struck.
  bool Stop() {
    hook_.unlink();
    return struck_;
  }

 private:
  friend class StallDeadlines;
  using Hook = boost::intrusive::list_member_hook<
      boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  Socket& socket_;
  std::chrono::steady_clock::time_point due_;
  bool struck_ = false;
  Hook hook_;
};

}  // namespace md::storage

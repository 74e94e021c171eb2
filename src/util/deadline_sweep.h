#pragma once
// Time limits on operations pending on sockets, served by one timer per I/O context. A limit that
// armed an asio timer and cancelled it again would cost a timer-queue entry and a cancelled wait
// every time although it almost never strikes. Instead each limit links an entry into its
// context's list of pending deadlines, and one timer per context wakes at the earliest of them
// and cancels the socket of every entry that is due (its pending operations fail with
// operation_aborted; the socket stays open); an entry that ends in time only unlinks itself. A
// timer set from a handler of the context does not keep the context's run() going: a context
// whose work has ended stops as it would with no limit pending. Everything runs on the context's
// single thread.

#include <boost/asio/execution_context.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace md {

class DeadlineSweep;

// The deadlines of `ctx` (an io_context), made on first use.
DeadlineSweep& DeadlineSweepOf(boost::asio::execution_context& ctx);

// Armed from construction until Stop() or destruction; lives in the coroutine of the operation
// it limits, on the thread of `sweep`'s context.
class SweptDeadline {
 public:
  template <class Socket>
  SweptDeadline(DeadlineSweep& sweep, Socket& socket, std::chrono::steady_clock::duration limit)
      : socket_(&socket), cancel_(&Cancel<Socket>), due_(std::chrono::steady_clock::now() + limit) {
    Add(sweep);
  }
  ~SweptDeadline() { hook_.unlink(); }
  SweptDeadline(const SweptDeadline&) = delete;
  SweptDeadline& operator=(const SweptDeadline&) = delete;

  // Disarms the deadline; true when it struck.
  bool Stop() {
    hook_.unlink();
    return struck_;
  }

 private:
  friend class DeadlineSweep;
  using Hook = boost::intrusive::list_member_hook<
      boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  template <class Socket>
  static void Cancel(void* socket) {
    boost::system::error_code ignored;
    static_cast<Socket*>(socket)->cancel(ignored);
  }
  void Add(DeadlineSweep& sweep);

  void* socket_;
  void (*cancel_)(void*);
  std::chrono::steady_clock::time_point due_;
  bool struck_ = false;
  Hook hook_;
};

}  // namespace md

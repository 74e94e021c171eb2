#pragma once
// A time limit on what is pending on a socket. Unlike a stream's own limit it leaves the socket
// open when it strikes: it only cancels the socket's pending operations, so the caller can still
// answer on it or hand it back.

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>

namespace md {

template <class Socket>
class SocketDeadline {
 public:
  SocketDeadline(Socket& socket, std::chrono::steady_clock::duration limit)
      : state_(std::make_shared<State>()), timer_(socket.get_executor(), limit) {
    timer_.async_wait([state = state_, &socket](const boost::system::error_code& ec) {
      // The timer's handler may run after Stop (its expiry and the operation's end in the same
      // turn), when the socket may be gone: it is touched only while the deadline is armed.
      if (ec || !state->armed) return;
      state->struck = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~SocketDeadline() { Stop(); }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Disarms the deadline; true when it struck.
  bool Stop() {
    state_->armed = false;
    timer_.cancel();
    return state_->struck;
  }

 private:
  struct State {
    bool armed = true;
    bool struck = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace md

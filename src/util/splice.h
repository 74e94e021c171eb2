#pragma once
// Moving bytes from one socket to another inside the kernel (splice(2) through a pipe): a long
// body read from one connection and written to another never passes through this process's
// memory, and costs no copy into it and out of it. Each side is a non-blocking socket with its
// own way of waiting until it is ready; the pipes are kept per thread and reused once empty.
// The process must ignore SIGPIPE: moving bytes to a socket whose peer went away raises it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.h"
#include "util/socket_deadline.h"

namespace md {

// One side of a transfer. Used from one coroutine.
class SpliceEnd {
 public:
  virtual ~SpliceEnd() = default;
  // The socket's descriptor, in non-blocking mode.
  virtual int Descriptor() const = 0;
  // Waits until the socket is readable (the source) or writable (the sink), within the side's own
  // time limit. An error ends the transfer; the side has already given up its socket.
  virtual boost::asio::awaitable<Status> WaitReady() = 0;
  // `n` bytes were moved through the socket.
  virtual void Moved(std::size_t n) = 0;
  // Moving through the socket failed for `why` (it is left in the middle of a body): the side
  // gives it up and returns the error to report.
  virtual Error Failed(std::string_view why) = 0;
};

// A source as a body offers it: its side and the bytes it still holds.
struct SpliceSource {
  SpliceEnd* end = nullptr;  // null: the body cannot be moved this way (now)
  std::uint64_t left = 0;
};

struct SpliceOutcome {
  Status status;
  bool source_failed = false;  // the error is the source's (else: the sink's)
  bool unavailable = false;    // no pipe could be had: nothing was moved, pass the bytes by hand
};

// Moves exactly `n` bytes from `source` to `sink`, waiting on either as needed; the source's bytes
// beyond `n` stay where they are.
boost::asio::awaitable<SpliceOutcome> SpliceBytes(SpliceEnd& source, SpliceEnd& sink,
                                                  std::size_t n);

// Waits until `socket` is ready for `what`, for at most `limit`: the wait is cancelled then and
// the error reads "i/o timeout".
template <class Socket>
boost::asio::awaitable<Status> WaitReadyWithin(Socket& socket,
                                               boost::asio::socket_base::wait_type what,
                                               std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  SocketDeadline deadline(socket, limit);
  auto [ec] = co_await socket.async_wait(what, asio::as_tuple(asio::use_awaitable));
  if (deadline.Stop()) co_return Error("i/o timeout");
  if (ec) co_return Error(ec.message());
  co_return Ok();
}

}  // namespace md

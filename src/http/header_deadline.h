#pragma once
// The time limit of a request header being read (internal to src/http). A connection's read of a
// header would otherwise arm an asio timer and cancel it again, a timer-queue entry and a
// cancelled wait for every request although the limit almost never strikes. Instead each header
// read links an entry into its I/O context's list of pending deadlines (util/deadline_sweep.h), and
// one timer per context wakes at the earliest of them and cancels the socket of every read that is
// due. A read that finishes in time only unlinks its entry.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "util/deadline_sweep.h"

namespace md::http {

using HeaderSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Armed from construction until Stop() or destruction; when it strikes, the socket's pending
// operations are cancelled (they fail with operation_aborted). Lives in the reading coroutine.
class HeaderDeadline : public SweptDeadline {
 public:
  HeaderDeadline(HeaderSocket& socket, std::chrono::steady_clock::duration limit);
};

}  // namespace md::http

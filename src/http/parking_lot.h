#pragma once
// Kept-alive plain connections between requests (internal to src/http). A connection that stayed
// silent for a moment after its answer waits for its next request here, holding no coroutine,
// buffer or timer of its own: only its socket, what serving the next request needs, and one
// readiness wait. The lot of each I/O context closes the connections that stay silent past their
// idle limit, and those still parked when the context shuts down.

#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <chrono>
#include <memory>

#include "http/session.h"

namespace md::http {

// A plain connection, from its accept to its close: served by a coroutine while it is busy or
// about to get its next request, held by the lot while it idles. Every idle connection keeps one
// (with its wait and the reactor's entry for its socket), so it holds no more than serving the
// next request needs.
struct PlainConnection {
  ConnectionSocket socket;  // closed once the lot gave up on it
  ConnectionRef shared;

  // The lot's bookkeeping.
  std::chrono::steady_clock::time_point deadline;
  boost::intrusive::list_member_hook<> hook;

  PeerAddress peer;
  bool forwarded_trusted = false;
};

// Called on the connection's context when its next request (or its end) can be read.
using WakeFunction = void (*)(std::unique_ptr<PlainConnection>);

// Parks `connection` on its socket's context until it is readable (then `wake` gets it back) or
// has been silent for its listener's idle limit since `idle_since` (then it is closed). Call from
// that context's thread; every call passes the same `wake`.
void Park(std::unique_ptr<PlainConnection> connection, WakeFunction wake,
          std::chrono::steady_clock::time_point idle_since);

// Closes the connections of `of` parked on `ctx`: with `all`, every one; otherwise those whose next
// request has not begun to arrive (those are woken as usual). Call from that context's thread.
void CloseParked(boost::asio::io_context& ctx, const SessionShared* of, bool all);

}  // namespace md::http

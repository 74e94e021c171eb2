#pragma once
// The connections of one I/O context that a coroutine is serving (internal to src/http), so that
// an orderly stop can reach them: the waiting ones are closed at once, the rest when the stop runs
// out of time. Parked connections are the parking lot's (parking_lot.h). Every function here runs
// on the context's own thread.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <memory>

#include "http/session.h"

namespace md::http {

class LiveConnectionList;

// Registers a connection for the life of its coroutine (create and destroy it on the socket's
// context; the socket must outlive it).
class LiveConnection {
 public:
  LiveConnection(ConnectionSocket& socket, const SessionShared& shared);
  ~LiveConnection();
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

  // Marks the connection as waiting for a request that has not begun to arrive in `buffer`; a
  // drain then cancels the wait (the read ends with operation_aborted). Undone by Busy().
  void Waiting(const boost::beast::flat_buffer& buffer) { waiting_ = &buffer; }
  void Busy() { waiting_ = nullptr; }
  bool Draining() const { return shared_.draining; }
  // The request being served, cancelled when the connection is cut; null between requests (the
  // signal must outlive its request's service).
  void Serving(CancelSignal* cancel) { cancel_ = cancel; }

  boost::intrusive::list_member_hook<> hook;

 private:
  friend void StopWaiting(boost::asio::io_context&, const SessionShared*);
  friend void CutLive(boost::asio::io_context&, const SessionShared*);
  LiveConnectionList& list_;
  ConnectionSocket& socket_;
  const SessionShared& shared_;
  const boost::beast::flat_buffer* waiting_ = nullptr;
  CancelSignal* cancel_ = nullptr;
};

// Ends the waits of the connections of `of` on `ctx` that have received nothing of their next
// request (nothing buffered, nothing readable).
void StopWaiting(boost::asio::io_context& ctx, const SessionShared* of);
// Ends every connection of `of` on `ctx` that a coroutine serves: its request is cancelled and
// its socket shut down, so that the coroutine's next step fails.
void CutLive(boost::asio::io_context& ctx, const SessionShared* of);

}  // namespace md::http

/*
 * Keeps, per I/O context, an intrusive list of the connections that coroutines are serving, held
 * as a service of the context. LiveConnection links itself on construction and unlinks on
 * destruction, and the two sweeps walk the list to end idle waits or cut everything. There is no
 * lock: all of it runs on the context's thread.
 */
#include "http/live_connections.h"

#include <boost/asio/execution_context.hpp>
#include <boost/intrusive/list.hpp>

namespace md::http {

namespace asio = boost::asio;
namespace bi = boost::intrusive;

// The list of one context. Touched only by its context's thread.
class LiveConnectionList final : public asio::execution_context::service {
 public:
  using key_type = LiveConnectionList;
  inline static asio::execution_context::id id;

  explicit LiveConnectionList(asio::execution_context& ctx) : service(ctx) {}
  ~LiveConnectionList() override { list.clear(); }

  bi::list<LiveConnection,
           bi::member_hook<LiveConnection, bi::list_member_hook<>, &LiveConnection::hook>,
           bi::constant_time_size<false>>
      list;

 private:
  // Leaves the list usable, since coroutines destroyed while the context shuts down still unlink
  // themselves.
  void shutdown() override {}
};

namespace {

LiveConnectionList& Of(asio::execution_context& ctx) {
  return asio::use_service<LiveConnectionList>(ctx);
}

}  // namespace

LiveConnection::LiveConnection(ConnectionSocket& socket, const SessionShared& shared)
    : list_(Of(socket.get_executor().context())), socket_(socket), shared_(shared) {
  list_.list.push_back(*this);
}

LiveConnection::~LiveConnection() {
  if (hook.is_linked()) list_.list.erase(list_.list.iterator_to(*this));
}

void StopWaiting(asio::io_context& ctx, const SessionShared* of) {
  for (auto& c : Of(ctx).list) {
    // Several listeners may share a context, so another's connections are passed over; buffered
    // bytes mean a request has begun.
    if (&c.shared_ != of || c.waiting_ == nullptr || c.waiting_->size() != 0) continue;
    boost::system::error_code ec;
    if (c.socket_.available(ec) != 0 && !ec) continue;  // its request is arriving
    c.socket_.cancel(ec);
  }
}

void CutLive(asio::io_context& ctx, const SessionShared* of) {
  for (auto& c : Of(ctx).list) {
    if (&c.shared_ != of) continue;
    if (c.cancel_) c.cancel_->Cancel();
    boost::system::error_code ec;
    c.socket_.shutdown(ConnectionSocket::shutdown_both, ec);
    c.socket_.cancel(ec);
  }
}

}  // namespace md::http

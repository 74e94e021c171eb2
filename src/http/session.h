#pragma once
// Serving one accepted connection (internal to src/http): read a request, hand it to the handler
// with a SessionWriter, finish the answer, and go on while the connection may be kept alive.
// Malformed requests are answered 400 (431/413 for oversized headers/bodies) and end the
// connection. Each connection runs as one coroutine on the context its socket belongs to.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/exchange.h"
#include "http/limits.h"
#include "http/trusted_proxies.h"
#include "obs/meter.h"

namespace boost::asio::ssl {
class context;
}

namespace md::http {

// What every connection of one listener shares; immutable once serving starts, but for the
// figures below. It lives as long as its listener or any of its connections (see ConnectionRef).
struct SessionShared {
  HandlerFunc handler;
  ServerLimits limits;
  std::optional<TrustedProxies> trusted_proxies;  // none: every peer's forwarding headers count
  // Raised once when the listener drains: every answer from then on carries "Connection: close"
  // and ends its connection, and no connection waits for another request.
  mutable std::atomic<bool> draining{false};
  // Requests between their whole header and the end of their answer, counted by each serving
  // thread on its own (a request writes nothing another thread writes) and summed when read.
  obs::ThreadTally in_flight;

  // Connections open, whether serving, waiting or parked: one ConnectionRef each. Read it while
  // the listener holds the state.
  std::size_t Open() const { return holders_.load(std::memory_order_relaxed) - 1; }

  // A new state, held by the listener through the pointer (and its copies) it returns.
  static std::shared_ptr<SessionShared> New();

 private:
  friend class ConnectionRef;
  SessionShared() = default;
  void Release() const;
  // The listener's pointers together count one, each connection one; the last one frees it. So
  // the open connections are this count less one while the listener holds the state: a connection
  // costs one read-modify-write when it opens and one when it closes, and its requests none.
  mutable std::atomic<std::size_t> holders_{1};
};

// A connection's hold on its listener's SessionShared, from the accept until the connection
// closes (whichever coroutine or parked wait holds it last): it counts the connection as open and
// keeps the state alive. One pointer wide, as every parked connection keeps one.
class ConnectionRef {
 public:
  // A place for one more connection while fewer than `max_connections` are open; nothing at the
  // limit. Taken before the accept, so that threads accepting at once never exceed the limit.
  static std::optional<ConnectionRef> Admit(const SessionShared& shared,
                                            std::size_t max_connections);
  ConnectionRef(ConnectionRef&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  ConnectionRef& operator=(ConnectionRef&&) = delete;
  ~ConnectionRef();

  const SessionShared* get() const { return shared_; }
  const SessionShared& operator*() const { return *shared_; }
  const SessionShared* operator->() const { return shared_; }

 private:
  explicit ConnectionRef(const SessionShared& shared) : shared_(&shared) {}
  const SessionShared* shared_;
};

// A connection's peer, compact (every parked connection keeps one): an IPv4 address is kept
// IPv4-mapped.
struct PeerAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  bool known = false;  // false: the peer's address could not be read

  static PeerAddress Of(const boost::asio::ip::tcp::endpoint& ep);
  boost::asio::ip::address Address() const;
  // "ip:port" ("[ip]:port" for IPv6; IPv4-mapped addresses as IPv4); empty when not known.
  std::string ToString() const;
};

// A connection's socket, bound to the I/O context that serves it (smaller than one bound to a
// polymorphic executor, which counts for every idle connection).
using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Serves a plain connection until it ends, then closes it. Between requests a kept-alive
// connection first waits in its coroutine, which serves its next request when it comes soon;
// one that stays silent is parked (see parking_lot.h) and served again by a new coroutine when
// its next request comes.
Task<void> RunPlain(ConnectionSocket socket, ConnectionRef shared);

// Serves a TLS connection: the handshake (within `limits.tls_handshake_timeout`), the requests,
// then the TLS close.
Task<void> RunTls(ConnectionSocket socket, ConnectionRef shared,
                  std::shared_ptr<boost::asio::ssl::context> ctx);

// The completion of a connection's coroutine: reports an escaped exception on standard error.
void ReportConnectionEnd(std::exception_ptr e);

}  // namespace md::http

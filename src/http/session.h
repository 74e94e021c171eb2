#pragma once
// Serving one accepted connection (internal to src/http): read a request, hand it to the handler
// with a SessionWriter, finish the answer, and go on while the connection may be kept alive.
// Malformed requests are answered 400 (431/413 for oversized headers/bodies) and end the
// connection. Each connection runs as one coroutine on the context its socket belongs to.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

#include "http/exchange.h"
#include "http/listener.h"
#include "http/trusted_proxies.h"

namespace boost::asio::ssl {
class context;
}

namespace md::http {

// What every connection of one listener shares; immutable once serving starts, but for the two
// figures of an orderly stop.
struct SessionShared {
  HandlerFunc handler;
  ServerLimits limits;
  std::optional<TrustedProxies> trusted_proxies;  // none: every peer's forwarding headers count
  // Raised once when the listener drains: every answer from then on carries "Connection: close"
  // and ends its connection, and no connection waits for another request.
  mutable std::atomic<bool> draining{false};
  // Requests between their whole header and the end of their answer.
  mutable std::atomic<std::size_t> in_flight{0};
};

// A connection's socket, bound to the I/O context that serves it (smaller than one bound to a
// polymorphic executor, which counts for every idle connection).
using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// A connection's place among the listener's open connections, given back when the connection
// closes (whichever coroutine or parked wait holds it last).
class OpenSlot {
 public:
  OpenSlot() = default;
  explicit OpenSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {
    open_->fetch_add(1);
  }
  OpenSlot(OpenSlot&&) = default;
  OpenSlot& operator=(OpenSlot&& other) noexcept {
    Release();
    open_ = std::move(other.open_);
    return *this;
  }
  ~OpenSlot() { Release(); }

 private:
  void Release() {
    if (open_) open_->fetch_sub(1);
    open_.reset();
  }
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

// Serves a plain connection until it ends, then closes it. Between requests a kept-alive
// connection is parked (see parking_lot.h) and served again by a new coroutine when its next
// request comes.
Task<void> RunPlain(ConnectionSocket socket, std::shared_ptr<const SessionShared> shared,
                    OpenSlot slot);

// Serves a TLS connection: the handshake (within `limits.tls_handshake_timeout`), the requests,
// then the TLS close.
Task<void> RunTls(ConnectionSocket socket, std::shared_ptr<const SessionShared> shared,
                  std::shared_ptr<boost::asio::ssl::context> ctx, OpenSlot slot);

// The completion of a connection's coroutine: reports an escaped exception on standard error.
void ReportConnectionEnd(std::exception_ptr e);

}  // namespace md::http

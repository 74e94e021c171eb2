#pragma once
// Serving one accepted connection (internal to src/http): read a request, hand it to the handler
// with a SessionWriter, finish the answer, and go on while the connection may be kept alive.
// Malformed requests are answered 400 (431/413 for oversized headers/bodies) and end the
// connection. Each connection runs as one coroutine on the context its socket belongs to.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "http/exchange.h"
#include "http/listener.h"
#include "http/trusted_proxies.h"

namespace boost::asio::ssl {
class context;
}

namespace md::http {

// What every connection of one listener shares; immutable once serving starts.
struct SessionShared {
  HandlerFunc handler;
  ServerLimits limits;
  std::optional<TrustedProxies> trusted_proxies;  // none: every peer's forwarding headers count
};

// Serves a plain connection until it ends, then closes it.
Task<void> RunPlain(boost::asio::ip::tcp::socket socket,
                    std::shared_ptr<const SessionShared> shared);

// Serves a TLS connection: the handshake (within `limits.tls_handshake_timeout`), the requests,
// then the TLS close.
Task<void> RunTls(boost::asio::ip::tcp::socket socket, std::shared_ptr<const SessionShared> shared,
                  std::shared_ptr<boost::asio::ssl::context> ctx);

}  // namespace md::http

#pragma once
// The client side of TLS toward gRPC peers: the client certificate and key from the peer's
// options, the certificates of that same PEM as trusted roots, ALPN "h2".

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "util/result.h"

namespace md::peers {

struct TlsOptions;

// The TLS context of a peer. Fails when the certificate or key holds no PEM data, when they are
// not a pair, or when the certificate PEM yields no root. Verification of the server's
// certificate (chain and host name, checked per connection) is off with `insecure_skip_verify`.
// The context is read-only afterwards and may be shared by connections on every thread.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsOptions& tls);

}  // namespace md::peers

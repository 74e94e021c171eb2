#pragma once
// TLS set-up of the HTTP server (internal to src/http): the server context built from a
// certificate chain and its private key.

#include <memory>

#include "http/listener.h"
#include "util/result.h"

namespace boost::asio::ssl {
class context;
}

namespace md::http {

// A server context for TLS 1.2 and later, with `pair` as its certificate chain and key. Material
// that does not load, or a key that does not belong to the certificate, is an error.
Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTlsContext(const TlsPair& pair);

}  // namespace md::http

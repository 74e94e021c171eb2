/*
 * Builds the server's TLS context in one pass and stops at the first step that fails, so a caller
 * gets either a context with its chain and key loaded or an error naming the step.
 */
#include "http/tls_context.h"

#include <boost/asio/ssl/context.hpp>

namespace md::http {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> NewServerTlsContext(const TlsPair& pair) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(pair.cert_pem), ec);
  if (ec) return Error("tls: failed to load the certificate: " + ec.message());
  ctx->use_private_key(boost::asio::buffer(pair.key_pem), ssl::context::pem, ec);
  if (ec) return Error("tls: failed to load the private key: " + ec.message());
  // The key must belong to the certificate loaded above; a mismatch ends set-up here instead of
  // surfacing in handshakes.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Error("tls: private key does not match public key");
  }
  return ctx;
}

}  // namespace md::http

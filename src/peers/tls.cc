/*
 * Builds the client-side OpenSSL context for peer connections from a certificate PEM and a key
 * PEM. Both texts come through ReadPemSource, are parsed into owned X509 and EVP_PKEY objects, and
 * are checked as a pair before a context is created. The certificate list serves twice: as the
 * client's identity with its chain, and as the roots for verifying the server. A failed check
 * returns an Error, and no context leaves the function.
 */
#include "peers/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "peers/connection.h"
#include "util/pem_source.h"

namespace md::peers {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the string's own memory without copying it, so `text` must outlive the returned
// pointer.
BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Every certificate of a PEM text, in order; other blocks are skipped.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  auto bio = MemBio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(cert, &X509_free);
  }
  // The loop ends on a failed read, which leaves an entry in this thread's OpenSSL error queue; a
  // later TLS call could be misjudged by it.
  ERR_clear_error();
  return out;
}

KeyPtr ParseKey(const std::string& pem) {
  auto bio = MemBio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  return key;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsOptions& tls) {
  namespace ssl = boost::asio::ssl;
  auto cert_pem = ReadPemSource(tls.cert);
  if (!cert_pem) return cert_pem.error().Wrap("tls: certificate");
  auto key_pem = ReadPemSource(tls.private_key);
  if (!key_pem) return key_pem.error().Wrap("tls: private key");

  auto certs = ParseCertificates(*cert_pem);
  if (certs.empty()) return Error("tls: failed to find any PEM data in certificate input");
  KeyPtr key = ParseKey(*key_pem);
  if (!key) return Error("tls: failed to find any PEM data in key input");
  // Order in the PEM matters: the key is matched against the first certificate only, so the
  // client's own must precede its chain.
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(native, certs.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: cannot use the client certificate");
  }
  // Starts at 1 because certificate 0 is already the client's own. add1 takes a new reference, so
  // `certs` still frees its own.
  for (std::size_t i = 1; i < certs.size(); ++i) {
    SSL_CTX_add1_chain_cert(native, certs[i].get());
  }
  // The trusted roots are the certificates of the client's own PEM (its chain names our CA).
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  int added = 0;
  for (const auto& c : certs) added += X509_STORE_add_cert(store, c.get()) == 1 ? 1 : 0;
  ERR_clear_error();
  if (added == 0) return Error("credentials: failed to append certificates");
  // A chain may end at any certificate we trust, not only at a self-signed one.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);

  // ALPN wire form: a length byte, then that many characters, here 2 and "h2".
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(native, kAlpn, sizeof(kAlpn));
  ctx->set_verify_mode(tls.insecure_skip_verify ? ssl::verify_none : ssl::verify_peer);
  return ctx;
}

}  // namespace md::peers

#include "peers/connection.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "util/pem_source.h"

namespace md::peers {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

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
  ERR_clear_error();
  return out;
}

// The certificate and key must be a pair, as a TLS library would check before its first handshake.
Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto certs = ParseCertificates(cert_pem);
  if (certs.empty()) return Error("tls: failed to find any PEM data in certificate input");
  auto bio = MemBio(key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return Error("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<grpc::ChannelCredentials>> NewCredentials(const TlsOptions& tls) {
  if (!tls.enabled) return grpc::InsecureChannelCredentials();
  auto cert_pem = ReadPemSource(tls.cert);
  if (!cert_pem) return cert_pem.error().Wrap("tls: certificate");
  auto key_pem = ReadPemSource(tls.private_key);
  if (!key_pem) return key_pem.error().Wrap("tls: private key");
  const std::string cert = std::move(*cert_pem);
  const std::string key = std::move(*key_pem);
  if (auto st = CheckKeyPair(cert, key); !st) return st.error();
  // The trusted roots are the certificates of the client's own PEM (its chain names our CA).
  if (ParseCertificates(cert).empty()) return Error("credentials: failed to append certificates");

  if (!tls.insecure_skip_verify) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = cert;
    opts.pem_private_key = key;
    opts.pem_cert_chain = cert;
    auto creds = grpc::SslCredentials(opts);
    if (!creds) return Error("credentials: cannot build TLS credentials");
    return creds;
  }
  namespace ex = grpc::experimental;
  auto provider = std::make_shared<ex::StaticDataCertificateProvider>(
      cert, std::vector<ex::IdentityKeyCertPair>{{key, cert}});
  ex::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(provider);
  opts.watch_root_certs();
  opts.watch_identity_key_cert_pairs();
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(std::make_shared<ex::NoOpCertificateVerifier>());
  auto creds = ex::TlsCredentials(opts);
  if (!creds) return Error("credentials: cannot build TLS credentials");
  return creds;
}

Result<std::shared_ptr<Connection>> New(const ClientOptions& options) {
  auto creds = NewCredentials(options.tls);
  if (!creds) return creds.error();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  channels.reserve(options.hosts.size());
  for (const auto& host : options.hosts) {
    channels.push_back(grpc::CreateCustomChannel(host, *creds, args));
  }
  return std::make_shared<Connection>(std::move(channels));
}

Connection::Connection(std::vector<std::shared_ptr<grpc::Channel>> channels)
    : channels_(std::move(channels)) {}

std::size_t Connection::Next() {
  const std::size_t n = channels_.size();
  if (n == 0) return kNone;
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
  if (n == 1) return start;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t idx = (start + i) % n;
    const auto state = channels_[idx]->GetState(false);
    if (state != GRPC_CHANNEL_TRANSIENT_FAILURE && state != GRPC_CHANNEL_SHUTDOWN) return idx;
  }
  return start;
}

}  // namespace md::peers

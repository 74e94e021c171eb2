// TLS toward peers that require a client certificate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_peer_server.h"
#include "peer_test_util.h"
#include "peers/api_video.h"
#include "peers/connection.h"

namespace md::peers {
namespace {

namespace fs = std::filesystem;
using md::fakes::RunSync;
using md::testing::ClientFor;

// A file that cannot be opened gives an empty string, not an error, so a wrong path only shows in
// whatever uses the text.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ =
        new fs::path(fs::temp_directory_path() / ("md-peers-certs-" + std::to_string(::getpid())));
    const fs::path script = fs::path(MD_SOURCE_DIR) / "scripts/gen-certs";
    const std::string cmd = script.string() + " " + dir_->string() + " >/dev/null";
    // Only the script's standard output is discarded above, so its error messages still reach the
    // test log.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static fs::path Path(const char* name) { return *dir_ / name; }

  // A peer that only talks to clients with a certificate of the test CA.
  static std::shared_ptr<grpc::ServerCredentials> ServerCreds() {
    grpc::SslServerCredentialsOptions opts(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = Slurp(Path("ca.crt"));
    opts.pem_key_cert_pairs.push_back({Slurp(Path("server.key")), Slurp(Path("server.crt"))});
    return grpc::SslServerCredentials(opts);
  }

  // The certificate and key are passed on as given, so a case can hand in a path, PEM text or
  // nonsense.
  static ClientOptions TlsClient(const std::string& host, std::string cert, std::string key,
                                 bool skip_verify) {
    auto c = ClientFor({host});
    c.tls.enabled = true;
    c.tls.cert = std::move(cert);
    c.tls.private_key = std::move(key);
    c.tls.insecure_skip_verify = skip_verify;
    return c;
  }

  // A client that cannot be created and a call that fails both come back as the error of one
  // Result; tests tell them apart by the error itself.
  static Result<domain::Record> GetRecord(const ClientOptions& cfg) {
    auto api = ApiVideoClient::NewClient(cfg, logging::Logger::Discard());
    if (!api) return api.error();
    return RunSync((*api)->GetRecord(Context(), "r"));
  }

  // Set once for the suite before the first test. Path() dereferences it, so it can be used only
  // between suite setup and teardown.
  static fs::path* dir_;
};
fs::path* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, ClientCertificateAsPathOrPemText) {
  fakes::FakePeerServer peer(ServerCreds());
  api_video::GetRecordResponse answer;
  answer.set_record_id("tls");
  peer.Script().Answer("GetRecord", answer);
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {
      {"paths", Path("client-chain.crt").string(), Path("client.key").string()},
      {"pem text", Slurp(Path("client-chain.crt")), Slurp(Path("client.key"))},
      {"pem cert, key path", Slurp(Path("client-chain.crt")), Path("client.key").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verification is on, so the server's certificate has to match both ways of naming the peer as
    // well as chain to the client's roots.
    for (const std::string& host : {peer.Address(), "localhost:" + std::to_string(peer.Port())}) {
      auto r = GetRecord(TlsClient(host, c.cert, c.key, false));
      ASSERT_TRUE(r.ok()) << host << ": " << r.error().Text();
      EXPECT_EQ(r->ID, "tls");
    }
  }
}

TEST_F(TlsTest, ServerVerificationUsesTheCertificatePemAsRootsUnlessSkipped) {
  fakes::FakePeerServer peer(ServerCreds());
  peer.Script().Answer("GetRecord", api_video::GetRecordResponse{});
  // The bare client certificate does not hold the CA that signed the server's certificate.
  const auto leaf = Path("client.crt").string();
  const auto key = Path("client.key").string();
  auto verified = GetRecord(TlsClient(peer.Address(), leaf, key, false));
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().Grpc(), GrpcCode::kUnavailable);

  // Certificate and key are unchanged, so the flag alone turns failure into success. The peer
  // still demands a client certificate, so this also shows that skipping verification does not
  // stop the client from presenting its own.
  auto skipped = GetRecord(TlsClient(peer.Address(), leaf, key, true));
  EXPECT_TRUE(skipped.ok()) << skipped.error().Text();
}

TEST_F(TlsTest, PlaintextClientCannotTalkToATlsPeer) {
  fakes::FakePeerServer peer(ServerCreds());
  auto r = GetRecord(ClientFor({peer.Address()}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Grpc(), GrpcCode::kUnavailable);
}

TEST_F(TlsTest, BadCertificateOrKeyFailsCreation) {
  const auto cert = Path("client-chain.crt").string();
  const auto key = Path("client.key").string();
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {"/no/such/file", key, "tls: failed to find any PEM data in certificate input"},
      {cert, "garbage", "tls: failed to find any PEM data in key input"},
      {cert, Path("server.key").string(), "tls: private key does not match public key"},
      {"", "", "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    // No peer is started for this test: the error has to come from New() itself, before any call
    // is made.
    auto conn = New(TlsClient("127.0.0.1:1", c.cert, c.key, false));
    ASSERT_FALSE(conn.ok()) << c.cert << " " << c.key;
    EXPECT_EQ(conn.error().Text(), c.error);
    // Skipping verification concerns the server's certificate only; the client's own pair must
    // still load.
    auto skip = New(TlsClient("127.0.0.1:1", c.cert, c.key, true));
    EXPECT_FALSE(skip.ok());
  }
}

TEST_F(TlsTest, DisabledTlsIgnoresInvalidMaterial) {
  fakes::FakePeerServer peer;
  peer.Script().Answer("GetRecord", api_video::GetRecordResponse{});
  // The same "garbage" fails creation when TLS is on, so success here means the material was not
  // looked at. The peer is built without credentials and speaks plaintext.
  auto cfg = TlsClient(peer.Address(), "garbage", "garbage", false);
  cfg.tls.enabled = false;
  auto r = GetRecord(cfg);
  EXPECT_TRUE(r.ok()) << r.error().Text();
}

}  // namespace
}  // namespace md::peers

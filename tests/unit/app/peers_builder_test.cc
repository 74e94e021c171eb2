/*
 * Checks how BuildPeers turns the configured gRPC services into adapters, and which error text it
 * returns when one cannot be built. Each case starts from WithAllPeers, a complete configuration,
 * then damages or removes one entry, so the reported failure can be tied to that entry. The media
 * gate is the exception among the peers: its failure counts only while the gRPC client is enabled.
 */
#include "app/peers_builder.h"

#include <gtest/gtest.h>

#include "peers/connection.h"

namespace md::app {
namespace {

// The tests start no server at this address, so building an adapter must not depend on a peer that
// answers.
config::Config WithAllPeers() {
  config::Config cfg;
  for (const char* name : {"api_video_service", "audit_service", "client_api", "media_gate"}) {
    cfg.Services.grpc[name] =
        std::make_shared<config::GRPCClient>(config::GRPCClient{.hosts = {"127.0.0.1:1"}});
  }
  return cfg;
}

// The entry must exist and be non-null, since it is dereferenced. It is copied before the change
// because copies of a Config share their entries through shared_ptr, and editing in place would
// alter those copies too.
void BreakTls(config::Config& cfg, const char* name) {
  auto entry = std::make_shared<config::GRPCClient>(*cfg.Services.grpc[name]);
  entry->ssl.isEnabled = true;
  entry->ssl.client.cert = "not a certificate";
  cfg.Services.grpc[name] = entry;
}

std::shared_ptr<domain::Cache> NewCache() {
  return std::make_shared<domain::Cache>(std::chrono::minutes(5), std::chrono::nanoseconds(0));
}

TEST(BuildPeersTest, BuildsEveryAdapter) {
  auto peers = BuildPeers(WithAllPeers(), NewCache(), logging::Logger::Discard());
  ASSERT_TRUE(peers.ok()) << peers.error().Text();
  EXPECT_TRUE(peers->api_video && peers->audit && peers->users && peers->cfgs_tool &&
              peers->media_gate);
}

// The configuration is rebuilt for each case, so one broken certificate cannot hide behind
// another. Error texts name the peer by its role, which can differ from its config key: client_api
// is reported as users_service.
TEST(BuildPeersTest, EachStepReportsItsOwnFailure) {
  const std::string bad_cert = "tls: failed to find any PEM data in certificate input";
  struct Case {
    const char* entry;
    std::string error;
  } cases[] = {
      {"api_video_service", "app - Run - can't init api-video grpc client: " + bad_cert},
      {"audit_service", "app - Run - can't init audit_service grpc client: " + bad_cert},
      {"client_api", "app - Run - can't init users_service grpc client: " + bad_cert},
  };
  for (const auto& c : cases) {
    auto cfg = WithAllPeers();
    BreakTls(cfg, c.entry);
    auto peers = BuildPeers(cfg, NewCache(), logging::Logger::Discard());
    ASSERT_FALSE(peers.ok()) << c.entry;
    EXPECT_EQ(peers.error().Text(), c.error);
  }
}

TEST(BuildPeersTest, MissingOrEmptyEntriesAreNamed) {
  auto cfg = WithAllPeers();
  cfg.Services.grpc.erase("client_api");
  auto missing = BuildPeers(cfg, NewCache(), logging::Logger::Discard());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "app - Run - can't init users_service grpc client: grpc service client_api not found "
            "in config");

  cfg = WithAllPeers();
  // The key stays but holds a null pointer, which must read "is nil" rather than "not found in
  // config".
  cfg.Services.grpc["audit_service"] = nullptr;
  auto empty = BuildPeers(cfg, NewCache(), logging::Logger::Discard());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(),
            "app - Run - can't init audit_service grpc client: grpc service audit_service is nil");
}

// Covers all four pairs of enabled or disabled with missing or broken. While disabled, either
// fault leaves media_gate null and the build succeeds, so code using the result must check that
// pointer.
TEST(BuildPeersTest, MediaGateFailureIsFatalOnlyWhenTheClientIsEnabled) {
  for (bool enabled : {false, true}) {
    for (bool missing : {false, true}) {
      auto cfg = WithAllPeers();
      cfg.Application.GrpcClientEnabled = enabled;
      if (missing) {
        cfg.Services.grpc.erase("media_gate");
      } else {
        BreakTls(cfg, "media_gate");
      }
      auto peers = BuildPeers(cfg, NewCache(), logging::Logger::Discard());
      if (!enabled) {
        ASSERT_TRUE(peers.ok()) << peers.error().Text();
        EXPECT_EQ(peers->media_gate, nullptr);
        EXPECT_NE(peers->cfgs_tool, nullptr);
      } else {
        ASSERT_FALSE(peers.ok());
        EXPECT_TRUE(
            peers.error().Text().starts_with("app - Run - can't init media-gate grpc client: "))
            << peers.error().Text();
      }
    }
  }
}

}  // namespace
}  // namespace md::app

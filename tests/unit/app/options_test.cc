#include "app/options.h"

#include <gtest/gtest.h>

namespace md::app {
namespace {

// The match is exact: a capital letter, a trailing blank, an unknown word or an empty value all
// give kRedirect, so a mistyped mode falls back to redirecting instead of failing.
TEST(OptionsTest, OnlyProxyStreamsSegments) {
  const struct {
    const char* value;
    media::DeliveryMode mode;
  } cases[] = {
      {"proxy", media::DeliveryMode::kProxy},     {"redirect", media::DeliveryMode::kRedirect},
      {"", media::DeliveryMode::kRedirect},       {"Proxy", media::DeliveryMode::kRedirect},
      {"proxy ", media::DeliveryMode::kRedirect}, {"s3", media::DeliveryMode::kRedirect},
  };
  for (const auto& c : cases) EXPECT_EQ(DeliveryModeOf(c.value), c.mode) << c.value;
}

TEST(OptionsTest, StoresKeepTheirIdAndComeInIdOrder) {
  std::map<std::string, config::S3> stores;
  stores["main"] = config::S3{.host = "m:9000",
                              .accessKey = "ak",
                              .secretKey = "sk",
                              .bucketName = "media",
                              .useSSL = true};
  stores["archive"] = config::S3{.host = "a:9000", .bucketName = "old", .insecureSkipVerify = true};
  const auto got = StoreOptions(stores, 7u << 20, nullptr, std::chrono::seconds(9));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "archive");
  EXPECT_EQ(got[0].bucket_name, "old");
  EXPECT_TRUE(got[0].insecure_skip_verify);
  EXPECT_EQ(got[1].id, "main");
  EXPECT_EQ(got[1].host, "m:9000");
  EXPECT_EQ(got[1].access_key, "ak");
  EXPECT_EQ(got[1].secret_key, "sk");
  EXPECT_TRUE(got[1].use_ssl);
  EXPECT_EQ(got[1].max_body_size, 7u << 20);
  EXPECT_EQ(got[1].whole_body_timeout, std::chrono::seconds(9));
}

TEST(OptionsTest, WholeBodyLimitIsInMebibytesAndDefaultsTo512) {
  config::Application app;
  // An untouched record gives 512 << 20 = 536,870,912 bytes; setting the field to 3 below gives
  // 3,145,728.
  EXPECT_EQ(WholeBodyLimit(app), std::uint64_t{512} << 20);
  app.WholeBodyLimitMB = 3;
  EXPECT_EQ(WholeBodyLimit(app), std::uint64_t{3} << 20);
}

TEST(OptionsTest, PeerAndListenerTakeTheirTlsMaterial) {
  config::GRPCClient peer;
  peer.hosts = {"a:1", "b:2"};
  peer.requestTimeOut = std::chrono::seconds(3);
  peer.ssl.isEnabled = true;
  peer.ssl.client.cert = "cert.pem";
  peer.ssl.client.privateKey = "key.pem";
  peer.ssl.server.insecureSkipVerify = true;
  // The flat tls struct draws on two nested records: the skip-verify flag comes from ssl.server,
  // while the certificate and key come from ssl.client.
  const auto p = PeerOptions(peer);
  EXPECT_EQ(p.hosts, peer.hosts);
  EXPECT_EQ(p.request_timeout, std::chrono::seconds(3));
  EXPECT_TRUE(p.tls.enabled && p.tls.insecure_skip_verify);
  EXPECT_EQ(p.tls.cert, "cert.pem");
  EXPECT_EQ(p.tls.private_key, "key.pem");

  // A listener presents its own certificate, so here the pair is read from ssl.server, unlike the
  // peer case above.
  config::HTTPListen http;
  http.host = "127.0.0.1";
  http.port = 8080;
  http.ssl.isEnabled = true;
  http.ssl.server.cert = "srv.pem";
  http.ssl.server.privateKey = "srv.key";
  http.security.corsAllowOrigin = {"https://a.example"};
  http.security.corsAllowHeaders = {"X-A"};
  const auto l = HttpListenOptions(http);
  EXPECT_EQ(l.host, "127.0.0.1");
  EXPECT_EQ(l.port, 8080);
  EXPECT_TRUE(l.tls);
  EXPECT_EQ(l.tls_cert, "srv.pem");
  EXPECT_EQ(l.tls_private_key, "srv.key");
  EXPECT_EQ(l.cors_allow_origins, http.security.corsAllowOrigin);
  EXPECT_EQ(l.cors_allow_headers, http.security.corsAllowHeaders);
}

// Front-door settings left out keep the listener's defaults; given ones replace them.
TEST(OptionsTest, FrontDoorLimitsAndTrustedProxies) {
  // Expected timeouts are read from a default ServerLimits, so changing those defaults does not
  // break this test. The connection limit is compared with a literal 0 instead.
  const http::ServerLimits defaults;
  const auto unset = HttpListenOptions(config::HTTPListen{});
  EXPECT_EQ(unset.limits.header_timeout, defaults.header_timeout);
  EXPECT_EQ(unset.limits.idle_timeout, defaults.idle_timeout);
  EXPECT_EQ(unset.limits.max_connections, 0u);
  EXPECT_FALSE(unset.trusted_proxies.has_value());

  const auto set = HttpListenOptions({.readHeaderTimeout = std::chrono::seconds(2),
                                      .idleTimeout = std::chrono::seconds(30),
                                      .maxConnections = 900,
                                      .trustedProxies = std::vector<std::string>{"10.0.0.0/8"}});
  EXPECT_EQ(set.limits.header_timeout, std::chrono::seconds(2));
  EXPECT_EQ(set.limits.idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(set.limits.max_connections, 900u);
  EXPECT_EQ(set.trusted_proxies, std::vector<std::string>{"10.0.0.0/8"});
}

}  // namespace
}  // namespace md::app

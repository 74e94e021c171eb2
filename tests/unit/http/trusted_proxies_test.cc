#include "http/trusted_proxies.h"

#include <gtest/gtest.h>

#include "http/middlewares.h"

namespace md::http {
namespace {

TEST(TrustedProxies, AddressesAndNetworksOfBothFamilies) {
  auto trusted = TrustedProxies::Parse(
      {"10.0.0.0/8", " 192.0.2.7 ", "172.16.0.1/12", "2001:db8:aa::/48", "::1", "0.0.0.0/0x"});
  ASSERT_FALSE(trusted.ok());
  EXPECT_NE(trusted.error().Text().find("\"0.0.0.0/0x\""), std::string::npos)
      << trusted.error().Text();

  trusted = TrustedProxies::Parse(
      {"10.0.0.0/8", " 192.0.2.7 ", "172.16.0.1/12", "2001:db8:aa::/48", "::1"});
  ASSERT_TRUE(trusted.ok()) << trusted.error().Text();
  const struct {
    const char* peer;
    bool trusted;
  } cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:11.1.2.3", false},
      {"2001:db8:aa:1::5", true},
      {"2001:db8:ab::5", false},
      {"::1", true},
      {"::2", false},
      {"127.0.0.1", false},
      {"not an address", false},
      {"", false},
      {"::a00:1", false},  // 10.0.0.1's bits, but IPv6
  };
  for (const auto& c : cases) EXPECT_EQ(trusted->Contains(c.peer), c.trusted) << c.peer;
}

TEST(TrustedProxies, MalformedEntriesAreRefused) {
  for (const char* entry : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0/8",
                            "example.org", "10.0.0.0/8/8", "10.0.0.0 /8"}) {
    EXPECT_FALSE(TrustedProxies::Parse({entry}).ok()) << entry;
  }
  auto none = TrustedProxies::Parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Contains("127.0.0.1"));
  auto all = TrustedProxies::Parse({"0.0.0.0/0", "::/0"});
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->Contains("203.0.113.1") && all->Contains("2001:db8::1"));
}

// The log's client address honours the forwarding headers only from a trusted peer.
TEST(RealIP, ForwardingHeadersOnlyFromATrustedPeer) {
  Request r;
  r.remote_addr = "[::1]:5555";
  r.headers.Set("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
  r.headers.Set("X-Real-Ip", "198.51.100.2");
  EXPECT_EQ(RealIP(r), "203.0.113.9");
  r.forwarded_trusted = false;
  EXPECT_EQ(RealIP(r), "::1");
  r.headers.Del("X-Forwarded-For");
  EXPECT_EQ(RealIP(r), "::1");
}

}  // namespace
}  // namespace md::http

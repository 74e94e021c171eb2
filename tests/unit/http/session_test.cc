#include "http/session.h"

#include <gtest/gtest.h>

namespace md::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The compact peer a connection keeps gives back the address text requests carry and the address
// the trusted proxies are asked about.
TEST(PeerAddress, GivesBackTheAddressAndItsText) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    const char* text;
    const char* address;
  };
  const Case cases[] = {
      {"127.0.0.1", 8080, "127.0.0.1:8080", "127.0.0.1"},
      {"0.0.0.0", 0, "0.0.0.0:0", "0.0.0.0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535", "255.255.255.255"},
      {"::ffff:10.1.2.3", 443, "10.1.2.3:443", "10.1.2.3"},  // an IPv4 peer of a dual-stack socket
      {"::1", 65535, "[::1]:65535", "::1"},
      {"2001:db8::7", 1, "[2001:db8::7]:1", "2001:db8::7"},
      {"::", 52000, "[::]:52000", "::"},
  };
  for (const auto& c : cases) {
    const PeerAddress peer = PeerAddress::Of(tcp::endpoint(asio::ip::make_address(c.ip), c.port));
    EXPECT_EQ(peer.ToString(), c.text) << c.ip;
    EXPECT_EQ(peer.Address(), asio::ip::make_address(c.address)) << c.ip;
  }
  EXPECT_EQ(PeerAddress().ToString(), "");  // the peer's address could not be read
}

}  // namespace
}  // namespace md::http

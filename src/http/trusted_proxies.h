#pragma once
// The proxies whose forwarding headers ("X-Forwarded-For", "X-Real-Ip") are believed: a request
// that comes from one of them names its client in those headers; any other peer is its own client.
// Immutable after Parse; safe to share between threads.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace md::http {

class TrustedProxies {
 public:
  // Each entry is an IP address ("10.0.0.7", "::1") or a network in prefix form ("10.0.0.0/8",
  // "fd00::/8"); surrounding blanks are ignored. An entry that is neither is an error naming it.
  static Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  // Whether the peer address is one of the entries; an IPv4-mapped IPv6 address counts as IPv4.
  bool Contains(const boost::asio::ip::address& peer) const;
  // The same for an address as text; text that is no IP address is never trusted.
  bool Contains(std::string_view peer) const;

 private:
  // Every entry as an IPv6 network: IPv4 ones are IPv4-mapped with their prefix moved by 96.
  struct Network {
    std::array<std::uint8_t, 16> bytes;
    unsigned prefix;
  };
  std::vector<Network> networks_;
};

}  // namespace md::http

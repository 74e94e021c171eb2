/*
 * Turns configured addresses and networks into 128-bit networks, then tests a peer by comparing
 * its leading bits with each of them. IPv4 and IPv6 share one mapped form, so a single comparison
 * serves both. Lookups only read the list that parsing built.
 */
#include "http/trusted_proxies.h"

#include <charconv>

#include "util/strings.h"

namespace md::http {

namespace {

namespace ip = boost::asio::ip;

std::array<std::uint8_t, 16> Mapped(const ip::address& addr) {
  if (addr.is_v4()) return ip::make_address_v6(ip::v4_mapped, addr.to_v4()).to_bytes();
  return addr.to_v6().to_bytes();
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& raw : entries) {
    const std::string_view entry = TrimBlanks(raw);
    const auto bad = [&raw] {
      return Error("trusted proxy \"" + raw + "\": not an IP address or network");
    };
    const auto slash = entry.find('/');
    boost::system::error_code ec;
    const auto addr = ip::make_address(std::string(entry.substr(0, slash)), ec);
    if (ec) return bad();
    const unsigned bits = addr.is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view len = entry.substr(slash + 1);
      const auto [end, err] = std::from_chars(len.data(), len.data() + len.size(), prefix);
      // The end check refuses trailing text such as "8x", and the last one refuses a prefix longer
      // than the address, such as "/33" for IPv4.
      if (len.empty() || err != std::errc() || end != len.data() + len.size() || prefix > bits) {
        return bad();
      }
    }
    out.networks_.push_back({Mapped(addr), addr.is_v4() ? prefix + 96 : prefix});
  }
  return out;
}

bool TrustedProxies::Contains(const ip::address& peer) const {
  const auto bytes = Mapped(peer);  // an IPv4-mapped peer already has the mapped form
  for (const auto& net : networks_) {
    const unsigned whole = net.prefix / 8;
    const unsigned rest = net.prefix % 8;
    bool match = std::equal(bytes.begin(), bytes.begin() + whole, net.bytes.begin());
    if (match && rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
      match = (bytes[whole] & mask) == (net.bytes[whole] & mask);
    }
    if (match) return true;
  }
  return false;
}

bool TrustedProxies::Contains(std::string_view peer) const {
  boost::system::error_code ec;
  const auto addr = ip::make_address(std::string(peer), ec);
  return !ec && Contains(addr);
}

}  // namespace md::http

#include "util/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <random>

#include "util/hex.h"

namespace md {

Result<Uuid> Uuid::Parse(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  Uuid u;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
      return Error("invalid UUID format");
    }
  } else if (s.size() != 32) {
    return Error("invalid UUID length: " + std::to_string(s.size()));
  }
  // Where each byte's two digits start in the hyphenated form.
  static constexpr std::uint8_t kHyphenated[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                                   19, 21, 24, 26, 28, 30, 32, 34};
  const bool hyphenated = s.size() == 36;
  for (std::size_t j = 0; j < 16; ++j) {
    const std::size_t i = hyphenated ? kHyphenated[j] : 2 * j;
    const int hi = HexDigitValue(s[i]);
    const int lo = HexDigitValue(s[i + 1]);
    if ((hi | lo) < 0) return Error("invalid UUID format");
    u.bytes[j] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

Uuid Uuid::NewRandom() {
  // Random bytes are drawn from the system generator 256 identifiers at a time per thread: a
  // request ID is made for every request, and one draw per request costs more than the rest of
  // making it.
  constexpr std::size_t kPoolSize = 16 * 256;
  thread_local std::array<std::uint8_t, kPoolSize> pool;
  thread_local std::size_t used = kPoolSize;
  Uuid u;
  if (used == kPoolSize) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      thread_local std::mt19937_64 gen{std::random_device{}()};
      for (auto& b : pool) b = static_cast<std::uint8_t>(gen());
    }
    used = 0;
  }
  std::memcpy(u.bytes.data(), pool.data() + used, u.bytes.size());
  used += u.bytes.size();
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

char* Uuid::Write(char* out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string Uuid::String() const {
  std::string out(kTextSize, '-');
  Write(out.data());
  return out;
}

bool Uuid::IsNil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace md

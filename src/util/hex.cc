/*
 * Converts bytes to lower-case hex and back. Encoding grows the output once and fills it in place;
 * decoding stops at the first bad character, with an error text from BadByte, and returns no
 * partial result.
 */
#include "util/hex.h"

#include <fmt/format.h>

namespace md {

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  // Unsigned, so 0xAF gives the indexes 10 and 15, "af", where a signed char could give a negative
  // index.
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 0x0f];
  }
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

namespace {
std::string BadByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f)
    return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, static_cast<char>(c));
  // Printable Latin-1 letters and signs are shown too, as UTF-8 (U+00A0 and U+00AD are not).
  if (c > 0xa0 && c != 0xad) {
    // Two-byte UTF-8: 0xE9 becomes 0xC3 0xA9.
    const char utf8[] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, std::string_view(utf8, 2));
  }
  return fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
}
}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    if (hi < 0) return Error(BadByte(static_cast<unsigned char>(text[i])));
    const int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return Error(BadByte(static_cast<unsigned char>(text[i + 1])));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // A bad last character is reported ahead of the odd length: "41g" names 'g', while "414" gives
    // the length error.
    if (HexDigitValue(text.back()) < 0)
      return Error(BadByte(static_cast<unsigned char>(text.back())));
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace md

#pragma once
// Hexadecimal text codec.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace md {

// Lower-case hexadecimal text of `bytes`, two digits a byte.
std::string HexEncode(std::string_view bytes);
// The same, appended to `out`.
void AppendHex(std::string& out, std::string_view bytes);

namespace hex_detail {
// Digit values by character (a table: identifiers are parsed on every request).
inline constexpr std::array<signed char, 256> kDigitValues = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
    t[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<signed char>(c - 'a' + 10);
  }
  return t;
}();
}  // namespace hex_detail

// The value of one hexadecimal digit (either letter case), or -1 for any other character.
constexpr int HexDigitValue(char c) {
  return hex_detail::kDigitValues[static_cast<unsigned char>(c)];
}

// Decodes hexadecimal text (either letter case). Errors name the first bad byte or an odd length:
// "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace md

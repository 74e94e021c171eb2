#pragma once
// Hexadecimal text codec.

#include <string>
#include <string_view>

#include "util/result.h"

namespace md {

// Lower-case hexadecimal text of `bytes`, two digits a byte.
std::string HexEncode(std::string_view bytes);
// The same, appended to `out`.
void AppendHex(std::string& out, std::string_view bytes);

// The value of one hexadecimal digit (either letter case), or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal text (either letter case). Errors name the first bad byte or an odd length:
// "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace md

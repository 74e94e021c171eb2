#pragma once
// Hexadecimal text codec.

#include <string>
#include <string_view>

#include "util/result.h"

namespace md {

std::string HexEncode(std::string_view bytes);
// Decodes hexadecimal text (either letter case). Errors name the first bad byte or an odd length:
// "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace md

#include "util/strings.h"

#include <algorithm>

namespace md {

namespace {

std::string_view TrimAny(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  // Empty input or nothing but trimmed characters gives an empty view at the end of s, and npos
  // stays out of the arithmetic below.
  if (first == std::string_view::npos) return s.substr(s.size());
  // With blanks trimmed, " ab " has first 1 and last kept index 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  return TrimAny(s, " \t\n\v\f\r");
}

std::string_view TrimBlanks(std::string_view s) {
  return TrimAny(s, " \t");
}

// Length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when it is not one:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo &&
           static_cast<unsigned char>(s[i]) <= hi;
  };
  const auto c = static_cast<unsigned char>(s[0]);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace md

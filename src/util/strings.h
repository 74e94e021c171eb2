#pragma once
// Small text helpers for the ASCII parts of protocols (header names and values, configuration
// words, level names). Only ASCII letters and blanks count: other bytes, UTF-8 included, are left
// as they are.

#include <string>
#include <string_view>

namespace md {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// True when `a` and `b` are the same but for the case of ASCII letters. Inline: header lookups
// call it for every field they pass, and the length test settles most of those calls.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// `s` without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);
// `s` without leading and trailing blanks (" \t"): the optional white space around HTTP header
// values and list items.
std::string_view TrimBlanks(std::string_view s);

// Length of the valid UTF-8 sequence of two to four bytes at the start of `s` (not empty), or 0
// when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view s);
// True when all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace md

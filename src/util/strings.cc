#include "util/strings.h"

#include <algorithm>

namespace md {

namespace {

std::string_view TrimAny(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return s.substr(s.size());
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

}  // namespace md

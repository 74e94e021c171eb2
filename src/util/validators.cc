#include "util/validators.h"

#include <ctime>
#include <string>

#include "util/strings.h"

namespace md {

namespace {

bool IsWeak(std::string_view tag) {
  return tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/';
}
std::string_view Opaque(std::string_view tag) {
  return IsWeak(tag) ? tag.substr(2) : tag;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  // IMF-fixdate, then the two obsolete forms a recipient must still accept.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

bool NoneMatchFails(std::string_view if_none_match, std::string_view etag) {
  if (etag.empty()) return false;
  const std::string_view have = Opaque(TrimBlanks(etag));
  while (!if_none_match.empty()) {
    const auto comma = if_none_match.find(',');
    const std::string_view item = TrimBlanks(if_none_match.substr(0, comma));
    if_none_match =
        comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
    if (item == "*") return true;
    if (!item.empty() && Opaque(item) == have) return true;
  }
  return false;
}

bool NotModified(std::string_view if_none_match, std::string_view if_modified_since,
                 std::string_view etag, std::string_view last_modified) {
  if (!TrimBlanks(if_none_match).empty()) return NoneMatchFails(if_none_match, etag);
  if (TrimBlanks(if_modified_since).empty()) return false;
  const auto since = ParseHttpDate(if_modified_since);
  const auto modified = ParseHttpDate(last_modified);
  return since && modified && *modified <= *since;
}

bool IfRangeHolds(std::string_view if_range, std::string_view etag,
                  std::string_view last_modified) {
  if_range = TrimBlanks(if_range);
  if (if_range.empty()) return true;
  if (if_range.front() == '"' || IsWeak(if_range)) {
    etag = TrimBlanks(etag);
    return !IsWeak(if_range) && !etag.empty() && !IsWeak(etag) && if_range == etag;
  }
  const auto date = ParseHttpDate(if_range);
  const auto modified = ParseHttpDate(last_modified);
  return date && modified && *date == *modified;
}

}  // namespace md

#include "util/byte_range.h"

#include <charconv>

#include "util/strings.h"

namespace md {

namespace {

// A run of decimal digits, all of `s`.
std::optional<std::uint64_t> Digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<ByteRange> ParseOne(std::string_view spec) {
  spec = TrimBlanks(spec);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {
    auto count = Digits(b);
    if (!count) return std::nullopt;
    r.kind = ByteRange::Kind::kSuffix;
    r.last = *count;
    return r;
  }
  auto first = Digits(a);
  if (!first) return std::nullopt;
  r.first = *first;
  if (b.empty()) {
    r.kind = ByteRange::Kind::kFrom;
    return r;
  }
  auto last = Digits(b);
  if (!last || *last < *first) return std::nullopt;
  r.kind = ByteRange::Kind::kFromTo;
  r.last = *last;
  return r;
}

}  // namespace

std::string ByteRange::Header() const {
  switch (kind) {
    case Kind::kFromTo:
      return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    case Kind::kFrom:
      return "bytes=" + std::to_string(first) + "-";
    case Kind::kSuffix:
      return "bytes=-" + std::to_string(last);
  }
  return {};
}

RangeRequest ParseRange(std::string_view header) {
  RangeRequest out;
  header = TrimBlanks(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() <= kUnit.size() || !EqualsIgnoreCase(header.substr(0, kUnit.size()), kUnit)) {
    return out;
  }
  std::string_view set = header.substr(kUnit.size());
  int count = 0;
  ByteRange one;
  while (!set.empty()) {
    const auto comma = set.find(',');
    const std::string_view item = TrimBlanks(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (item.empty()) continue;  // empty list elements are allowed
    auto r = ParseOne(item);
    if (!r) return RangeRequest{};  // one malformed range makes the whole header invalid
    one = *r;
    ++count;
  }
  if (count == 1) {
    out.kind = RangeRequest::Kind::kOne;
    out.range = one;
  } else if (count > 1) {
    out.kind = RangeRequest::Kind::kSeveral;
  }
  return out;
}

std::optional<ByteSpan> Resolve(const ByteRange& range, std::uint64_t size) {
  if (size == 0) return std::nullopt;
  switch (range.kind) {
    case ByteRange::Kind::kFromTo:
    case ByteRange::Kind::kFrom: {
      if (range.first >= size) return std::nullopt;
      const std::uint64_t last =
          range.kind == ByteRange::Kind::kFrom || range.last >= size ? size - 1 : range.last;
      return ByteSpan{range.first, last};
    }
    case ByteRange::Kind::kSuffix:
      if (range.last == 0) return std::nullopt;
      return ByteSpan{range.last >= size ? 0 : size - range.last, size - 1};
  }
  return std::nullopt;
}

std::string ContentRange(const ByteSpan& span, std::uint64_t size) {
  return "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) + "/" +
         std::to_string(size);
}

std::string UnsatisfiedContentRange(std::uint64_t size) {
  return "bytes */" + std::to_string(size);
}

std::optional<ContentRangeValue> ParseContentRange(std::string_view value) {
  value = TrimBlanks(value);
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() <= kUnit.size() || !EqualsIgnoreCase(value.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = TrimBlanks(value.substr(0, slash));
  const std::string_view size = TrimBlanks(value.substr(slash + 1));
  ContentRangeValue out;
  if (size != "*") {
    out.size = Digits(size);
    if (!out.size) return std::nullopt;
  }
  if (span == "*") {
    if (!out.size) return std::nullopt;
    return out;
  }
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = Digits(span.substr(0, dash));
  auto last = Digits(span.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  if (out.size && *last >= *out.size) return std::nullopt;
  out.span = ByteSpan{*first, *last};
  return out;
}

}  // namespace md

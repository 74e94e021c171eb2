#pragma once
// Byte ranges of HTTP (RFC 9110 §14): the one range of a "Range: bytes=..." request header, its
// resolution against an object's length, and the "Content-Range" values of the answers. Pure
// functions, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace md {

// One range as a client asked for it: "first-last", "first-" or "-count" (the last bytes).
struct ByteRange {
  enum class Kind { kFromTo, kFrom, kSuffix };
  Kind kind = Kind::kFrom;
  std::uint64_t first = 0;  // kFromTo, kFrom
  std::uint64_t last = 0;   // kFromTo: the last byte, inclusive; kSuffix: how many bytes

  // The request header value that asks a store for this range ("bytes=0-99").
  std::string Header() const;
  bool operator==(const ByteRange&) const = default;
};

// What a "Range" header asks for. Anything but one well-formed "bytes" range is answered whole:
// an absent or malformed header and other units are ignored (as RFC 9110 allows), and several
// ranges are answered with the whole representation too (allowed as well: a multipart answer is
// more work than the whole object for the few clients that ask for one).
struct RangeRequest {
  enum class Kind { kNone, kOne, kSeveral };
  Kind kind = Kind::kNone;
  ByteRange range;  // kOne
};
RangeRequest ParseRange(std::string_view header);

// A range resolved against a complete length: the bytes first..last, inclusive.
struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t Length() const { return last - first + 1; }
  bool operator==(const ByteSpan&) const = default;
};
// The bytes `range` selects of an object of `size` bytes; nullopt when it selects none
// (unsatisfiable: answered 416). A range past the end is cut at the end.
std::optional<ByteSpan> Resolve(const ByteRange& range, std::uint64_t size);

// "bytes first-last/size" and, for an unsatisfiable range, "bytes */size".
std::string ContentRange(const ByteSpan& span, std::uint64_t size);
std::string UnsatisfiedContentRange(std::uint64_t size);

// A "Content-Range" value as a store sends it: the span (none for "bytes */size") and the complete
// length (nullopt for "*").
struct ContentRangeValue {
  std::optional<ByteSpan> span;
  std::optional<std::uint64_t> size;
};
std::optional<ContentRangeValue> ParseContentRange(std::string_view value);

}  // namespace md

#pragma once
// The validators of HTTP (RFC 9110 §8.8, §13): entity-tag comparison, HTTP dates, and the
// decisions of the conditional request headers a media origin honours (If-None-Match,
// If-Modified-Since, If-Range). Pure functions, no I/O.

#include <cstdint>
#include <optional>
#include <string_view>

namespace md {

// Seconds since the epoch of an HTTP date (IMF-fixdate, RFC 850 or asctime form); nullopt when
// `text` is none of them.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// Whether an "If-None-Match" value names `etag` (weak comparison, "*" names any), so that a GET
// or HEAD is answered 304. False when `etag` is empty.
bool NoneMatchFails(std::string_view if_none_match, std::string_view etag);

// Whether a GET or HEAD with these headers is answered 304 Not Modified for a representation with
// these validators: If-None-Match decides when present; otherwise If-Modified-Since, when it is a
// valid date not before Last-Modified.
bool NotModified(std::string_view if_none_match, std::string_view if_modified_since,
                 std::string_view etag, std::string_view last_modified);

// Whether an "If-Range" value still holds for the representation, so that its Range is honoured:
// an entity-tag must equal `etag` by strong comparison (a weak tag never holds), a date must equal
// Last-Modified exactly. An empty If-Range holds.
bool IfRangeHolds(std::string_view if_range, std::string_view etag, std::string_view last_modified);

}  // namespace md

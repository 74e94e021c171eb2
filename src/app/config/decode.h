#pragma once
// Tolerant conversions of configuration text into field values, shared by the loader and its
// tests. Every function takes the text as written (or as given by an environment variable).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace md::config {

// A duration in the form "300ms", "1m30s", "1.5h", "-2us" (units ns, us, µs, μs, ms, s, m, h;
// "0" alone needs no unit), or a plain count of nanoseconds ("5000000000", "5e9").
// "" is zero. Errors name the reason.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A duration written the way ParseDuration reads it back: "0s", "250ms", "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// true/false, t/f, 1/0, yes/no, on/off in any letter case; "" is false.
Result<bool> ParseBool(std::string_view text);

// A whole number within [min, max]: decimal with an optional sign, 0x/0o/0b prefixes, or a
// plain number with no fractional part ("8080.0", "1e3"). "" is zero.
Result<std::int64_t> ParseSigned(std::string_view text, std::int64_t min, std::int64_t max);
Result<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max);

// A 64-bit float; also ".inf", "-.inf", ".nan". "" is zero.
Result<double> ParseFloat(std::string_view text);

// One comma-separated text as a list: items are trimmed and empty items dropped.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace md::config

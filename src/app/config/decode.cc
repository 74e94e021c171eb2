#include "app/config/decode.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/strings.h"

namespace md::config {

namespace {

constexpr std::uint64_t kMaxDuration = std::uint64_t{1} << 63;  // |min int64|

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits at the front of `s` as a number; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& v) {
  v = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Stops before the multiplication could pass the limit: 922337203685477580 may take one more
    // digit, 922337203685477581 may not. The check after the addition then lets a final 8 through,
    // which gives exactly 2^63, and refuses a 9.
    if (v > (kMaxDuration - 1) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > kMaxDuration) return false;
  }
  // Finding no digit is not a failure: the view stays as it was and v is 0, so the caller compares
  // sizes to tell this from a written 0.
  s.remove_prefix(i);
  return true;
}

// Digits after the dot: value and scale, dropping digits that no longer fit.
void LeadingFraction(std::string_view& s, std::uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits that no longer fit are still counted in i; stopping here would leave them in the text
    // to be read as the next part.
    if (overflow) continue;
    if (f > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    f = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit, which the caller must test before dividing by it. The two escaped
// spellings are the micro sign and the Greek mu in UTF-8.
std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

Result<std::chrono::nanoseconds> ParseUnitDuration(std::string_view orig) {
  std::string_view s = orig;
  const auto invalid = [&] { return Error(fmt::format("invalid duration \"{}\"", orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  // Each round takes one number with its unit and adds it: "1m30s" gives 60000000000, then
  // 30000000000 more.
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    std::uint64_t v = 0;
    const std::size_t before_int = s.size();
    if (!LeadingInt(s, v)) return invalid();
    const bool pre = before_int != s.size();
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so an inner space becomes part of it: "1h 30m"
    // fails on the unit "h ".
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Error(fmt::format("missing unit in duration \"{}\"", orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitNanos(u);
    if (unit == 0) return Error(fmt::format("unknown unit \"{}\" in duration \"{}\"", u, orig));
    if (v > kMaxDuration / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // "1.5h" has f = 5 and scale = 10, so 5 * (3600000000000 / 10) adds 1800000000000 ns to the
      // hour. Anything below a nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return invalid();
    }
    d += v;
    if (d > kMaxDuration) return invalid();
  }
  // Unsigned negation also covers 2^63, which becomes the smallest int64; the positive side has no
  // such value and is refused next.
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - d)};
  if (d > kMaxDuration - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

// A whole number written as a float ("8080.0", "1e3"); nullopt when it is not one.
std::optional<long double> WholeFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtold would also take "inf", "nan", hexadecimal floats and leading spaces, so the characters
  // are limited beforehand.
  for (char c : s) {
    if (!(IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  const std::string text(s);
  char* end = nullptr;
  const long double v = std::strtold(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v != std::floor(v)) {
    return std::nullopt;
  }
  return v;
}

// Magnitude and sign of an integer text with an optional base prefix; false when malformed.
bool ParseMagnitude(std::string_view s, bool& neg, std::uint64_t& mag, bool& overflow) {
  neg = false;
  overflow = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character after it, so "0x" stays decimal and fails at the x. A
  // leading zero alone does not mean octal: "0755" is 755.
  if (s.size() > 2 && s[0] == '0') {
    const char p = AsciiLower(s[1]);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // from_chars moves past all matching digits even when the value does not fit, so an overflow
  // still counts as well formed. The function then returns true without having set mag, hence
  // callers test overflow first.
  if (ptr != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) overflow = true;
  return ec == std::errc() || overflow;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return std::chrono::nanoseconds{0};
  // "5e9" fails here on the unit "e" and is then read as the count 5000000000.
  auto with_unit = ParseUnitDuration(s);
  if (with_unit) return with_unit;
  // A plain number is a count of nanoseconds.
  auto ns = ParseSigned(s, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
  if (ns) return std::chrono::nanoseconds{*ns};
  return with_unit.error();
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  // |INT64_MIN| does not fit in int64: work on the magnitude.
  const std::uint64_t mag =
      ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  const std::string_view sign = ns < 0 ? "-" : "";
  const auto fraction = [](std::uint64_t v, std::uint64_t unit) {
    std::string s = fmt::format("{}", v / unit);
    std::string frac = fmt::format("{:0{}}", v % unit, fmt::format("{}", unit).size() - 1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) s += "." + frac;
    return s;
  };
  constexpr std::uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;
  if (mag < kUs) return fmt::format("{}{}ns", sign, mag);
  if (mag < kMs) return fmt::format("{}{}us", sign, fraction(mag, kUs));
  if (mag < kS) return fmt::format("{}{}ms", sign, fraction(mag, kMs));
  const std::uint64_t hours = mag / (3600 * kS);
  const std::uint64_t minutes = mag / (60 * kS) % 60;
  const std::string seconds = fraction(mag % (60 * kS), kS);
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, seconds);
  return fmt::format("{}{}s", sign, seconds);
}

Result<bool> ParseBool(std::string_view text) {
  const std::string s = ToLower(TrimSpace(text));
  if (s.empty() || s == "false" || s == "f" || s == "0" || s == "no" || s == "off") return false;
  if (s == "true" || s == "t" || s == "1" || s == "yes" || s == "on") return true;
  return Error("invalid syntax");
}

Result<std::int64_t> ParseSigned(std::string_view text, std::int64_t min, std::int64_t max) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return std::int64_t{0};
  bool neg = false;
  bool overflow = false;
  std::uint64_t mag = 0;
  if (ParseMagnitude(s, neg, mag, overflow)) {
    if (!overflow) {
      // Adding 1 before negating keeps the smallest int64 from overflowing: min = -128 gives 127 +
      // 1 = 128.
      const std::uint64_t limit =
          neg ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
      if (mag <= limit) {
        return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
      }
    }
    return Error("value out of range");
  }
  if (auto v = WholeFloat(s)) {
    if (*v < static_cast<long double>(min) || *v > static_cast<long double>(max)) {
      return Error("value out of range");
    }
    return static_cast<std::int64_t>(*v);
  }
  return Error("invalid syntax");
}

Result<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return std::uint64_t{0};
  bool neg = false;
  bool overflow = false;
  std::uint64_t mag = 0;
  if (ParseMagnitude(s, neg, mag, overflow)) {
    if (neg && mag == 0 && !overflow) return std::uint64_t{0};
    if (neg || overflow || mag > max) return Error("value out of range");
    return mag;
  }
  if (auto v = WholeFloat(s)) {
    if (*v < 0 || *v > static_cast<long double>(max)) return Error("value out of range");
    return static_cast<std::uint64_t>(*v);
  }
  return Error("invalid syntax");
}

Result<double> ParseFloat(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return 0.0;
  const std::string lower = ToLower(s);
  if (lower == ".inf" || lower == "+.inf" || lower == "inf" || lower == "+inf") {
    return std::numeric_limits<double>::infinity();
  }
  if (lower == "-.inf" || lower == "-inf") return -std::numeric_limits<double>::infinity();
  if (lower == ".nan" || lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  const char* begin = s.data();
  // from_chars does not take a leading plus. A lone "+" leaves nothing to parse and is caught by
  // the second test below.
  if (*begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ptr != s.data() + s.size() || begin == s.data() + s.size()) return Error("invalid syntax");
  if (ec == std::errc::result_out_of_range) return Error("value out of range");
  if (ec != std::errc()) return Error("invalid syntax");
  return v;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma, substr takes the whole rest. "a, ,b," yields "a" and "b".
    const std::string_view item = TrimSpace(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace md::config

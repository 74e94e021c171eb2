#include "app/config/decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace md::config {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ParseDurationTest, AcceptedForms) {
  struct Case {
    const char* text;
    nanoseconds want;
  };
  // The last row is the largest duration that fits: 2562047h is 9223369200 s, 47m adds 2820 s and
  // 16.854775807s brings it to 9223372036.854775807 s, which is exactly the int64 maximum in
  // nanoseconds.
  const Case cases[] = {
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"0", 0ns},
      {"", 0ns},
      {"-2us", -2us},
      {"+5s", 5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"2h45m0.5s", 2h + 45min + 500ms},
      {"1.0000000001s", 1s},  // beyond nanoseconds: truncated
      {"5000000000", 5s},     // a plain count of nanoseconds
      {"5e9", 5s},
      {"-7", -7ns},
      {" 10s ", 10s},
      {"2562047h47m16.854775807s", nanoseconds{std::numeric_limits<std::int64_t>::max()}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result and a failed one
    // holds no value.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDurationTest, Rejected) {
  struct Case {
    const char* text;
    const char* why;
  };
  // Each reason is matched as a substring, so a row may pin the whole message or only its start. A
  // bare number counts as nanoseconds only when it is whole, so "1.5" needs a unit. 2562048h is
  // 9223372800 s, just past the int64 limit of about 9223372036.85 s.
  const Case cases[] = {
      {"abc", "invalid duration \"abc\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"3x", "unknown unit \"x\" in duration \"3x\""},
      {"1s2", "missing unit"},
      {".s", "invalid duration"},
      {"-", "invalid duration"},
      {"9223372036854775808ns", "invalid duration"},
      {"2562048h", "invalid duration"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().Text().find(c.why), std::string::npos)
        << c.text << " -> " << got.error().Text();
  }
}

TEST(ParseBoolTest, Table) {
  struct Case {
    const char* text;
    std::optional<bool> want;  // nullopt: rejected
  };
  const Case cases[] = {
      {"true", true}, {"TRUE", true},   {"t", true},   {"1", true},  {"yes", true},
      {"On", true},   {"false", false}, {"F", false},  {"0", false}, {"no", false},
      {"off", false}, {"", false},      {"maybe", {}}, {"2", {}},    {"truth", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseBool(c.text);
    // The result converts to bool for success, not for the parsed value. A rejected text is
    // therefore tested on the result itself, while a parsed false has to be read through the
    // dereference below.
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, *c.want) << c.text;
  }
}

TEST(ParseNumberTest, IntegersWithinTheirRange) {
  // The second argument is an inclusive upper limit: 65535 passes and 65536 is out of range.
  EXPECT_EQ(*ParseUnsigned("8080", 65535), 8080u);
  EXPECT_EQ(*ParseUnsigned("65535", 65535), 65535u);
  EXPECT_EQ(*ParseUnsigned("0x1F", 65535), 31u);
  EXPECT_EQ(*ParseUnsigned("0b101", 65535), 5u);
  EXPECT_EQ(*ParseUnsigned("0o17", 65535), 15u);
  EXPECT_EQ(*ParseUnsigned("08080", 65535), 8080u);  // leading zeros are decimal, not octal
  EXPECT_EQ(*ParseUnsigned("8080.0", 65535), 8080u);
  EXPECT_EQ(*ParseUnsigned("", 65535), 0u);
  EXPECT_EQ(ParseUnsigned("65536", 65535).error().Text(), "value out of range");
  EXPECT_EQ(ParseUnsigned("-1", 65535).error().Text(), "value out of range");
  // Twenty digits do not fit in 64 bits either, yet the answer is the range error and not a syntax
  // error.
  EXPECT_EQ(ParseUnsigned("99999999999999999999", 65535).error().Text(), "value out of range");
  // A fraction is tolerated only when it is zero, as in "8080.0" above.
  EXPECT_EQ(ParseUnsigned("80.5", 65535).error().Text(), "invalid syntax");
  EXPECT_EQ(ParseUnsigned("abc", 65535).error().Text(), "invalid syntax");
  EXPECT_EQ(ParseUnsigned("12abc", 65535).error().Text(), "invalid syntax");

  const auto min = std::numeric_limits<std::int64_t>::min();
  const auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(*ParseSigned("-9223372036854775808", min, max), min);
  EXPECT_EQ(*ParseSigned("9223372036854775807", min, max), max);
  EXPECT_EQ(*ParseSigned("-42", min, max), -42);
  EXPECT_EQ(*ParseSigned("1e3", min, max), 1000);
  EXPECT_FALSE(ParseSigned("9223372036854775808", min, max));
  EXPECT_FALSE(ParseSigned("--1", min, max));
}

TEST(ParseNumberTest, Floats) {
  EXPECT_DOUBLE_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(*ParseFloat("+2"), 2.0);
  EXPECT_DOUBLE_EQ(*ParseFloat("1e-3"), 0.001);
  EXPECT_DOUBLE_EQ(*ParseFloat(""), 0.0);
  EXPECT_TRUE(std::isinf(*ParseFloat(".inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat(".NaN")));
  EXPECT_FALSE(ParseFloat("1.5x"));
  EXPECT_FALSE(ParseFloat("+"));
  // A value beyond the range of a double is refused and does not turn into infinity.
  EXPECT_FALSE(ParseFloat("1e999"));
}

TEST(SplitListTest, TrimsAndDropsEmptyItems) {
  EXPECT_EQ(SplitList("https://a.example, https://b.example"),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(SplitList("one"), std::vector<std::string>{"one"});
  // Splitting gives "a", "", "b" and "", and the two empty pieces are dropped.
  EXPECT_EQ(SplitList("a,,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitList("").empty());
}

TEST(FormatDurationTest, WritesWhatParseDurationReadsBack) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},      {999ns, "999ns"}, {1500ns, "1.5us"},
      {250ms, "250ms"}, {30s, "30s"},     {90500ms, "1m30.5s"},
      {2h, "2h0m0s"},   {-2us, "-2us"},   {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(FormatDuration(c.d));
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

}  // namespace
}  // namespace md::config

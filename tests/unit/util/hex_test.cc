#include "util/hex.h"

#include <gtest/gtest.h>

namespace md {
namespace {

TEST(HexTest, RoundTripsEitherLetterCase) {
  const std::string bytes("\x00\x01\xab\xff", 4);
  EXPECT_EQ(HexEncode(bytes), "0001abff");
  EXPECT_EQ(*HexDecode("0001abff"), bytes);
  EXPECT_EQ(*HexDecode("0001ABFF"), bytes);
  EXPECT_EQ(*HexDecode(""), "");
}

TEST(HexTest, DigitValuesAndTheirNeighbours) {
  struct Case {
    char c;
    int value;
  };
  for (const Case& c : {
           Case{'0', 0}, Case{'9', 9}, Case{'a', 10}, Case{'f', 15}, Case{'A', 10}, Case{'F', 15},
           Case{'/', -1}, Case{':', -1}, Case{'@', -1}, Case{'G', -1}, Case{'`', -1}, Case{'g', -1},
           Case{'%', -1}, Case{'\0', -1}, Case{'\xC1', -1},  // 'A' with the high bit set
       }) {
    EXPECT_EQ(HexDigitValue(c.c), c.value) << c.c;
  }
}

TEST(HexTest, ErrorsNameTheFirstBadByteOrTheOddLength) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : {
           Case{"0g", "encoding/hex: invalid byte: U+0067 'g'"},
           Case{"zz00", "encoding/hex: invalid byte: U+007A 'z'"},
           Case{"abc", "encoding/hex: odd length hex string"},
           // A bad last byte of an odd-length text is named before the length.
           Case{"abx", "encoding/hex: invalid byte: U+0078 'x'"},
           Case{"0\n", "encoding/hex: invalid byte: U+000A"},
           Case{"\xff"
                "0",
                "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
           Case{"\xa0"
                "0",
                "encoding/hex: invalid byte: U+00A0"},
       }) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace md

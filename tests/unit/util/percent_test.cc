#include "util/percent.h"

#include <gtest/gtest.h>

namespace md {
namespace {

TEST(PercentTest, QueryUnescapeStrictAndLenient) {
  struct Case {
    std::string_view in;
    std::string_view lenient;
    std::string_view strict;  // the decoded text, or the error when `fails`
    bool fails = false;
  };
  for (const Case& c : {
           Case{"", "", ""},
           Case{"plain.ts", "plain.ts", "plain.ts"},
           Case{"a+b%20c", "a b c", "a b c"},
           Case{"%2B+%2b", "+ +", "+ +"},
           Case{"%e2%9C%93", "\xe2\x9c\x93", "\xe2\x9c\x93"},
           Case{"%00", std::string_view("\0", 1), std::string_view("\0", 1)},
           Case{"access%54oken", "accessToken", "accessToken"},
           Case{"%%41", "%A", R"(invalid URL escape "%%4")", true},
           Case{"bad%zz.json", "bad%zz.json", R"(invalid URL escape "%zz")", true},
           Case{"%g1.ts", "%g1.ts", R"(invalid URL escape "%g1")", true},
           Case{"%4g", "%4g", R"(invalid URL escape "%4g")", true},
           Case{"a%2Fb%", "a/b%", R"(invalid URL escape "%")", true},
           Case{"x%4", "x%4", R"(invalid URL escape "%4")", true},
           Case{"100%+%41", "100% A", R"(invalid URL escape "%+%")", true},
       }) {
    EXPECT_EQ(QueryUnescapeLenient(c.in), c.lenient) << c.in;
    auto strict = QueryUnescape(c.in);
    if (c.fails) {
      ASSERT_FALSE(strict) << c.in;
      EXPECT_EQ(strict.error().Text(), c.strict) << c.in;
    } else {
      ASSERT_TRUE(strict) << c.in << ": " << strict.error().Text();
      EXPECT_EQ(*strict, c.strict) << c.in;
    }
  }
}

TEST(PercentTest, PathUnescapeKeepsThePlus) {
  EXPECT_EQ(*PathUnescape("/v1/r/a+b%20c%2F1.jpg"), "/v1/r/a+b c/1.jpg");
  EXPECT_EQ(*PathUnescape(""), "");
  auto bad = PathUnescape("/v1/x%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(invalid URL escape "%zz")");
}

}  // namespace
}  // namespace md

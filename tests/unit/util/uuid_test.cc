/*
 * Checks UUID parsing, formatting and random generation. Accepted spellings must all print as one
 * canonical lower-case string, while malformed ones must yield an exact error text. Random values
 * have no fixed expectation, so they are checked by their marker digits and a round trip through
 * text.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

namespace md {
namespace {

constexpr std::string_view kText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UuidTest, ParsesTheAcceptedFormsToTheSameValue) {
  for (std::string_view s : {kText, std::string_view("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
                             std::string_view("6ba7b8109dad11d180b400c04fd430c8"),
                             std::string_view("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                             std::string_view("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}")}) {
    auto u = Uuid::Parse(s);
    // ASSERT leaves the test on failure, so the dereference below runs only when a value is
    // present.
    ASSERT_TRUE(u) << s << ": " << u.error().Text();
    EXPECT_EQ(u->String(), kText) << s;
  }
}

TEST(UuidTest, RejectsMalformedTextWithAReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : {
           Case{"", "invalid UUID length: 0"},
           Case{"abc", "invalid UUID length: 3"},
           Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
           Case{"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
           Case{"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
           Case{"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
       }) {
    auto u = Uuid::Parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Text(), c.error) << c.text;
  }
}

TEST(UuidTest, RandomIsVersion4AndNilIsAllZero) {
  const Uuid a = Uuid::NewRandom();
  const Uuid b = Uuid::NewRandom();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.String()[14], '4');
  // Index 19 opens the fourth group (8+1+4+1+4+1); variant bits 10 leave only 8, 9, a or b there.
  EXPECT_NE(std::string_view("89ab").find(a.String()[19]), std::string_view::npos);
  EXPECT_FALSE(a.IsNil());
  EXPECT_TRUE(Uuid{}.IsNil());
  EXPECT_EQ(Uuid{}.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(*Uuid::Parse(a.String()), a);
}

}  // namespace
}  // namespace md

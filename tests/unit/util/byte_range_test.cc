#include "util/byte_range.h"

#include <gtest/gtest.h>

#include "util/validators.h"

namespace md {
namespace {

using Kind = RangeRequest::Kind;
using RK = ByteRange::Kind;

TEST(ByteRangeTest, ParsesOneRangeAndIgnoresTheRest) {
  struct Case {
    std::string_view header;
    Kind kind;
    ByteRange range;
  };
  for (const Case& c : {
           Case{"bytes=0-99", Kind::kOne, {RK::kFromTo, 0, 99}},
           Case{"bytes=100-", Kind::kOne, {RK::kFrom, 100, 0}},
           Case{"bytes=-500", Kind::kOne, {RK::kSuffix, 0, 500}},
           Case{"Bytes= 7-7 ", Kind::kOne, {RK::kFromTo, 7, 7}},
           Case{"bytes=0-9,", Kind::kOne, {RK::kFromTo, 0, 9}},  // empty list elements
           Case{"bytes=0-9,20-29", Kind::kSeveral, {}}, Case{"bytes=0-9, -5", Kind::kSeveral, {}},
           Case{"", Kind::kNone, {}}, Case{"bytes=", Kind::kNone, {}},
           Case{"bytes=9-0", Kind::kNone, {}},  // last before first: invalid, ignored
           Case{"bytes=a-9", Kind::kNone, {}}, Case{"bytes=-", Kind::kNone, {}},
           Case{"bytes=0-9,x", Kind::kNone, {}},  // one bad range spoils the header
           Case{"items=0-9", Kind::kNone, {}},
           Case{"bytes=99999999999999999999-", Kind::kNone, {}},  // overflow
       }) {
    const RangeRequest r = ParseRange(c.header);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == Kind::kOne) {
      EXPECT_EQ(r.range, c.range) << c.header;
    }
  }
}

TEST(ByteRangeTest, ResolvesAgainstTheLength) {
  struct Case {
    ByteRange range;
    std::uint64_t size;
    std::optional<ByteSpan> span;
  };
  for (const Case& c : {
           Case{{RK::kFromTo, 0, 99}, 1000, ByteSpan{0, 99}},         // first
           Case{{RK::kFromTo, 400, 599}, 1000, ByteSpan{400, 599}},   // middle
           Case{{RK::kFromTo, 900, 5000}, 1000, ByteSpan{900, 999}},  // cut at the end
           Case{{RK::kFromTo, 999, 999}, 1000, ByteSpan{999, 999}},   // last byte
           Case{{RK::kFrom, 10, 0}, 1000, ByteSpan{10, 999}},
           Case{{RK::kSuffix, 0, 100}, 1000, ByteSpan{900, 999}},
           Case{{RK::kSuffix, 0, 5000}, 1000, ByteSpan{0, 999}},  // more than there is
           Case{{RK::kFrom, 1000, 0}, 1000, std::nullopt},        // starts past the end
           Case{{RK::kFromTo, 1000, 2000}, 1000, std::nullopt},
           Case{{RK::kSuffix, 0, 0}, 1000, std::nullopt},
           Case{{RK::kFrom, 0, 0}, 0, std::nullopt},  // an empty object has no bytes to give
       }) {
    EXPECT_EQ(Resolve(c.range, c.size), c.span) << c.range.Header() << " of " << c.size;
  }
}

TEST(ByteRangeTest, WritesAndReadsContentRange) {
  EXPECT_EQ((ByteRange{RK::kFromTo, 0, 99}).Header(), "bytes=0-99");
  EXPECT_EQ((ByteRange{RK::kFrom, 5, 0}).Header(), "bytes=5-");
  EXPECT_EQ((ByteRange{RK::kSuffix, 0, 3}).Header(), "bytes=-3");
  EXPECT_EQ(ContentRange({0, 99}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(UnsatisfiedContentRange(1000), "bytes */1000");

  auto full = ParseContentRange("bytes 100-199/1000");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->span, (ByteSpan{100, 199}));
  EXPECT_EQ(full->size, 1000u);
  auto unsatisfied = ParseContentRange("bytes */1000");
  ASSERT_TRUE(unsatisfied);
  EXPECT_FALSE(unsatisfied->span);
  EXPECT_EQ(unsatisfied->size, 1000u);
  auto unknown = ParseContentRange("bytes 0-9/*");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->size);
  for (std::string_view bad :
       {"", "bytes */*", "bytes 9-0/10", "bytes 0-10/10", "items 0-1/2", "bytes 0-1"}) {
    EXPECT_FALSE(ParseContentRange(bad)) << bad;
  }
}

constexpr std::string_view kTag = "\"abc\"";
constexpr std::string_view kModified = "Tue, 15 Nov 1994 08:12:31 GMT";

TEST(ValidatorsTest, NotModifiedByTagFirstThenByDate) {
  struct Case {
    std::string_view inm;
    std::string_view ims;
    bool not_modified;
  };
  for (const Case& c : {
           Case{"\"abc\"", "", true},
           Case{"W/\"abc\"", "", true},  // weak comparison
           Case{"\"x\", \"abc\"", "", true},
           Case{"*", "", true},
           Case{"\"other\"", "", false},
           Case{"\"other\"", "Tue, 15 Nov 1994 08:12:31 GMT", false},  // the tag decides
           Case{"", "Tue, 15 Nov 1994 08:12:31 GMT", true},            // same second
           Case{"", "Wed, 16 Nov 1994 00:00:00 GMT", true},            // later
           Case{"", "Mon, 14 Nov 1994 00:00:00 GMT", false},           // earlier
           Case{"", "Tuesday, 15-Nov-94 08:12:31 GMT", true},          // RFC 850 form
           Case{"", "Tue Nov 15 08:12:31 1994", true},                 // asctime form
           Case{"", "yesterday", false},
           Case{"", "", false},
       }) {
    EXPECT_EQ(NotModified(c.inm, c.ims, kTag, kModified), c.not_modified)
        << c.inm << " / " << c.ims;
  }
  EXPECT_FALSE(NotModified("*", "", "", kModified));  // nothing to compare with
}

TEST(ValidatorsTest, IfRangeNeedsAStrongTagOrTheExactDate) {
  struct Case {
    std::string_view if_range;
    std::string_view etag;
    bool holds;
  };
  for (const Case& c : {
           Case{"", kTag, true},
           Case{"\"abc\"", kTag, true},
           Case{"\"old\"", kTag, false},
           Case{"W/\"abc\"", kTag, false},  // a weak tag never holds
           Case{"\"abc\"", "W/\"abc\"", false},
           Case{"\"abc\"", "", false},
           Case{"Tue, 15 Nov 1994 08:12:31 GMT", kTag, true},
           Case{"Wed, 16 Nov 1994 08:12:31 GMT", kTag, false},  // only the exact date holds
           Case{"garbage", kTag, false},
       }) {
    EXPECT_EQ(IfRangeHolds(c.if_range, c.etag, kModified), c.holds) << c.if_range;
  }
}

}  // namespace
}  // namespace md

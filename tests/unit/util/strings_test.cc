/*
 * Checks the ASCII-only case mapping, case-blind comparison and trimming helpers against tables of
 * literal inputs and expected results. Each test loops over its own table and streams the input
 * into the failure message, so a failing row identifies itself. The rows lean on bytes just
 * outside the handled sets, where a range or bit-mask slip would show.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace md {
namespace {

TEST(StringsTest, CaseChangesTouchAsciiLettersOnly) {
  struct Case {
    std::string_view in;
    std::string_view lower;
    std::string_view upper;
  };
  for (const Case& c : {
           Case{"", "", ""},
           Case{"X-Request-ID", "x-request-id", "X-REQUEST-ID"},
           Case{"@[`{", "@[`{", "@[`{"},                 // the neighbours of the letters stay
           Case{"Ä\xC4\xE4", "Ä\xC4\xE4", "Ä\xC4\xE4"},  // UTF-8 and Latin-1 bytes stay
           Case{std::string_view("A\0b", 3), std::string_view("a\0b", 3),
                std::string_view("A\0B", 3)},
       }) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(StringsTest, EqualsIgnoreCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  for (const Case& c : {
           Case{"", "", true}, Case{"gzip", "GZip", true},
           Case{"Content-Length", "content-length", true}, Case{"gzip", "gzip ", false},
           Case{"gzip", "x-gzip", false},
           Case{"@", "`", false},                               // one bit apart, as 'A' and 'a' are
           Case{"[", "{", false}, Case{"\xC4", "\xE4", false},  // Latin-1 letters are not folded
       }) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    // The swapped call checks symmetry, so a shorter first argument is covered too.
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(StringsTest, TrimSpaceTakesAsciiWhiteSpaceAndTrimBlanksOnlySpaceAndTab) {
  struct Case {
    std::string_view in;
    std::string_view space;
    std::string_view blanks;
  };
  for (const Case& c : {
           Case{"", "", ""}, Case{" \t ", "", ""}, Case{"a b", "a b", "a b"},
           Case{" \ta b\t ", "a b", "a b"}, Case{"\n\v\f\r a \r\n", "a", "\n\v\f\r a \r\n"},
           Case{"\t\na\n\t", "a", "\na\n"},
           Case{"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space
       }) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << c.in;
  }
}

}  // namespace
}  // namespace md

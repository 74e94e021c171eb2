#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace md {
namespace {

TEST(JsonWriterTest, StringsInBothEscapings) {
  struct Case {
    std::string_view in;
    std::string_view minimal;
    std::string_view html_safe;
  };
  for (const Case& c : {
           Case{"", R"("")", R"("")"},
           Case{"plain text", R"("plain text")", R"("plain text")"},
           Case{"<a & b>", R"("<a & b>")", R"("\u003ca \u0026 b\u003e")"},
           Case{"q\"b\\/", R"("q\"b\\/")", R"("q\"b\\/")"},
           Case{"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")", R"("\n\r\t\b\f")"},
           Case{std::string_view("\0\x01\x1f\x20\x7f", 5), "\"\\u0000\\u0001\\u001f \x7f\"",
                "\"\\u0000\\u0001\\u001f \x7f\""},
           Case{"Привет, 世界 \xf0\x9f\x98\x80", "\"Привет, 世界 \xf0\x9f\x98\x80\"",
                "\"Привет, 世界 \xf0\x9f\x98\x80\""},
           Case{"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa",
                "\"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa\"", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
           // Invalid UTF-8: each byte that starts no valid sequence is one U+FFFD.
           Case{"a\xff"
                "b",
                R"("a\ufffdb")", R"("a\ufffdb")"},
           Case{"\xc3", R"("\ufffd")", R"("\ufffd")"},                                  // cut short
           Case{"\xc3<", R"("\ufffd<")", R"("\ufffd\u003c")"},                          // cut short
           Case{"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
           Case{"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // overlong
           Case{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
           Case{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
                R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
           Case{"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
       }) {
    std::string minimal = "x:";
    AppendJsonString(minimal, c.in, JsonEscaping::kMinimal);
    EXPECT_EQ(minimal, "x:" + std::string(c.minimal)) << c.in;
    std::string html_safe;
    AppendJsonString(html_safe, c.in, JsonEscaping::kHtmlSafe);
    EXPECT_EQ(html_safe, c.html_safe) << c.in;
  }
}

// Plain text is passed eight bytes at a time: a byte to escape is found at any place in a word,
// and in the tail that no whole word covers.
TEST(JsonWriterTest, EveryEscapedByteIsFoundWhereverItStands) {
  struct Special {
    std::string_view in;
    std::string_view out;
  };
  for (const Special& sp :
       {Special{"\"", "\\\""}, Special{"\\", "\\\\"}, Special{"\n", "\\n"},
        Special{std::string_view("\0", 1), "\\u0000"}, Special{"\x1f", "\\u001f"},
        Special{"\xff", "\\ufffd"}, Special{"\xc3\xa9", "\xc3\xa9"}}) {
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(19 - at, '~');
      std::string out;
      AppendJsonString(out, before + std::string(sp.in) + after, JsonEscaping::kMinimal);
      EXPECT_EQ(out, "\"" + before + std::string(sp.out) + after + "\"") << at;
    }
  }
}

}  // namespace
}  // namespace md

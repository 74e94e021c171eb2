#include "http/exchange.h"

#include <gtest/gtest.h>

#include <memory>

namespace md::http {
namespace {

// A parsed head's fields view one block; edits and copies must keep every view on live text.
TEST(RequestHeaders, ParsedFieldsEditedAndCopiedStayReadable) {
  auto parsed = std::make_unique<RequestHeaders>();
  parsed->AppendParsed("Host", "x");
  parsed->AppendParsed("Accept", "ab");
  parsed->AppendParsed("X-Id", std::string(600, 'z'));  // beyond the block's own room
  parsed->EndParsed();
  EXPECT_EQ(parsed->Get("x-id"), std::string(600, 'z'));
  EXPECT_EQ(parsed->Get("host"), "x");
  EXPECT_EQ(parsed->Get("ACCEPT"), "ab");
  parsed->Set("X-Id", "a value too long for any small-string buffer");
  parsed->Add("Accept", "cd");
  parsed->Del("host");
  EXPECT_FALSE(parsed->Has("Host"));

  const RequestHeaders copy = *parsed;
  parsed.reset();  // the copy views text of its own
  ASSERT_EQ(copy.All().size(), 3u);
  EXPECT_EQ(copy.All()[0].name, "Accept");
  EXPECT_EQ(copy.All()[0].value, "ab");
  EXPECT_EQ(copy.Get("x-id"), "a value too long for any small-string buffer");
  EXPECT_EQ(copy.All()[2].value, "cd");
}

}  // namespace
}  // namespace md::http

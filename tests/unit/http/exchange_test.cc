#include "http/exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// An answer's fields keep their order and their text through replacements, a value taken from
// another field's, text beyond the map's own room, and a copy that outlives its original.
TEST(HeaderMap, FieldsKeepTheirOrderAndTextThroughEditsAndCopies) {
  auto h = std::make_unique<HeaderMap>();
  const std::string location(1500, 'u');  // more than the room a usual head needs
  h->Add("Vary", "Origin");
  h->Set("ETag", "\"abc\"");
  h->Add("vary", "Accept-Encoding");
  h->Set("Location", location);
  h->Set("etag", "W/" + std::string(h->Get("ETag")));
  h->Set("X-Copy", h->Get("Location"));  // a view of the map's own text
  h->Set("Content-Length", "12");
  h->Del("content-length");
  const std::string long_name(70, 'n');  // a length past 64 is looked up as well as any
  h->Add(long_name, "long");

  const HeaderMap copy = *h;
  h.reset();
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : copy.All()) fields.emplace_back(name, value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Vary", "Origin"},    {"vary", "Accept-Encoding"}, {"Location", location},
      {"etag", "W/\"abc\""}, {"X-Copy", location},        {long_name, "long"},
  };
  EXPECT_EQ(fields, want);
  EXPECT_EQ(copy.Get("VARY"), "Origin");
  EXPECT_EQ(copy.Get(std::string(70, 'N')), "long");
  EXPECT_EQ(copy.Get(std::string(6, 'n')), "");
  EXPECT_FALSE(copy.Has("Content-Length"));
}

}  // namespace
}  // namespace md::http

#include "api/token.h"

#include <gtest/gtest.h>

namespace md::api {
namespace {

TEST(Token, ExtractionRules) {
  struct Case {
    std::string authorization, header, target;
    std::string token;  // GetAccessToken
    bool none;          // HasNotAccessToken
  };
  const std::vector<Case> cases = {
      {"Bearer abc", "", "/p", "abc", false},
      {"", "", "/p?accessToken=abc", "abc", false},
      {"Bearer abc", "", "/p?accessToken=other", "abc", false},  // the header wins
      {"abc", "", "/p", "abc", false},                           // no prefix: the whole value
      {"bearer abc", "", "/p", "bearer abc", false},             // the prefix is case-sensitive
      {"", "hdr", "/p?accessToken=q", "hdr", false},             // the accessToken header
      {"", "", "/p?accessToken=a%2Bb+c", "a+b c", false},        // query decoding
      // Where the two rules differ: blanks after "Bearer" count as no token, yet are the token.
      {"Bearer   ", "", "/p", "  ", true},
      {"Bearer", "", "/p", "Bearer", true},
      {"Bearerabc", "", "/p", "Bearerabc", false},
      {" Bearer abc", "", "/p", " Bearer abc", false},
      {"Bearer ", "", "/p?accessToken=q", "q", false},
      {"", "", "/p", "", true},
      {"", "", "/p?accessToken=", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.authorization + "] [" + c.header + "] " + c.target);
    http::Request r;
    r.target = c.target;
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    if (!c.header.empty()) r.headers.Set("accesstoken", c.header);  // any letter case
    EXPECT_EQ(GetAccessToken(r), c.token);
    EXPECT_EQ(HasNotAccessToken(r), c.none);
  }
}

}  // namespace
}  // namespace md::api

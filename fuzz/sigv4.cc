// Request signing, from a request written as lines: the method, the bucket, the object key (as the
// service gets it from a request), then any of "q <name>=<value>" (a query parameter),
// "h <name>: <value>" (a header), "t <seconds since the epoch>" and "p <payload hash>". Beyond
// memory safety it checks that keys are encoded reversibly into the path, and that a presigned URL
// parses and carries every query parameter unchanged.

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sigv4.h"
#include "util/percent.h"

namespace {

using namespace md::storage;

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "sigv4: %s\n", what);
  std::abort();
}

std::string_view NextLine(std::string_view& text) {
  const std::size_t eol = text.find('\n');
  const std::string_view line = text.substr(0, eol);
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  return line;
}

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool IsUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Encoded text is made of unreserved bytes and escapes only, and decodes to the text.
void CheckEncoding(std::string_view text, bool keep_slash) {
  const std::string encoded = UriEncode(text, keep_slash);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      Expect(i + 2 < encoded.size() && IsUpperHex(encoded[i + 1]) && IsUpperHex(encoded[i + 2]),
             "an escape is not two upper-case hex digits");
      i += 2;
      continue;
    }
    Expect(IsUnreserved(c) || (keep_slash && c == '/'), "a reserved byte is left unencoded");
  }
  auto back = md::PathUnescape(encoded);
  Expect(back.ok() && *back == text, "an encoded text does not decode to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SignableRequest req;
  req.method = std::string(NextLine(text));
  const std::string bucket(NextLine(text));
  const std::string key(NextLine(text));
  req.host = "store.test:9000";
  req.path = ObjectPath(bucket, key);
  std::int64_t seconds = 1'700'000'000;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    if (line.size() < 2 || line[1] != ' ') continue;
    const std::string_view rest = line.substr(2);
    switch (line[0]) {
      case 'q': {
        const std::size_t eq = rest.find('=');
        req.query.emplace_back(rest.substr(0, eq),
                               eq == std::string_view::npos ? "" : rest.substr(eq + 1));
        break;
      }
      case 'h': {
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) break;
        req.headers.emplace_back(rest.substr(0, colon), rest.substr(colon + 1));
        break;
      }
      case 't':
        std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
        // Up to the year 2255: the clock counts nanoseconds in 64 bits.
        if (seconds < 0 || seconds > 9'000'000'000) seconds = 0;
        break;
      case 'p':
        req.payload_hash = std::string(rest);
        break;
      default:
        break;
    }
  }

  CheckEncoding(bucket, false);
  CheckEncoding(key, true);
  const SystemTime now{std::chrono::seconds(seconds)};
  const SigningScope scope{{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                           "us-east-1"};

  std::string signed_headers;
  (void)CanonicalRequest(req, &signed_headers);
  // Query parameters may come in any order: the canonical form sorts them.
  SignableRequest reversed = req;
  std::reverse(reversed.query.begin(), reversed.query.end());
  Expect(CanonicalQuery(reversed.query) == CanonicalQuery(req.query),
         "the canonical query depends on the parameters' order");

  const std::string url = PresignURL(req, scope, now, std::chrono::seconds(600), "http");
  auto parsed = boost::urls::parse_absolute_uri(url);
  Expect(parsed.has_value(), "a presigned URL does not parse");
  Expect(parsed->encoded_path() == req.path, "a presigned URL changes the path");
  std::vector<std::pair<std::string, std::string>> carried;
  for (const auto& param : parsed->params()) carried.emplace_back(param.key, param.value);
  for (const auto& [name, value] : req.query) {
    bool found = false;
    for (const auto& c : carried) found = found || (c.first == name && c.second == value);
    Expect(found, "a presigned URL does not carry a query parameter unchanged");
  }

  SignableRequest signing = req;
  const std::string authorization = SignHeaders(signing, scope, now);
  Expect(authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0) == 0,
         "an Authorization header of another form");
  return 0;
}

// Signing against the published Signature Version 4 examples, and against botocore on the same
// fixed clock for the requests our client builds.

#include "storage/sigv4.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/s3_api.h"

namespace md::storage {
namespace {

using namespace std::chrono;

SystemTime At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The credentials of the published signature test suite and of the S3 examples.
const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const Credentials kS3DocCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

TEST(SigV4, GetVanillaOfTheTestSuite) {
  SignableRequest req;
  req.method = "GET";
  req.host = "example.amazonaws.com";
  req.path = "/";
  const SigningScope scope{kSuiteCreds, "us-east-1", "service"};
  const std::string auth = SignHeaders(req, scope, At(2015, 8, 30, 12, 36, 0));

  std::string signed_headers;
  EXPECT_EQ(CanonicalRequest(req, &signed_headers),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(CanonicalRequest(req, nullptr)),
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// Names are compared and written in lower case, repeated ones joined in the order given, values
// trimmed with inner runs of spaces collapsed (the suite's duplicate-key and value-trim cases).
TEST(SigV4, CanonicalHeadersAreSortedJoinedAndTrimmed) {
  SignableRequest req;
  req.method = "GET";
  req.host = "example.amazonaws.com";
  req.path = "/";
  req.headers = {{"My-Header1", "value2"},
                 {"x-amz-date", "20150830T123600Z"},
                 {"My-Header1", "  value2 "},
                 {"my-header1", "value1"},
                 {"My-Header2", "\"a   b   c\""}};
  std::string signed_headers;
  EXPECT_EQ(CanonicalRequest(req, &signed_headers),
            "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value2,value2,value1\n"
            "my-header2:\"a b c\"\nx-amz-date:20150830T123600Z\n\n"
            "host;my-header1;my-header2;x-amz-date\n" +
                std::string(kEmptySha256));
  EXPECT_EQ(signed_headers, "host;my-header1;my-header2;x-amz-date");
}

TEST(SigV4, IamListUsersExample) {
  SignableRequest req;
  req.method = "GET";
  req.host = "iam.amazonaws.com";
  req.path = "/";
  req.query = {{"Version", "2010-05-08"}, {"Action", "ListUsers"}};
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  const SigningScope scope{kSuiteCreds, "us-east-1", "iam"};
  const std::string auth = SignHeaders(req, scope, At(2015, 8, 30, 12, 36, 0));

  EXPECT_EQ(Sha256Hex(CanonicalRequest(req, nullptr)),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  const std::string key = SigningKey(scope, "20150830");
  std::string key_hex;
  for (unsigned char c : key) key_hex += fmt::format("{:02x}", c);
  EXPECT_EQ(key_hex, "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, S3GetObjectExample) {
  SignableRequest req;
  req.method = "GET";
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = "/test.txt";
  req.headers = {{"Range", "bytes=0-9"}};
  const SigningScope scope{kS3DocCreds, "us-east-1", "s3"};
  const std::string auth = SignHeaders(req, scope, At(2013, 5, 24, 0, 0, 0));
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
            "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, S3PresignedUrlExample) {
  SignableRequest req;
  req.method = "GET";
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = "/test.txt";
  const SigningScope scope{kS3DocCreds, "us-east-1", "s3"};
  EXPECT_EQ(PresignURL(req, scope, At(2013, 5, 24, 0, 0, 0), seconds{86400}, "https"),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// Each thread keeps its last signing key: a change of day, secret, region or service derives anew.
TEST(SigV4, SigningKeyFollowsEveryPartOfTheScope) {
  const std::vector<std::pair<SigningScope, std::string>> uses = {
      {{kSuiteCreds, "us-east-1", "s3"}, "20150830"},
      {{kSuiteCreds, "us-east-1", "s3"}, "20150831"},
      {{kS3DocCreds, "us-east-1", "s3"}, "20150831"},
      {{kS3DocCreds, "dc1", "s3"}, "20150831"},
      {{kS3DocCreds, "dc1", "iam"}, "20150831"},
      {{kSuiteCreds, "us-east-1", "s3"}, "20150830"},
  };
  std::vector<std::string> here;
  for (const auto& [scope, date] : uses) here.push_back(SigningKey(scope, date));
  for (std::size_t i = 0; i < uses.size(); ++i) {
    std::string fresh;  // derived on a thread that has kept nothing
    std::thread([&] { fresh = SigningKey(uses[i].first, uses[i].second); }).join();
    EXPECT_EQ(here[i], fresh) << i;
    if (i > 0 && i < 5) {
      EXPECT_NE(here[i], here[i - 1]) << i;
    }
  }
}

TEST(SigV4, EncodesKeysSegmentBySegment) {
  EXPECT_EQ(ObjectPath("media", "rec/hls/720p/seg 1+(a)~_-.ts"),
            "/media/rec/hls/720p/seg%201%2B%28a%29~_-.ts");
  EXPECT_EQ(ObjectPath("media", "\xd0\xbf/x"), "/media/%D0%BF/x");
  EXPECT_EQ(CanonicalQuery({{"b", "x y"}, {"a", "1/2"}, {"a", "0"}}), "a=0&a=1%2F2&b=x%20y");
}

// ---- cross-check with botocore -------------------------------------------------------------

std::filesystem::path ScriptPath() {
  return std::filesystem::path(MD_SOURCE_DIR) / "tests/unit/storage/botocore_sign.py";
}

bool HaveBotocore() {
  return std::system("/usr/bin/python3 -c 'import botocore' >/dev/null 2>&1") == 0;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

boost::json::object RunBotocore(const boost::json::object& args) {
  const std::string cmd = "/usr/bin/python3 " + ShellQuote(ScriptPath().string()) + " " +
                          ShellQuote(boost::json::serialize(args));
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (pipe && fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  return boost::json::parse(out).as_object();
}

std::string QueryParam(const std::string& url, const std::string& name) {
  auto pos = url.find(name + "=");
  if (pos == std::string::npos) return {};
  pos += name.size() + 1;
  return url.substr(pos, url.find('&', pos) - pos);
}

// A presigned URL's fixed parameters are kept per thread with the signing key: each scope (its
// access key too) gets its own, the same as on a thread that has kept nothing; parameters of the
// request's own are sorted in among them.
TEST(SigV4, PresignedQueryFollowsEveryPartOfTheScope) {
  const Credentials other_key{"AKID/OTHER+KEY", kSuiteCreds.secret_key};
  struct Use {
    SigningScope scope;
    std::vector<std::pair<std::string, std::string>> query;
    std::string credential;  // the X-Amz-Credential parameter, as encoded in the URL
  };
  const Use uses[] = {
      {{kSuiteCreds, "us-east-1", "s3"},
       {},
       "AKIDEXAMPLE%2F20150830%2Fus-east-1%2Fs3%2Faws4_request"},
      {{other_key, "us-east-1", "s3"},
       {},
       "AKID%2FOTHER%2BKEY%2F20150830%2Fus-east-1%2Fs3%2Faws4_request"},
      {{other_key, "dc1", "s3"}, {}, "AKID%2FOTHER%2BKEY%2F20150830%2Fdc1%2Fs3%2Faws4_request"},
      {{kSuiteCreds, "us-east-1", "s3"},
       {{"x-id", "GetObject"}, {"Part", "1 2"}},
       "AKIDEXAMPLE%2F20150830%2Fus-east-1%2Fs3%2Faws4_request"},
  };
  const SystemTime now = At(2015, 8, 30, 12, 36, 0);
  for (const Use& use : uses) {
    SignableRequest req;
    req.method = "GET";
    req.host = "127.0.0.1:9000";
    req.path = "/media/a%20b.ts";
    req.query = use.query;
    const std::string url = PresignURL(req, use.scope, now, seconds{10}, "http");
    std::string fresh;
    std::thread([&] { fresh = PresignURL(req, use.scope, now, seconds{10}, "http"); }).join();
    SCOPED_TRACE(use.credential);
    EXPECT_EQ(url, fresh);
    EXPECT_EQ(QueryParam(url, "X-Amz-Credential"), use.credential);
    std::vector<std::string> names;
    const std::string query = url.substr(url.find('?') + 1);
    for (std::size_t at = 0; at < query.size();) {
      const std::size_t end = std::min(query.find('&', at), query.size());
      names.push_back(query.substr(at, query.find('=', at) - at));
      at = end + 1;
    }
    ASSERT_EQ(names.back(), "X-Amz-Signature");
    names.pop_back();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << query;
    EXPECT_EQ(names.size(), 5 + use.query.size()) << query;
  }
}

// A client hands out a presigned URL again when asked for it again in the same second; another
// second, lifetime, key or client gets its own URL, the same as a new client makes on a thread
// that has kept nothing.
TEST(SigV4, PresignedUrlIsReusedOnlyInItsSecondForItsKeyLifetimeAndClient) {
  auto now = std::make_shared<SystemTime>(At(2024, 2, 29, 23, 59, 58));
  auto make = [now](const std::string& access_key) {
    S3Options opts;
    opts.host = "127.0.0.1:9000";
    opts.access_key = access_key;
    opts.secret_key = "secret";
    opts.clock = [now] { return *now; };
    return std::make_unique<S3Api>(opts);
  };
  auto first = make("FIRST");
  auto second = make("SECOND");
  struct Ask {
    S3Api* api;
    std::string access_key;
    std::string key;
    seconds expires;
    std::chrono::milliseconds later;  // the clock moves on by this first
  };
  const Ask asks[] = {
      {first.get(), "FIRST", "rec/s1.ts", seconds{10}, {}},
      {first.get(), "FIRST", "rec/s1.ts", seconds{10}, std::chrono::milliseconds{400}},
      {first.get(), "FIRST", "rec/s1.ts", seconds{10}, std::chrono::milliseconds{600}},
      {first.get(), "FIRST", "rec/s1.ts", seconds{20}, {}},
      {first.get(), "FIRST", "rec/s2.ts", seconds{10}, {}},
      {second.get(), "SECOND", "rec/s1.ts", seconds{10}, {}},
      {first.get(), "FIRST", "rec/s1.ts", seconds{10}, {}},
  };
  for (const Ask& ask : asks) {
    *now += ask.later;
    auto url = ask.api->PresignGetObject("media", ask.key, ask.expires);
    Result<std::string> fresh = Error("not made");  // on a thread that has kept nothing
    std::thread([&] {
      fresh = make(ask.access_key)->PresignGetObject("media", ask.key, ask.expires);
    }).join();
    ASSERT_TRUE(url.ok() && fresh.ok());
    EXPECT_EQ(url.value(), fresh.value()) << ask.access_key << " " << ask.key;
  }
}

struct CrossCase {
  std::string method;
  std::string host;
  std::string key;
  std::string body;
  std::string content_type;
};

TEST(SigV4, SameSignaturesAsBotocore) {
  if (!HaveBotocore()) GTEST_SKIP() << "python3-botocore is not installed";
  const SystemTime now = At(2024, 2, 29, 23, 59, 58);
  const CrossCase cases[] = {
      {"GET", "127.0.0.1:9000", "rec/hls/720p/seg 1+(a).ts", "", ""},
      {"HEAD", "s3.local:8443", "cache/\xd0\xbf\xd1\x80\xd0\xb8/x=y&z.m3u8", "", ""},
      {"PUT", "127.0.0.1:9000", "cache/rec/master_playlist.m3u8", "#EXTM3U\n",
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    S3Options opts;
    opts.host = c.host;
    opts.access_key = "S3RVER";
    opts.secret_key = "secret/with+chars";
    opts.clock = [now] { return now; };
    S3Api api(opts);

    std::string auth;
    SignableRequest req =
        api.SignedRequest(c.method, "media", c.key, Sha256Hex(c.body), c.content_type, &auth);
    auto presigned = api.PresignGetObject("media", c.key, seconds{10});
    ASSERT_TRUE(presigned.ok());

    boost::json::object headers;
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    boost::json::object args{{"method", c.method},
                             {"url", "http://" + c.host + req.path},
                             {"headers", headers},
                             {"body", c.body},
                             {"access_key", opts.access_key},
                             {"secret_key", opts.secret_key},
                             {"region", "dc1"},
                             {"timestamp", AmzDate(now)},
                             {"expires", 10}};
    auto boto = RunBotocore(args);
    SCOPED_TRACE(c.key);
    EXPECT_EQ(auth, boto["authorization"].as_string().c_str());
    const std::string boto_url = boto["presigned_url"].as_string().c_str();
    EXPECT_EQ(presigned.value().substr(0, presigned.value().find('?')),
              boto_url.substr(0, boto_url.find('?')));
    for (const char* name : {"X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
                             "X-Amz-SignedHeaders", "X-Amz-Signature"}) {
      EXPECT_EQ(QueryParam(presigned.value(), name), QueryParam(boto_url, name)) << name;
    }
  }
}

}  // namespace
}  // namespace md::storage

#pragma once
// AWS Signature Version 4 with static credentials: the Authorization header of a request and
// presigned URLs (query signing). Pure functions of their inputs and a time point, so a fixed
// clock gives reproducible signatures. Thread-safe: the only state is per thread, the last date
// texts and the last derived signing key with its credential scope.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace md::storage {

using SystemTime = std::chrono::system_clock::time_point;

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

// Who signs and for what: credentials, region and service ("s3", or another service name for
// the generic test vectors).
struct SigningScope {
  Credentials credentials;
  std::string region;
  std::string service = "s3";
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One request as signing sees it.
struct SignableRequest {
  std::string method;  // "GET", "HEAD", "PUT"
  std::string host;    // the Host header value, port included when not the default
  std::string path;    // already URI-encoded path, as sent on the wire ("/bucket/a%20b")
  std::vector<std::pair<std::string, std::string>> query;    // raw (not encoded) parameters
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers to sign and send
  std::string payload_hash = std::string(kEmptySha256);      // hex SHA-256 or UNSIGNED-PAYLOAD
};

// Lower-case hex of SHA-256(data).
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA256(key, data).
std::string HmacSha256(std::string_view key, std::string_view data);
// RFC 3986 percent-encoding of everything but unreserved characters; '/' is kept when
// `keep_slash` (object key paths).
std::string UriEncode(std::string_view text, bool keep_slash);
// "/<bucket>/<key>" with each segment encoded: the path-style request path of an object.
std::string ObjectPath(std::string_view bucket, std::string_view key);

// "YYYYMMDDTHHMMSSZ" and "YYYYMMDD" of a time point (UTC).
std::string AmzDate(SystemTime t);
std::string AmzShortDate(SystemTime t);

// The intermediate texts, exposed for tests.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
std::string CanonicalRequest(const SignableRequest& req, std::string* signed_headers);
std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical_request);
std::string SigningKey(const SigningScope& scope, std::string_view short_date);

// Header signing: adds "x-amz-date" (and, for service "s3", "x-amz-content-sha256" with the
// payload hash) to req.headers, then returns the Authorization header value.
std::string SignHeaders(SignableRequest& req, const SigningScope& scope, SystemTime now);

// Query signing of a GET/HEAD: the full URL "<scheme>://<host><path>?X-Amz-...&X-Amz-Signature=",
// payload UNSIGNED-PAYLOAD, only "host" signed.
std::string PresignURL(const SignableRequest& req, const SigningScope& scope, SystemTime now,
                       std::chrono::seconds expires, std::string_view scheme);

}  // namespace md::storage

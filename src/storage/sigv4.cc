#include "storage/sigv4.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "util/hex.h"
#include "util/strings.h"

namespace md::storage {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Trims the value and collapses runs of spaces into one, as the canonical form asks.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string CredentialScope(const SigningScope& scope, std::string_view short_date) {
  return fmt::format("{}/{}/{}/aws4_request", short_date, scope.region, scope.service);
}

}  // namespace

// OpenSSL 3 looks an algorithm up by name, under a lock shared by every thread, each time a
// one-shot SHA256() or HMAC() runs. Every store request hashes twice and signs once, so the
// algorithms are fetched once and each thread keeps its own contexts.
namespace {

const EVP_MD* Sha256Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContexts {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_MAC_CTX* mac = nullptr;
  DigestContexts() {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return;
    mac = EVP_MAC_CTX_new(hmac);
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    if (mac != nullptr && EVP_MAC_CTX_set_params(mac, params) != 1) {
      EVP_MAC_CTX_free(mac);
      mac = nullptr;
    }
  }
  ~DigestContexts() {
    EVP_MD_CTX_free(digest);
    EVP_MAC_CTX_free(mac);
  }
  DigestContexts(const DigestContexts&) = delete;
  DigestContexts& operator=(const DigestContexts&) = delete;
};

DigestContexts& ThreadContexts() {
  thread_local DigestContexts contexts;
  return contexts;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  if (data.empty()) return std::string(kEmptySha256);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* ctx = ThreadContexts().digest;
  const EVP_MD* md = Sha256Algorithm();
  if (ctx != nullptr && md != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(ctx, digest, nullptr) == 1) {
    return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
  }
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  EVP_MAC_CTX* ctx = ThreadContexts().mac;
  size_t mac_len = 0;
  if (ctx != nullptr &&
      EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) ==
          1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, out, &mac_len, sizeof(out)) == 1) {
    return std::string(reinterpret_cast<const char*>(out), mac_len);
  }
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string ObjectPath(std::string_view bucket, std::string_view key) {
  std::string path = "/";
  path += UriEncode(bucket, false);
  if (!key.empty()) {
    path += '/';
    path += UriEncode(key, true);
  }
  return path;
}

namespace {

// Both date texts of a time point, kept per thread for the last second asked: every request of a
// second signs with the same ones.
struct DateTexts {
  std::time_t second = -1;
  std::string long_form;   // YYYYMMDDTHHMMSSZ
  std::string short_form;  // YYYYMMDD
};

const DateTexts& DatesOf(SystemTime t) {
  thread_local DateTexts last;
  const std::time_t second = std::chrono::system_clock::to_time_t(t);
  if (second != last.second) {
    std::tm tm{};
    gmtime_r(&second, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
    last.long_form = buf;
    last.short_form = last.long_form.substr(0, 8);
    last.second = second;
  }
  return last;
}

}  // namespace

std::string AmzDate(SystemTime t) {
  return DatesOf(t).long_form;
}

std::string AmzShortDate(SystemTime t) {
  return DatesOf(t).short_form;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string CanonicalRequest(const SignableRequest& req, std::string* signed_headers) {
  // Ordered by lower-case name; repeated headers are joined with ','.
  std::map<std::string, std::string> headers;
  bool has_host = false;
  for (const auto& [name, value] : req.headers) {
    std::string lname = ToLower(name);
    has_host = has_host || lname == "host";
    auto [it, inserted] = headers.emplace(lname, CanonicalHeaderValue(value));
    if (!inserted) {
      it->second.push_back(',');
      it->second += CanonicalHeaderValue(value);
    }
  }
  if (!has_host) headers.emplace("host", req.host);

  std::string canonical_headers;
  std::string names;
  for (const auto& [name, value] : headers) {
    canonical_headers += name;
    canonical_headers.push_back(':');
    canonical_headers += value;
    canonical_headers.push_back('\n');
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  if (signed_headers) *signed_headers = names;
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, req.path.empty() ? "/" : req.path,
                     CanonicalQuery(req.query), canonical_headers, names, req.payload_hash);
}

std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope, Sha256Hex(canonical_request));
}

std::string SigningKey(const SigningScope& scope, std::string_view short_date) {
  // The key changes once a day: each thread keeps the last one it derived (four HMACs less per
  // request).
  struct Derived {
    std::string secret, region, service, date, key;
  };
  thread_local Derived last;
  if (last.date == short_date && last.secret == scope.credentials.secret_key &&
      last.region == scope.region && last.service == scope.service) {
    return last.key;
  }
  std::string k = HmacSha256("AWS4" + scope.credentials.secret_key, short_date);
  k = HmacSha256(k, scope.region);
  k = HmacSha256(k, scope.service);
  k = HmacSha256(k, "aws4_request");
  last = Derived{scope.credentials.secret_key, scope.region, scope.service, std::string(short_date),
                 k};
  return k;
}

std::string SignHeaders(SignableRequest& req, const SigningScope& scope, SystemTime now) {
  const std::string amz_date = AmzDate(now);
  const std::string short_date = AmzShortDate(now);
  req.headers.emplace_back("x-amz-date", amz_date);
  if (scope.service == "s3") req.headers.emplace_back("x-amz-content-sha256", req.payload_hash);

  std::string signed_headers;
  const std::string canonical = CanonicalRequest(req, &signed_headers);
  const std::string cred_scope = CredentialScope(scope, short_date);
  const std::string to_sign = StringToSign(amz_date, cred_scope, canonical);
  const std::string key = SigningKey(scope, short_date);
  const std::string mac = HmacSha256(key, to_sign);
  const std::string signature = HexEncode(mac);
  return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                     scope.credentials.access_key, cred_scope, signed_headers, signature);
}

std::string PresignURL(const SignableRequest& req, const SigningScope& scope, SystemTime now,
                       std::chrono::seconds expires, std::string_view scheme) {
  const std::string amz_date = AmzDate(now);
  const std::string short_date = AmzShortDate(now);
  const std::string cred_scope = CredentialScope(scope, short_date);

  SignableRequest signable;
  signable.method = req.method;
  signable.host = req.host;
  signable.path = req.path;
  signable.query = req.query;
  signable.query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  signable.query.emplace_back("X-Amz-Credential", scope.credentials.access_key + "/" + cred_scope);
  signable.query.emplace_back("X-Amz-Date", amz_date);
  signable.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  signable.query.emplace_back("X-Amz-SignedHeaders", "host");
  signable.payload_hash = std::string(kUnsignedPayload);

  const std::string canonical = CanonicalRequest(signable, nullptr);
  const std::string to_sign = StringToSign(amz_date, cred_scope, canonical);
  const std::string mac = HmacSha256(SigningKey(scope, short_date), to_sign);
  const std::string signature = HexEncode(mac);
  return fmt::format("{}://{}{}?{}&X-Amz-Signature={}", scheme, req.host,
                     req.path.empty() ? "/" : req.path, CanonicalQuery(signable.query), signature);
}

}  // namespace md::storage

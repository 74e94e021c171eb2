#include "storage/sigv4.h"

#include <fmt/format.h>

// The low-level SHA-256 state is a plain struct: copying it costs no allocation, unlike an EVP
// context, whose copy duplicates the provider's state on the heap. Signing copies a prepared state
// for every request.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "util/hex.h"
#include "util/strings.h"

namespace md::storage {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// The view points into `d`, so the digest must outlive it; a temporary lasts to the end of the
// full expression, which is enough for the nested calls below.
std::string_view AsText(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

Digest Sha256(std::string_view data) {
  Digest out;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

// HMAC-SHA256 (RFC 2104) under one key, with the key's inner and outer states hashed once: each
// message then costs its own blocks and one more.
class HmacKey {
 public:
  explicit HmacKey(std::string_view key) {
    constexpr std::size_t kBlock = SHA256_CBLOCK;
    std::array<unsigned char, kBlock> block{};
    // A key longer than the 64-byte block is replaced by its digest, and a shorter one is padded
    // by the zeros `block` starts with. A 70-byte key becomes 32 digest bytes and 32 zeros.
    if (key.size() > kBlock) {
      const Digest d = Sha256(key);
      std::memcpy(block.data(), d.data(), d.size());
    } else {
      std::memcpy(block.data(), key.data(), key.size());
    }
    std::array<unsigned char, kBlock> pad;
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad.data(), pad.size());
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad.data(), pad.size());
  }

  Digest Sign(std::string_view data) const {
    Digest inner_hash;
    // Works on a copy of the prepared state, so the same key can sign again.
    SHA256_CTX ctx = inner_;
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(inner_hash.data(), &ctx);
    Digest out;
    ctx = outer_;
    SHA256_Update(&ctx, inner_hash.data(), inner_hash.size());
    SHA256_Final(out.data(), &ctx);
    return out;
  }

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

// Trims the value and collapses runs of spaces into one, as the canonical form asks.
void AppendCanonicalHeaderValue(std::string& out, std::string_view v) {
  // Trimmed, each inner run of spaces and tabs written as one space; the words are copied whole.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  for (bool first = true;; first = false) {
    while (i < v.size() && blank(v[i])) ++i;
    if (i == v.size()) return;
    std::size_t end = i;
    while (end < v.size() && !blank(v[end])) ++end;
    // The space goes in front of later words only, so blanks at the end add nothing: "  a   b "
    // gives "a b".
    if (!first) out += ' ';
    out.append(v.data() + i, end - i);
    i = end;
  }
}

std::string CredentialScope(const SigningScope& scope, std::string_view short_date) {
  return fmt::format("{}/{}/{}/aws4_request", short_date, scope.region, scope.service);
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  if (data.empty()) return std::string(kEmptySha256);
  return HexEncode(AsText(Sha256(data)));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return std::string(AsText(HmacKey(key).Sign(data)));
}

namespace {

// UriEncode onto the end of `out`.
void AppendUriEncoded(std::string& out, std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto kept = [keep_slash](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
  };
  // Kept bytes are copied a run at a time.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && kept(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run]);
    const char escaped[3] = {'%', kDigits[c >> 4], kDigits[c & 0x0f]};
    out.append(escaped, 3);
    i = run + 1;
  }
}

}  // namespace

std::string UriEncode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  AppendUriEncoded(out, text, keep_slash);
  return out;
}

std::string ObjectPath(std::string_view bucket, std::string_view key) {
  std::string path;
  path.reserve(bucket.size() + key.size() + 18);  // room for a few escapes
  path += '/';
  AppendUriEncoded(path, bucket, false);
  if (!key.empty()) {
    path += '/';
    AppendUriEncoded(path, key, true);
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

// Returns a reference to this thread's cache, which a later call for another second overwrites;
// copy the text or finish with it before then.
const DateTexts& DatesOf(SystemTime t) {
  thread_local DateTexts last;
  const std::time_t second = std::chrono::system_clock::to_time_t(t);
  if (second != last.second) {
    std::tm tm{};
    // gmtime_r gives UTC, as the trailing Z states, and fills a local tm, so threads share no
    // buffer.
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

namespace {

// Writes the canonical query (each name and value encoded, pairs sorted) onto `out`.
void AppendCanonicalQuery(std::string& out,
                          const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(encoded.begin(), encoded.end());
  const std::size_t at = out.size();
  for (const auto& [k, v] : encoded) {
    if (out.size() > at) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
}

}  // namespace

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  AppendCanonicalQuery(out, query);
  return out;
}

namespace {

// Header names compared as their lower-case forms.
bool LowerLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = AsciiLower(a[i]);
    const char y = AsciiLower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void AppendLower(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.append(s);
  for (std::size_t i = at; i < out.size(); ++i) out[i] = AsciiLower(out[i]);
}

}  // namespace

namespace {

// The canonical request of `req` with its query already in canonical form, written over `out`;
// returns where its signed-header names lie in it.
std::string_view CanonicalRequestInto(
    std::string& out, std::string_view method, std::string_view host, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& extra_headers, std::string_view query,
    std::string_view payload_hash) {
  // Ordered by lower-case name; repeated headers are joined with ',' in the order given. A request
  // signs a handful, sorted in place (a stable insertion sort) and written straight out.
  struct Header {
    std::string_view name;
    std::string_view value;
  };
  boost::container::small_vector<Header, 8> headers;
  bool has_host = false;
  for (const auto& [name, value] : extra_headers) {
    has_host = has_host || EqualsIgnoreCase(name, "host");
    headers.push_back({name, value});
  }
  if (!has_host) headers.push_back({"host", host});
  for (std::size_t i = 1; i < headers.size(); ++i) {
    for (std::size_t j = i; j > 0 && LowerLess(headers[j].name, headers[j - 1].name); --j) {
      std::swap(headers[j], headers[j - 1]);
    }
  }

  std::size_t size = method.size() + path.size() + query.size() + payload_hash.size() + 8;
  for (const Header& h : headers) size += 2 * h.name.size() + h.value.size() + 2;

  out.clear();
  out.reserve(size);
  out += method;
  out += '\n';
  out += path.empty() ? std::string_view("/") : path;
  out += '\n';
  out += query;
  out += '\n';
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const bool repeated = i > 0 && EqualsIgnoreCase(headers[i].name, headers[i - 1].name);
    if (repeated) {
      out.back() = ',';  // the previous value's line end
    } else {
      AppendLower(out, headers[i].name);
      out += ':';
    }
    AppendCanonicalHeaderValue(out, headers[i].value);
    out += '\n';
  }
  out += '\n';
  const std::size_t names_at = out.size();
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && EqualsIgnoreCase(headers[i].name, headers[i - 1].name)) continue;
    if (out.size() > names_at) out += ';';
    AppendLower(out, headers[i].name);
  }
  const std::size_t names_end = out.size();
  out += '\n';
  out += payload_hash;
  return std::string_view(out).substr(names_at, names_end - names_at);
}

// The string to sign, written over `out`.
void StringToSignInto(std::string& out, std::string_view amz_date, std::string_view scope,
                      std::string_view canonical_request) {
  out.clear();
  out.reserve(kAlgorithm.size() + amz_date.size() + scope.size() + 2 * SHA256_DIGEST_LENGTH + 3);
  out += kAlgorithm;
  out += '\n';
  out += amz_date;
  out += '\n';
  out += scope;
  out += '\n';
  AppendHex(out, AsText(Sha256(canonical_request)));
}

// The texts a signature is made of, kept per thread so that a request's signing reuses their
// memory rather than allocating it anew.
struct Scratch {
  std::string canonical;
  std::string to_sign;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

std::string CanonicalRequest(const SignableRequest& req, std::string* signed_headers) {
  std::string out;
  const std::string_view names =
      CanonicalRequestInto(out, req.method, req.host, req.path, req.headers,
                           CanonicalQuery(req.query), req.payload_hash);
  if (signed_headers) signed_headers->assign(names);
  return out;
}

std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical_request) {
  std::string out;
  StringToSignInto(out, amz_date, scope, canonical_request);
  return out;
}

namespace {

// The signing key and the credential scope change once a day: each thread keeps the last ones it
// derived (four HMACs and a format less per request) with the key's prepared HMAC states.
struct DerivedKey {
  std::string access, secret, region, service, date, key;
  std::string credential_scope;  // "<date>/<region>/<service>/aws4_request"
  // A presigned URL's query up to its date's value: the algorithm and the credential, encoded.
  std::string presign_prefix;
  std::optional<HmacKey> hmac;
};

const DerivedKey& Derive(const SigningScope& scope, std::string_view short_date) {
  thread_local DerivedKey last;
  if (last.hmac && last.date == short_date && last.secret == scope.credentials.secret_key &&
      last.access == scope.credentials.access_key && last.region == scope.region &&
      last.service == scope.service) {
    return last;
  }
  const Digest k_date = HmacKey("AWS4" + scope.credentials.secret_key).Sign(short_date);
  const Digest k_region = HmacKey(AsText(k_date)).Sign(scope.region);
  const Digest k_service = HmacKey(AsText(k_region)).Sign(scope.service);
  const Digest k_signing = HmacKey(AsText(k_service)).Sign("aws4_request");
  last.access = scope.credentials.access_key;
  last.secret = scope.credentials.secret_key;
  last.region = scope.region;
  last.service = scope.service;
  last.date = short_date;
  last.key = AsText(k_signing);
  last.credential_scope = CredentialScope(scope, short_date);
  // The parameters in canonical order: Algorithm, Credential, Date, Expires, SignedHeaders.
  last.presign_prefix = "X-Amz-Algorithm=";
  last.presign_prefix += kAlgorithm;
  last.presign_prefix += "&X-Amz-Credential=";
  AppendUriEncoded(last.presign_prefix, scope.credentials.access_key, false);
  last.presign_prefix += "%2F";
  AppendUriEncoded(last.presign_prefix, last.credential_scope, false);
  last.presign_prefix += "&X-Amz-Date=";
  last.hmac.emplace(last.key);
  return last;
}

}  // namespace

// Returns the 32 raw key bytes, not hex text.
std::string SigningKey(const SigningScope& scope, std::string_view short_date) {
  return Derive(scope, short_date).key;
}

std::string SignHeaders(SignableRequest& req, const SigningScope& scope, SystemTime now) {
  const DateTexts& dates = DatesOf(now);
  req.headers.emplace_back("x-amz-date", dates.long_form);
  if (scope.service == "s3") req.headers.emplace_back("x-amz-content-sha256", req.payload_hash);

  Scratch& scratch = ThreadScratch();
  const std::string_view signed_headers =
      CanonicalRequestInto(scratch.canonical, req.method, req.host, req.path, req.headers,
                           CanonicalQuery(req.query), req.payload_hash);
  const DerivedKey& derived = Derive(scope, dates.short_form);
  const std::string& cred_scope = derived.credential_scope;
  StringToSignInto(scratch.to_sign, dates.long_form, cred_scope, scratch.canonical);
  const Digest mac = derived.hmac->Sign(scratch.to_sign);

  std::string out;
  out.reserve(kAlgorithm.size() + scope.credentials.access_key.size() + cred_scope.size() +
              signed_headers.size() + 2 * mac.size() + 48);
  out += kAlgorithm;
  out += " Credential=";
  out += scope.credentials.access_key;
  out += '/';
  out += cred_scope;
  out += ", SignedHeaders=";
  out += signed_headers;
  out += ", Signature=";
  AppendHex(out, AsText(mac));
  return out;
}

std::string PresignURL(const SignableRequest& req, const SigningScope& scope, SystemTime now,
                       std::chrono::seconds expires, std::string_view scheme) {
  const DateTexts& dates = DatesOf(now);
  const DerivedKey& derived = Derive(scope, dates.short_form);
  const std::string_view path = req.path.empty() ? std::string_view("/") : req.path;
  char expiry[24];
  const auto expiry_end = fmt::format_to_n(expiry, sizeof expiry, "{}", expires.count()).out;
  const std::string_view expiry_text(expiry, static_cast<std::size_t>(expiry_end - expiry));

  // The URL carries the query in canonical form, which the canonical request signs as it lies in
  // the URL. Without parameters of the request's own, the fixed ones are in canonical order as
  // written; with them, all are encoded and sorted.
  std::string out;
  out.reserve(scheme.size() + req.host.size() + path.size() + derived.presign_prefix.size() +
              dates.long_form.size() + expiry_text.size() + 2 * SHA256_DIGEST_LENGTH + 64);
  out += scheme;
  out += "://";
  out += req.host;
  out += path;
  out += '?';
  const std::size_t query_at = out.size();
  if (req.query.empty()) {
    out += derived.presign_prefix;
    out += dates.long_form;
    out += "&X-Amz-Expires=";
    out += expiry_text;
    out += "&X-Amz-SignedHeaders=host";
  } else {
    std::vector<std::pair<std::string, std::string>> params;
    params.reserve(req.query.size() + 5);
    params.insert(params.end(), req.query.begin(), req.query.end());
    params.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
    params.emplace_back("X-Amz-Credential",
                        scope.credentials.access_key + "/" + derived.credential_scope);
    params.emplace_back("X-Amz-Date", dates.long_form);
    params.emplace_back("X-Amz-Expires", std::string(expiry_text));
    params.emplace_back("X-Amz-SignedHeaders", "host");
    AppendCanonicalQuery(out, params);
  }
  const std::string_view query = std::string_view(out).substr(query_at);

  Scratch& scratch = ThreadScratch();
  CanonicalRequestInto(scratch.canonical, req.method, req.host, path, {}, query, kUnsignedPayload);
  StringToSignInto(scratch.to_sign, dates.long_form, derived.credential_scope, scratch.canonical);
  const Digest mac = derived.hmac->Sign(scratch.to_sign);

  out += "&X-Amz-Signature=";
  AppendHex(out, AsText(mac));
  return out;
}

}  // namespace md::storage

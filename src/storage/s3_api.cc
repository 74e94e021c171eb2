#include "storage/s3_api.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>

#include "storage/http_transport.h"
#include "util/byte_range.h"
#include "util/hex.h"
#include "util/serial.h"

namespace md::storage {

namespace asio = boost::asio;

namespace {

// What a request addressed: answers without a body are told apart by it.
enum class Target { kBucket, kObject };

// Works in one pass from left to right, so the result of a replacement is not decoded again:
// "&amp;lt;" becomes "&lt;". Anything beyond the five named entities, numeric references included,
// is copied through unchanged.
std::string XmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.substr(i, entity.size()) == entity) {
        out.push_back(c);
        // The loop's own ++i steps over the last character: for "&lt;" i moves by 3 here and by 1
        // there.
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back('&');
  }
  return out;
}

// A plain text search for the first matching element, not a parse: an opening tag with attributes
// is not found. A missing element and an empty one both give "".
std::string XmlElement(std::string_view xml, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  auto b = xml.find(open);
  if (b == std::string_view::npos) return {};
  b += open.size();
  auto e = xml.find(close, b);
  if (e == std::string_view::npos) return {};
  return XmlUnescape(xml.substr(b, e - b));
}

// The error of an answer whose status is no success: its S3 code and message from the body, or
// for an answer without one (to a HEAD) from its status.
Error ErrorFromAnswer(const HttpResponse& resp, Target target) {
  std::string code;
  std::string message;
  if (!resp.body.empty()) {
    code = XmlElement(resp.body, "Code");
    message = XmlElement(resp.body, "Message");
  }
  if (code.empty()) {
    switch (resp.status) {
      case 404:
        if (target == Target::kBucket) {
          code = "NoSuchBucket";
          message = "The specified bucket does not exist.";
        } else {
          code = "NoSuchKey";
          message = "The specified key does not exist.";
        }
        break;
      case 403:
        code = "AccessDenied";
        message = "Access Denied.";
        break;
      case 409:
        code = "Conflict";
        message = "Bucket not empty.";
        break;
      default:
        code = std::to_string(resp.status);
        break;
    }
  }
  std::string text = message.empty() ? fmt::format("Error response code {}.", code) : message;
  if (code == "NoSuchKey") return Error::Classified(std::move(text), ErrNoSuchKey());
  if (code == "NoSuchBucket") return Error::Classified(std::move(text), ErrNoSuchBucket());
  if (resp.status == 404) return Error::Classified(std::move(text), ErrObjectNotFound());
  return Error(std::move(text));
}

std::string Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Takes the tag, the date and the type out of `resp` (its other fields stay).
domain::ObjectInfo InfoFromAnswer(HttpResponse& resp, std::string key) {
  domain::ObjectInfo info;
  info.Key = std::move(key);
  const std::string& length = resp.content_length;
  std::int64_t size = 0;
  std::from_chars(length.data(), length.data() + length.size(), size);
  info.Size = size;
  info.ETag = Unquote(resp.etag);
  info.ContentType = std::move(resp.content_type);
  info.Meta.ETag = std::move(resp.etag);
  info.Meta.LastModified = std::move(resp.last_modified);
  info.Meta.TotalSize = size;
  info.Meta.Ranges = true;
  return info;
}

// The request headers that pass a read's range and conditions on to the store. If-Modified-Since
// goes only without If-None-Match, which decides alone when present.
std::vector<std::pair<std::string, std::string>> ReadHeaders(const domain::ReadRequest& read) {
  std::vector<std::pair<std::string, std::string>> h;
  if (read.range) h.emplace_back("range", read.range->Header());
  if (!read.if_none_match.empty()) {
    h.emplace_back("if-none-match", read.if_none_match);
  } else if (!read.if_modified_since.empty()) {
    h.emplace_back("if-modified-since", read.if_modified_since);
  }
  return h;
}

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return HexEncode(raw);
}

// Players of one stream ask for the same objects within the same second. Each thread keeps the
// last few requests without a body it signed, and one asked for again by the same client in the
// same second (so with the same date, hence the same signature) is handed out again instead of
// signed anew.
struct RecentRequest {
  std::uint64_t client = 0;  // the S3Api's serial: never the same for two of them
  std::int64_t second = 0;
  std::string bucket;
  std::string key;
  // Shared with the callers, so a request still being sent outlives the reuse of its slot.
  std::shared_ptr<const HttpRequest> request;
};

constexpr std::size_t kRecentRequests = 8;

// Each bucket and key pair maps to one slot, and a newcomer replaces what was there. A collision
// costs only a new signature, because Request compares the full names. The method is not hashed,
// so GET and HEAD of one object compete for the same slot.
RecentRequest& RecentSlot(std::string_view bucket, std::string_view key) {
  thread_local std::array<RecentRequest, kRecentRequests> recent;
  const std::size_t h = std::hash<std::string_view>{}(key) ^ std::hash<std::string_view>{}(bucket);
  return recent[h % kRecentRequests];
}

// The same for presigned URLs: a URL asked for again in the same second, with the same lifetime,
// is the same URL (its date and expiry are those of the second), and its signing is by far the
// largest cost of a redirect.
struct RecentUrl {
  std::uint64_t client = 0;
  std::int64_t second = 0;
  std::int64_t expires = 0;
  std::string bucket;
  std::string key;
  std::string url;
};

RecentUrl& RecentUrlSlot(std::string_view bucket, std::string_view key) {
  thread_local std::array<RecentUrl, kRecentRequests> recent;
  const std::size_t h = std::hash<std::string_view>{}(key) ^ std::hash<std::string_view>{}(bucket);
  return recent[h % kRecentRequests];
}

}  // namespace

const Error& ErrNoSuchKey() {
  static const Error err = Error::Sentinel("NoSuchKey");
  return err;
}

const Error& ErrNoSuchBucket() {
  static const Error err = Error::Sentinel("NoSuchBucket");
  return err;
}

const Error& ErrObjectNotFound() {
  static const Error err = Error::Sentinel("object not found");
  return err;
}

struct S3Api::Impl {
  // Must stay the first member: scope and transport are initialized from it, and members are built
  // in declaration order.
  S3Options options;
  SigningScope scope;
  HttpTransport transport;
  const std::uint64_t serial = NextSerial();

  explicit Impl(S3Options opts)
      : options(std::move(opts)),
        scope{Credentials{options.access_key, options.secret_key}, options.region, "s3"},
        transport(static_cast<const TransportOptions&>(options)) {}

  SystemTime Now() const {
    return options.clock ? options.clock() : std::chrono::system_clock::now();
  }

  // The authorization value is returned apart from the headers, and ToHttp appends it. The pointer
  // must not be null.
  SignableRequest Signed(std::string method, std::string_view bucket, std::string_view key,
                         std::string payload_hash, std::string content_type,
                         std::string* authorization, SystemTime now) const {
    SignableRequest req;
    req.method = std::move(method);
    req.host = options.host;
    req.path = ObjectPath(bucket, key);
    // An empty key addresses the bucket itself. The slash has to be added before signing, since
    // the signature covers the path.
    if (key.empty()) req.path += '/';
    req.payload_hash = std::move(payload_hash);
    req.headers.reserve(4);  // with the date, the payload hash and, later, the authorization
    if (!content_type.empty()) req.headers.emplace_back("content-type", std::move(content_type));
    *authorization = SignHeaders(req, scope, now);
    return req;
  }

  // The path moves over untouched, because the server checks the signature against what was sent.
  // The host is not copied: the transport was given the same options.host that was signed.
  HttpRequest ToHttp(SignableRequest signable, std::string authorization, std::string body) const {
    HttpRequest req;
    req.method = std::move(signable.method);
    req.target = std::move(signable.path);
    req.headers = std::move(signable.headers);
    req.headers.emplace_back("authorization", std::move(authorization));
    req.body = std::move(body);
    return req;
  }

  // `extra` headers go unsigned (a store verifies only the signed ones), so that a request for a
  // range or on a condition is the plain request of its second with them added: it costs no
  // signing of its own, and the plain one is kept for reuse.
  std::shared_ptr<const HttpRequest> Request(
      std::string method, std::string_view bucket, std::string_view key, std::string body = {},
      std::string content_type = {},
      std::vector<std::pair<std::string, std::string>> extra = {}) const {
    const SystemTime now = Now();
    RecentRequest* recent = nullptr;
    std::int64_t second = 0;
    if (body.empty() && content_type.empty()) {
      second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
      recent = &RecentSlot(bucket, key);
      if (recent->client == serial && recent->second == second &&
          recent->request->method == method && recent->bucket == bucket && recent->key == key) {
        return WithHeaders(recent->request, std::move(extra));
      }
    }
    // Over TLS the transport protects the payload; in the clear its hash is signed.
    std::string hash = options.use_ssl ? std::string(kUnsignedPayload) : Sha256Hex(body);
    std::string authorization;
    SignableRequest signable = Signed(std::move(method), bucket, key, std::move(hash),
                                      std::move(content_type), &authorization, now);
    HttpRequest http = ToHttp(std::move(signable), std::move(authorization), std::move(body));
    if (recent == nullptr) {
      for (auto& h : extra) http.headers.push_back(std::move(h));
      return std::make_shared<const HttpRequest>(std::move(http));
    }
    // One kept for reuse goes out again within the second: its head is written out once.
    transport.Prepare(http);
    auto request = std::make_shared<const HttpRequest>(std::move(http));
    recent->client = serial;
    recent->second = second;
    recent->bucket = bucket;
    recent->key = key;
    recent->request = request;
    return WithHeaders(request, std::move(extra));
  }

  // A kept request as it is, or with unsigned headers added.
  std::shared_ptr<const HttpRequest> WithHeaders(
      const std::shared_ptr<const HttpRequest>& request,
      std::vector<std::pair<std::string, std::string>> extra) const {
    if (extra.empty()) return request;
    return std::make_shared<const HttpRequest>(transport.Extend(*request, std::move(extra)));
  }
};

S3Api::S3Api(S3Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete, as the unique_ptr needs to destroy it.
S3Api::~S3Api() = default;

const std::string& S3Api::Host() const {
  return impl_->options.host;
}
bool S3Api::UseSSL() const {
  return impl_->options.use_ssl;
}

asio::awaitable<Result<bool>> S3Api::BucketExists(std::string bucket,
                                                  std::optional<SteadyTime> deadline) {
  const auto req = impl_->Request("HEAD", bucket, "");
  auto out = co_await impl_->transport.Exchange(*req, deadline);
  if (!out.ok()) co_return out.error();
  if (out->response.status / 100 == 2) co_return true;
  Error err = ErrorFromAnswer(out->response, Target::kBucket);
  if (err.Is(ErrNoSuchBucket())) co_return false;
  co_return err;
}

asio::awaitable<Result<domain::StoredObject>> S3Api::GetObject(std::string bucket, std::string key,
                                                               std::optional<SteadyTime> deadline) {
  const auto req = impl_->Request("GET", bucket, key);
  const SteadyTime whole_by = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  impl_->options.whole_body_timeout);
  const bool ours = !deadline || *deadline > whole_by;
  if (ours) deadline = whole_by;
  auto out = co_await impl_->transport.Exchange(*req, deadline);
  if (!out.ok()) {
    if (!ours || std::chrono::steady_clock::now() < whole_by) co_return out.error();
    std::string text =
        fmt::format("{}: the whole-body read took longer than {:g}s", out.error().Text(),
                    std::chrono::duration<double>(impl_->options.whole_body_timeout).count());
    if (out.error().Is(ErrOverBudget())) {
      co_return Error::Classified(std::move(text), ErrOverBudget());
    }
    co_return Error(std::move(text));
  }
  HttpAnswer& answer = *out;
  if (answer.response.status / 100 != 2) {
    co_return ErrorFromAnswer(answer.response, Target::kObject);
  }
  domain::StoredObject obj;
  obj.Info = InfoFromAnswer(answer.response, std::move(key));
  obj.Content = std::move(answer.response.body);
  obj.Info.Size = static_cast<std::int64_t>(obj.Content.size());
  obj.Hold = std::move(answer.hold);
  co_return obj;
}

asio::awaitable<Result<ObjectStream>> S3Api::GetObjectStream(std::string bucket, std::string key,
                                                             std::size_t piece_size,
                                                             std::optional<SteadyTime> deadline,
                                                             domain::ReadRequest read) {
  const auto req = impl_->Request("GET", bucket, key, {}, {}, ReadHeaders(read));
  auto out = co_await impl_->transport.Open(*req, piece_size, deadline);
  if (!out.ok()) co_return out.error();
  std::unique_ptr<HttpBodyReader>& reader = *out;
  HttpBodyReader& body = *reader;
  const int status = body.Head().status;
  if (status == 304) {
    // The condition held: no body follows, and the connection is free again.
    ObjectStream obj;
    obj.Info = InfoFromAnswer(body.Head(), std::move(key));
    obj.Info.Size = 0;
    obj.Info.Meta.TotalSize = -1;
    obj.Info.Meta.Outcome = domain::ReadOutcome::kNotModified;
    // A 304 must name the object's tag. A store that leaves it out (Ceph's gateway does) has
    // matched the one tag it was given, which is therefore the object's; for a date it is asked.
    const std::string& asked = read.if_none_match;
    if (obj.Info.Meta.ETag.empty() && asked.size() >= 2 && asked.front() == '"' &&
        asked.back() == '"' && asked.find(',') == std::string::npos) {
      obj.Info.Meta.ETag = asked;
    }
    if (obj.Info.Meta.ETag.empty()) {
      auto stat = co_await StatObject(bucket, obj.Info.Key, deadline);
      if (!stat.ok()) co_return stat.error();
      obj.Info.Meta.ETag = stat.value().Meta.ETag;
      obj.Info.Meta.LastModified = stat.value().Meta.LastModified;
    }
    co_return std::move(obj);
  }
  if (status / 100 != 2) {
    // An error answer is a short XML document: read it whole, up to a sane size.
    constexpr std::size_t kErrorBodyLimit = 64 * 1024;
    HttpResponse answer = body.Head();
    for (;;) {
      auto piece = co_await body.Read();
      if (!piece.ok() || piece->empty()) break;
      answer.body.append(*piece);
      if (answer.body.size() > kErrorBodyLimit) break;
    }
    if (status == 416 && read.range) {
      // The range selects no byte of the object: its length comes with the answer, or from a HEAD
      // when the store leaves it out.
      ObjectStream obj;
      obj.Info.Key = key;
      obj.Info.Meta.Ranges = true;
      obj.Info.Meta.Outcome = domain::ReadOutcome::kUnsatisfiable;
      obj.Info.Size = 0;
      if (auto cr = ParseContentRange(answer.content_range); cr && cr->size) {
        obj.Info.Meta.TotalSize = static_cast<std::int64_t>(*cr->size);
      } else {
        auto stat = co_await StatObject(bucket, key, deadline);
        if (!stat.ok()) co_return stat.error();
        obj.Info.Meta.TotalSize = stat.value().Size;
      }
      co_return std::move(obj);
    }
    co_return ErrorFromAnswer(answer, Target::kObject);
  }
  ObjectStream obj;
  obj.Info = InfoFromAnswer(body.Head(), std::move(key));
  const auto length = body.ContentLength();
  obj.Info.Size = length ? static_cast<std::int64_t>(*length) : -1;
  obj.Info.Meta.TotalSize = obj.Info.Size;
  if (status == 206) {
    // The store sends the bytes of the range; a Content-Range that does not match the body's
    // length would make the answer's framing lie.
    auto cr = ParseContentRange(body.Head().content_range);
    if (!cr || !cr->span || (length && *length != cr->span->Length())) {
      co_return Error("store answered a range with Content-Range \"" + body.Head().content_range +
                      "\"");
    }
    // Some stores answer a suffix or an open range with other bytes than it names: asked again
    // for the very bytes, by their positions, they answer right.
    if (read.range && cr->size && read.range->kind != ByteRange::Kind::kFromTo) {
      const auto want = Resolve(*read.range, *cr->size);
      if (want && *want != *cr->span) {
        reader.reset();
        domain::ReadRequest exact = std::move(read);
        exact.range = ByteRange{ByteRange::Kind::kFromTo, want->first, want->last};
        co_return co_await GetObjectStream(std::move(bucket), std::move(obj.Info.Key), piece_size,
                                           deadline, std::move(exact));
      }
    }
    obj.Info.Meta.Outcome = domain::ReadOutcome::kPartial;
    obj.Info.Meta.Span = *cr->span;
    obj.Info.Meta.TotalSize = cr->size ? static_cast<std::int64_t>(*cr->size) : -1;
    obj.Info.Size = static_cast<std::int64_t>(cr->span->Length());
  }
  obj.Body = std::move(reader);
  co_return std::move(obj);
}

asio::awaitable<Result<domain::ObjectInfo>> S3Api::StatObject(std::string bucket, std::string key,
                                                              std::optional<SteadyTime> deadline) {
  const auto req = impl_->Request("HEAD", bucket, key);
  auto out = co_await impl_->transport.Exchange(*req, deadline);
  if (!out.ok()) co_return out.error();
  if (out->response.status / 100 != 2) co_return ErrorFromAnswer(out->response, Target::kObject);
  co_return InfoFromAnswer(out->response, std::move(key));
}

asio::awaitable<Status> S3Api::PutObject(std::string bucket, std::string key, std::string content,
                                         std::string content_type,
                                         std::optional<SteadyTime> deadline) {
  const auto req = impl_->Request("PUT", bucket, key, std::move(content), std::move(content_type));
  auto out = co_await impl_->transport.Exchange(*req, deadline);
  if (!out.ok()) co_return out.error();
  if (out->response.status / 100 != 2) co_return ErrorFromAnswer(out->response, Target::kObject);
  co_return Ok();
}

Result<std::string> S3Api::PresignGetObject(const std::string& bucket, const std::string& key,
                                            std::chrono::seconds expires) const {
  if (bucket.empty()) return Error("Bucket name cannot be empty.");
  if (key.empty()) return Error("Object name cannot be empty.");
  if (expires.count() < 1 || expires.count() > 604800) {
    return Error("Expires must be between 1 second and 7 days.");
  }
  const SystemTime now = impl_->Now();
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  RecentUrl& recent = RecentUrlSlot(bucket, key);
  if (recent.client == impl_->serial && recent.second == second &&
      recent.expires == expires.count() && recent.bucket == bucket && recent.key == key) {
    return recent.url;
  }
  SignableRequest req;
  req.method = "GET";
  req.host = impl_->options.host;
  req.path = ObjectPath(bucket, key);
  std::string url =
      PresignURL(req, impl_->scope, now, expires, impl_->options.use_ssl ? "https" : "http");
  recent.client = impl_->serial;
  recent.second = second;
  recent.expires = expires.count();
  recent.bucket = bucket;
  recent.key = key;
  recent.url = url;
  return url;
}

asio::awaitable<Status> S3Api::Probe(std::chrono::milliseconds timeout) {
  // A bucket that does not exist: any S3 answer about it proves the endpoint is serving.
  const auto req = impl_->Request("HEAD", "probe-health-" + RandomHex(12), "");
  auto out = co_await impl_->transport.Exchange(*req, std::chrono::steady_clock::now() + timeout);
  if (!out.ok()) {
    co_return out.error().Text().empty() ? Error("no answer") : Error(out.error().Text());
  }
  const int status = out->response.status;
  if (status / 100 == 2 || status == 403 || status == 404) co_return Ok();
  co_return Error(fmt::format("the endpoint answered HTTP {}", status));
}

// Bypasses the request cache and reads the clock on each call. The caller supplies the payload
// hash, and the authorization pointer must not be null.
SignableRequest S3Api::SignedRequest(std::string method, std::string_view bucket,
                                     std::string_view key, std::string payload_hash,
                                     std::string content_type, std::string* authorization) const {
  return impl_->Signed(std::move(method), bucket, key, std::move(payload_hash),
                       std::move(content_type), authorization, impl_->Now());
}

void S3Api::CloseIdleConnections() {
  impl_->transport.CloseIdle();
}

std::size_t S3Api::IdleConnections() const {
  return impl_->transport.IdleCount();
}

std::uint64_t S3Api::ConnectionsOpened() const {
  return impl_->transport.OpenedCount();
}

}  // namespace md::storage

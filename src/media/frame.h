#pragma once
// The common frame of the media operations: the handler's collaborators and the plain steps every
// operation is built from (request values, the closing step, the per-minute limit, the cached
// access check, the record's file document and the file fetch), each returning a Result; answers
// are written by the one adapter (answer.h). Frame is read-only after construction and is shared
// by all request coroutines; the per-request values live in RequestInfo, owned by the request's
// coroutine.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "domain/cache.h"
#include "domain/interfaces.h"
#include "domain/models.h"
#include "http/exchange.h"
#include "logging/logger.h"
#include "media/download_counter.h"
#include "media/outcome.h"
#include "media/paced_writer.h"
#include "obs/metrics.h"
#include "util/context.h"
#include "util/result.h"
#include "util/serial.h"
#include "util/uuid.h"

namespace md::media {

template <class T>
using Task = http::Task<T>;

// Cache lifetimes of the access answers.
inline constexpr std::chrono::seconds kAccessLifetime{60};
inline constexpr std::chrono::seconds kCloudFlagLifetime{180};

// What the first steps learn about one request, and its failure for the closing step.
struct RequestInfo {
  logging::LoggerPtr log;  // "Controller.<operation>"
  std::chrono::steady_clock::time_point start;
  std::string lang;  // "Accept-Language" as received: the error service's language
  bool english = false;
  std::string client_ip;
  Context ctx;
  Uuid user_id;   // all zero for an anonymous caller
  NullUuid user;  // the same, marked valid only when the access middleware resolved a user
  // What the client asked of a body read from a store: its range, its conditions, a HEAD (see
  // ReadFor), and its If-Range, checked once the store has named the object's validators.
  domain::ReadRequest read;
  std::string if_range;
  // The failure the request was answered with (after the closing step is armed it becomes the
  // warning line's error).
  std::optional<std::string> last_error;

  std::string_view Text(std::string_view ru, std::string_view en) const {
    return english ? en : ru;
  }
  void Fail(std::string err) { last_error = std::move(err); }
  void FailIfUnset(std::string_view err) {
    if (!last_error) last_error = std::string(err);
  }
};

// The read a request asks for: one byte range of "Range" (several, or a malformed header, ask
// for the whole body), "If-None-Match" (weak tags as strong: the comparison is weak), and
// "If-Modified-Since", which counts only without If-None-Match; a HEAD reads no body.
domain::ReadRequest ReadFor(const http::Request& req);

// The Cache-Control of each kind of answer. The others are fixed: the AES key "private,
// no-store", the redirect of a segment "no-store", error answers "no-store" (http::Exchange),
// subtitle and summary downloads "private, no-cache" (each is audited), images "max-age=3600,
// immutable".
struct CachePolicy {
  std::string segments = "public, max-age=31536000, immutable";  // not access-checked, immutable
  std::string master_playlist = "private, max-age=10";  // changes when the 1080p rendition is done
  std::string playlists = "private, max-age=3600";      // the variant playlists
  std::string record_files = "private, max-age=3600";   // files of the /v1 route
};
inline constexpr std::string_view kKeyCacheControl = "private, no-store";
inline constexpr std::string_view kRedirectCacheControl = "no-store";
inline constexpr std::string_view kDownloadCacheControl = "private, no-cache";

// The request language: the value and whether it selects English (exactly "en-EN").
std::string RequestLanguage(const http::Request& req);
// The client address: first element of "X-Forwarded-For" (trimmed), else "X-Real-Ip", else the
// remote host; the headers only when the peer is trusted to set them (forwarded_trusted).
std::string ClientAddress(const http::Request& req);

// The record's file row with its decoded document (the file-document step).
struct RecordFileInfo {
  domain::RecordFile row;
  std::shared_ptr<const domain::RecordFileData> data;  // never null
};

// Where a file is fetched from (the fetch step).
struct FetchSpec {
  std::string key;
  std::string store_id;
  bool is_on_cloud = false;
  bool use_local_copy = false;
  std::string cache_name;  // local copy name of a cloud file; "" = the key
  // Read from the local store while it is sent (the answer passes the bytes on): the body is not
  // held whole. Files of the cloud instance arrive whole either way.
  bool stream = false;
};

// How segments reach players: streamed through the service, or a redirect to a presigned store URL.
enum class DeliveryMode { kProxy, kRedirect };

// The handler's collaborators, read-only after start.
struct FrameDeps {
  logging::LoggerPtr logger;  // the handler's own logger: warning lines of failed requests
  std::shared_ptr<const api::ErrorService> errors;
  std::shared_ptr<domain::File> file;
  std::shared_ptr<domain::Data> data;
  std::shared_ptr<domain::ApiAdapter> api;
  std::shared_ptr<domain::Cache> cache;
  std::shared_ptr<domain::Audit> audit;
  std::shared_ptr<domain::MediaGateService> media_gate;  // null while the cloud client is off
  std::shared_ptr<domain::UserService> users;
  std::shared_ptr<domain::CgfsToolService> cfgs_tool;
  std::shared_ptr<UsersDownloadsPerMinute> downloads;
  double download_limit_rate = 0;     // MiB/s, checked by ValidateDownloadLimitRate
  bool download_cloud_files = false;  // fetch records that live on the cloud from the cloud
  DeliveryMode delivery_mode = DeliveryMode::kRedirect;
  std::string audit_video_link;  // the base of the record link in audit payloads
  WaitFn pacing_wait;            // empty = steady_timer
  CachePolicy cache_policy;
  std::shared_ptr<obs::RequestTimeHistogram> request_time;  // null: durations are not recorded
};

class Frame;

// The closing step: runs on every way out once armed: the request time under the metric label, then
// the warning line when the request failed (unless the operation writes none). The label and the
// request value are views: of constants, or of the request's parameters, which outlive it.
class ClosingStep {
 public:
  ClosingStep(const Frame& frame, const RequestInfo& rq, std::string_view label,
              std::string_view request_value, bool warning_line);
  ~ClosingStep();
  ClosingStep(const ClosingStep&) = delete;
  ClosingStep& operator=(const ClosingStep&) = delete;

 private:
  const Frame& frame_;
  const RequestInfo& rq_;
  std::string_view label_;
  std::string_view request_value_;
  bool warning_line_;
};

class Frame {
 public:
  explicit Frame(FrameDeps deps) : deps_(std::move(deps)) {}
  const FrameDeps& Deps() const { return deps_; }

  // The first steps: logger "Controller.<operation>", start time, language, client address,
  // context, user identity.
  RequestInfo Begin(const http::Exchange& ex, std::string_view operation) const;
  // The same request under another operation's name (its logger), timed from now.
  void Rename(RequestInfo& rq, std::string_view operation) const;

  // Arms the closing step.
  [[nodiscard]] ClosingStep Close(const RequestInfo& rq, std::string_view label,
                                  std::string_view request_value, bool warning_line = true) const {
    return ClosingStep(*this, rq, label, request_value, warning_line);
  }
  // The warning line of a failed request; nothing when `err` is empty.
  void makeLoggerMsg(std::chrono::steady_clock::time_point start,
                     const std::optional<std::string>& err, std::string_view method,
                     std::string_view request, std::string_view response) const;

  // The steps every operation is built from. Each failure is an Error::Http naming the status
  // to answer (RefusalOf in outcome.h) with the request's failure as its text.
  //
  // The per-minute limit: counts the client; over the limit 429 (the refusal logged first when
  // `log_refusal`).
  Status Limit(const RequestInfo& rq, bool log_refusal = false) const;

  // The access check for a record (suffix "record") or a channel ("channel"): the is-on-cloud flag
  // of a granted caller. Grants are cached and renewed; failures (the peer's status mapped) and
  // refusals (403) are not cached. The cache keys hold `key_text` (the ID as the path gave it) or,
  // when empty, the canonical text of `object_id`.
  enum class AccessKind { kRecord, kChannel };
  Task<Result<bool>> CheckAccess(const RequestInfo& rq, const Uuid& object_id,
                                 AccessKind kind = AccessKind::kRecord,
                                 std::string_view key_text = {}) const;

  // The file-document step, in two plain halves so that it costs no coroutine of its own: the
  // video API's call for the record's file row, awaited by the operation
  // (`Frame::RecordFileData(co_await frame.AskRecordFile(rq, id))`)...
  Task<Result<domain::RecordFile>> AskRecordFile(const RequestInfo& rq,
                                                 const Uuid& record_id) const {
    return deps_.api->GetRecordFileDataByRecordID(rq.ctx, record_id);
  }
  // ...and its answer: the row with its decoded document; a failed call is 500.
  static Result<RecordFileInfo> RecordFileData(Result<domain::RecordFile> row);

  // The fetch: from the cloud instance when the record lives there and cloud files are enabled,
  // else from the local store. A streamed fetch passes the request's read on (RequestInfo::read),
  // and asks again for the whole object when the range was given but If-Range no longer holds.
  Task<Result<domain::FileStream>> Fetch(const RequestInfo& rq, FetchSpec spec) const;

  // The payload of an audit message about a record, its link under the configured video link.
  std::string AuditRecordPayload(std::string_view record_id) const;

 private:
  // "Controller.<operation>", made once per operation and serving thread: a handful of names,
  // asked on every request, so each thread keeps its own instead of sharing one under a lock.
  logging::LoggerPtr OperationLogger(std::string_view operation) const;

  FrameDeps deps_;
  // Tells this frame's loggers (and its copies') from another frame's in a thread's keeping.
  std::uint64_t serial_ = NextSerial();
};

}  // namespace md::media

#include "media/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "domain/audit_interactor.h"
#include "obs/metrics.h"
#include "util/serial.h"
#include "util/strings.h"
#include "util/validators.h"

namespace md::media {

namespace {

// The host of "ip:port", "[v6]:port", or of an address without port.
std::string_view HostOf(std::string_view addr) {
  // "[a::b]:80" gives "a::b"; without a closing bracket the text is returned whole. The result is
  // a view into `addr`, so callers copy it if they keep it.
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  // Exactly one colon means host and port, so "h:80" gives "h". Two or more mean a bare IPv6
  // address, which must not be cut at its first colon.
  const auto colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    return addr.substr(0, colon);
  }
  return addr;
}

// Truncates to whole milliseconds, so 1.9 ms counts as 1. The steady clock keeps wall clock
// adjustments out of the result.
std::int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

std::string RequestLanguage(const http::Request& req) {
  return std::string(req.headers.Get("Accept-Language"));
}

// The result is the key that Limit counts by, so clients that resolve to the same text share one
// allowance. With "a, b" in X-Forwarded-For the key is "a"; without a comma, find gives npos and
// the whole value is taken.
std::string ClientAddress(const http::Request& req) {
  if (req.forwarded_trusted) {
    if (const auto xff = req.headers.Get("X-Forwarded-For"); !xff.empty()) {
      return std::string(TrimBlanks(xff.substr(0, xff.find(','))));
    }
    if (const auto real_ip = req.headers.Get("X-Real-Ip"); !real_ip.empty()) {
      return std::string(real_ip);
    }
  }
  return std::string(HostOf(req.remote_addr));
}

domain::ReadRequest ReadFor(const http::Request& req) {
  domain::ReadRequest read;
  read.head = req.method == "HEAD";
  const auto& h = req.headers;
  if (const auto range = h.Get("Range"); !range.empty()) {
    const RangeRequest parsed = ParseRange(range);
    if (parsed.kind == RangeRequest::Kind::kOne) read.range = parsed.range;
  }
  if (const auto inm = h.Get("If-None-Match"); !inm.empty()) {
    // The store compares as it likes; the weak comparison If-None-Match asks for is a strong one
    // of the tags without their "W/" (a gzip-coded answer carries the store's tag as weak).
    std::string_view rest = inm;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.starts_with("W/")) item.remove_prefix(2);
      if (item.empty()) continue;
      if (!read.if_none_match.empty()) read.if_none_match += ", ";
      read.if_none_match += item;
    }
  } else {
    read.if_modified_since = std::string(h.Get("If-Modified-Since"));
  }
  return read;
}

// ---- closing step ---------------------------------------------------------------------------

ClosingStep::ClosingStep(const Frame& frame, const RequestInfo& rq, std::string_view label,
                         std::string_view request_value, bool warning_line)
    : frame_(frame),
      rq_(rq),
      label_(label),
      request_value_(request_value),
      warning_line_(warning_line) {}

// rq_ is a reference, so a failure recorded after arming is still seen here. The RequestInfo must
// therefore outlive this object: declare it first in the operation's coroutine.
ClosingStep::~ClosingStep() {
  try {
    if (const auto& histogram = frame_.Deps().request_time) {
      histogram->Observe(label_, static_cast<double>(ElapsedMs(rq_.start)));
    }
    if (warning_line_) {
      // The "{}" is an argument, not a format string, so the line literally shows response='{}'.
      frame_.makeLoggerMsg(rq_.start, rq_.last_error, label_, request_value_, "{}");
    }
  } catch (...) {  // a destructor must not throw; the answer is already given
  }
}

void Frame::makeLoggerMsg(std::chrono::steady_clock::time_point start,
                          const std::optional<std::string>& err, std::string_view method,
                          std::string_view request, std::string_view response) const {
  if (!err) return;
  deps_.logger->Warn(
      fmt::format("Method '{}' error,err='{}', request='{}', response='{}', time='{}' ms", method,
                  *err, request, response, ElapsedMs(start)));
}

// ---- request values ------------------------------------------------------------------------

logging::LoggerPtr Frame::OperationLogger(std::string_view operation) const {
  struct Made {
    std::uint64_t frame;
    std::string operation;
    logging::LoggerPtr logger;
  };
  // A service has a few frames of a few operations each; the bound only keeps frames made and
  // dropped over a long time (as tests do) from piling up.
  constexpr std::size_t kKept = 64;
  // The list is shared by all frames used on this thread, hence the comparison of serial_ as well
  // as the name. Nothing here suspends, so a coroutine cannot change threads between the lookup
  // and the insertion.
  thread_local std::vector<Made> made;
  for (const auto& m : made) {
    if (m.frame == serial_ && m.operation == operation) return m.logger;
  }
  auto logger = deps_.logger->Named(fmt::format("Controller.{}", operation));
  // New entries go to the back, so the front one is the oldest; the 65th logger pushes it out, and
  // it is made again if asked for later.
  if (made.size() == kKept) made.erase(made.begin());
  made.push_back(Made{serial_, std::string(operation), logger});
  return logger;
}

RequestInfo Frame::Begin(const http::Exchange& ex, std::string_view operation) const {
  RequestInfo rq;
  rq.log = OperationLogger(operation);
  rq.start = std::chrono::steady_clock::now();
  rq.lang = RequestLanguage(ex.Req());
  rq.english = api::IsEnglish(rq.lang);
  rq.client_ip = ClientAddress(ex.Req());
  rq.ctx = ex.Ctx();
  rq.user = ex.caller().user;
  // The UUID part counts whether or not it is marked valid: anonymous is the all-zero user.
  rq.user_id = rq.user.uuid;
  rq.read = ReadFor(ex.Req());
  if (rq.read.range) rq.if_range = std::string(ex.Req().headers.Get("If-Range"));
  return rq;
}

void Frame::Rename(RequestInfo& rq, std::string_view operation) const {
  rq.log = OperationLogger(operation);
  rq.start = std::chrono::steady_clock::now();
}

// ---- limit, access check, file document and fetch -----------------------------------------------

Status Frame::Limit(const RequestInfo& rq, bool log_refusal) const {
  auto counted = deps_.downloads->countPerMinute(rq.client_ip);
  if (counted) return Ok();
  if (log_refusal)
    rq.log->Error(fmt::format("countPerMinute with err: {}", counted.error().Text()));
  return Error::Http(429, counted.error().Text());
}

namespace {
Task<Result<domain::RecordAccess>> AskAccess(domain::Data& data, const RequestInfo& rq,
                                             const Uuid& id, Frame::AccessKind kind) {
  if (kind == Frame::AccessKind::kChannel) {
    co_return co_await data.HasAccessToChannel(rq.ctx, rq.user_id, id);
  }
  co_return co_await data.HasAccessToRecord(rq.ctx, rq.user_id, id);
}
}  // namespace

Task<Result<bool>> Frame::CheckAccess(const RequestInfo& rq, const Uuid& object_id, AccessKind kind,
                                      std::string_view key_text) const {
  const std::string_view suffix = kind == AccessKind::kRecord ? "record" : "channel";
  domain::CacheKey key_cloud;
  if (key_text.empty()) {
    key_cloud.Add(object_id);
  } else {
    key_cloud.Add(key_text);
  }
  key_cloud.Add(suffix);
  const std::string_view id = key_cloud.View().substr(0, key_cloud.View().size() - suffix.size());
  domain::CacheKey key_access;
  key_access.Add(rq.user_id).Add(key_cloud.View());

  // Only grants are cached; every granted request renews both entries.
  const auto granted =
      deps_.cache->GetAndRenewAs<bool>(key_access, kAccessLifetime, domain::CacheFamily::kAccess);
  if (granted && *granted) {
    if (auto on_cloud = deps_.cache->GetAndRenewAs<bool>(key_cloud, kCloudFlagLifetime,
                                                         domain::CacheFamily::kCloudFlag)) {
      co_return *on_cloud;  // both renewed as they were read
    }
  }
  auto answer = co_await AskAccess(*deps_.data, rq, object_id, kind);
  if (!answer) {
    co_return Error::Http(api::GRPCToHTTPErrorCode(answer.error()), answer.error().Text());
  }
  if (!answer->granted) co_return Error::Http(403, fmt::format("no access to {} {}", suffix, id));
  const bool on_cloud = answer->on_cloud;
  deps_.cache->Set(key_access, true, kAccessLifetime);
  deps_.cache->Set(key_cloud, on_cloud, kCloudFlagLifetime);
  co_return on_cloud;
}

Result<RecordFileInfo> Frame::RecordFileData(Result<domain::RecordFile> row) {
  if (!row) return Error::Http(500, row.error().Text());
  RecordFileInfo info;
  info.data = row->SharedFileData();
  info.row = std::move(row).value();
  return info;
}

namespace {

// Stores compare If-None-Match as one tag: a list, or "*", is compared against the validators of a
// HEAD of the object before the GET.
bool NeedsProbe(const domain::ReadRequest& read) {
  return !read.head &&
         (read.if_none_match == "*" || read.if_none_match.find(',') != std::string::npos);
}

// A streamed fetch with a condition the store cannot take as it is: a list of tags (or "*"),
// compared here against the validators of a HEAD of the object, the GET then going without the
// condition; and an If-Range, checked once the store has named the object's validators.
Task<Result<domain::FileStream>> FetchConditional(domain::File& files, const RequestInfo& rq,
                                                  FetchSpec spec) {
  domain::ReadRequest read = rq.read;
  if (NeedsProbe(read)) {
    domain::ReadRequest probe = read;
    probe.head = true;
    probe.range.reset();
    auto info = co_await files.OpenFile(rq.ctx, spec.key, "", spec.store_id, probe);
    if (!info || info->Meta.Outcome == domain::ReadOutcome::kNotModified) co_return info;
    read.if_none_match.clear();
  }
  if (rq.if_range.empty()) {  // nothing to ask again: the key goes to the store as it is
    co_return co_await files.OpenFile(rq.ctx, std::move(spec.key), "", std::move(spec.store_id),
                                      std::move(read));
  }
  auto file = co_await files.OpenFile(rq.ctx, spec.key, "", spec.store_id, read);
  // Stores ignore If-Range: a range of an object that changed since the client's copy would
  // splice two versions, so the whole object is sent instead.
  const bool ranged = file && (file->Meta.Outcome == domain::ReadOutcome::kPartial ||
                               file->Meta.Outcome == domain::ReadOutcome::kUnsatisfiable);
  if (ranged && (file->Meta.Outcome == domain::ReadOutcome::kUnsatisfiable ||
                 !IfRangeHolds(rq.if_range, file->Meta.ETag, file->Meta.LastModified))) {
    file->Body.reset();
    domain::ReadRequest whole = std::move(read);
    whole.range.reset();
    co_return co_await files.OpenFile(rq.ctx, std::move(spec.key), "", std::move(spec.store_id),
                                      std::move(whole));
  }
  co_return file;
}

}  // namespace

// Not a coroutine: a fetch the store answers as asked is the store's own call, which takes its
// arguments over.
Task<Result<domain::FileStream>> Frame::Fetch(const RequestInfo& rq, FetchSpec spec) const {
  domain::File& files = *deps_.file;
  if (spec.is_on_cloud && deps_.download_cloud_files) {
    std::string cache_name = spec.cache_name.empty() ? spec.key : std::move(spec.cache_name);
    return files.GetCloudFile(rq.ctx, std::move(spec.key), std::move(cache_name),
                              std::move(spec.store_id), spec.use_local_copy);
  }
  if (!spec.stream) return files.GetFile(rq.ctx, std::move(spec.key), "", std::move(spec.store_id));
  if (NeedsProbe(rq.read) || !rq.if_range.empty())
    return FetchConditional(files, rq, std::move(spec));
  return files.OpenFile(rq.ctx, std::move(spec.key), "", std::move(spec.store_id), rq.read);
}

std::string Frame::AuditRecordPayload(std::string_view record_id) const {
  return domain::RecordPayload(deps_.audit_video_link, record_id);
}

}  // namespace md::media

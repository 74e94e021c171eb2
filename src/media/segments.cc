// Transport-stream segments: streamed by the service or redirected to a presigned store URL.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "domain/models.h"
#include "media/handler.h"
#include "media/operations.h"
#include "util/paths.h"

namespace md::media {

namespace {

// Whether the record lives on the cloud instance, when the cache knows: the entry is renewed on
// every request so that continuous playback asks the video API at most once per lifetime of
// silence. A plain function: a known record waits for nothing.
std::optional<bool> CachedOnCloud(const Frame& frame, const domain::CacheKey& key) {
  return frame.Deps().cache->GetAndRenewAs<bool>(key, kCloudFlagLifetime,
                                                 domain::CacheFamily::kCloudFlag);
}

// The same asked of the video API as the all-zero user (a refusal there means "not on the
// cloud"), and kept.
Task<Result<bool>> AskOnCloud(const Frame& frame, const RequestInfo& rq,
                              const domain::CacheKey& key, const Uuid& record_id) {
  const auto& deps = frame.Deps();
  bool on_cloud = false;
  auto answer = co_await deps.data->HasAccessToRecord(rq.ctx, Uuid{}, record_id);
  if (answer) {
    on_cloud = answer->on_cloud;
  } else if (const int code = api::GRPCToHTTPErrorCode(answer.error()); code != 403) {
    co_return Error::Http(code, answer.error().Text());
  }
  deps.cache->Set(key, on_cloud, kCloudFlagLifetime);
  co_return on_cloud;
}

}  // namespace

Parsed<SegmentRequest> ParseSegmentRequest(const http::Exchange& ex, const RequestInfo& rq) {
  SegmentRequest req;
  req.resolution = ex.Param("resolution");
  if (!domain::IsQualityResolution(req.resolution)) {
    return Refusal::Text(404, "Не верное качество записи", "Invalid resolution");
  }
  req.record_text = ex.Param("record_id");
  if (req.record_text.empty()) {
    rq.log->Error("error get record_id query param from request");
    return Refusal::Text(404, "получение record_id из запроса",
                         "get record_id query param from request");
  }
  req.file = ex.Param("ts_file");
  if (req.file.empty()) {
    rq.log->Error("error get empty ts_file query param from request");
    return Refusal::Text(400, "получение file_path из запроса",
                         "get file_path query param from request");
  }
  if (!req.file.ends_with(".ts")) return Refusal::Text(403, "Запрещено", "Forbidden");
  auto record_id = Uuid::Parse(req.record_text);
  if (!record_id) {
    rq.log->Error(fmt::format("Parse recordID with err: {}", record_id.error().Text()));
    return Refusal::Validation("RecordID parsing", record_id.error().Text());
  }
  req.record_id = *record_id;
  return req;
}

Task<Outcome> GetSegment(const Frame& frame, RequestInfo& rq, const SegmentRequest& req) {
  const auto& deps = frame.Deps();
  if (auto limit = frame.Limit(rq, true); !limit) co_return RefusalOf(limit.error());
  domain::CacheKey cloud_key;
  cloud_key.Add(req.record_id).Add("record");
  std::optional<bool> on_cloud = CachedOnCloud(frame, cloud_key);
  if (!on_cloud) {
    auto asked = co_await AskOnCloud(frame, rq, cloud_key, req.record_id);
    if (!asked) co_return RefusalOf(asked.error());
    on_cloud = *asked;
  }
  auto file = Frame::RecordFileData(co_await frame.AskRecordFile(rq, req.record_id));
  if (!file) co_return RefusalOf(file.error());
  const auto& data = *file->data;

  if (deps.delivery_mode == DeliveryMode::kProxy) {
    FetchSpec spec;
    spec.key = PathJoin({data.Path, req.resolution, req.file});
    spec.store_id = data.S3Id;
    spec.is_on_cloud = *on_cloud;
    spec.use_local_copy = false;  // players fetch a segment once: never fill the store with them
    spec.stream = true;
    auto segment = co_await frame.Fetch(rq, std::move(spec));
    if (!segment) {
      rq.log->Error(segment.error().Text());
      co_return FetchRefusal(segment.error());
    }
    co_return Stream{std::move(segment).value(), "application/octet-stream",
                     deps.cache_policy.segments};
  }

  // The presigned URL always points into the local store: the cloud instance is never asked.
  auto url = co_await deps.file->GetPresignURL(rq.ctx, data.Path, std::string(req.resolution),
                                               std::string(req.file), data.S3Id);
  if (!url) {
    rq.log->Error(fmt::format("GetPresignURL with err: {}", url.error().Text()));
    co_return Refusal::Status(500).Because(url.error().Text());
  }
  co_return Redirect{std::move(url).value()};
}

Task<Status> Handler::GetTs(http::Exchange& ex) {
  return OperationRoute(
      frame_, ex, "GetFile", [&ex](const RequestInfo& rq) { return ParseSegmentRequest(ex, rq); },
      &GetSegment, "GetFile", &SegmentRequest::record_text);
}

}  // namespace md::media

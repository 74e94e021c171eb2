// Transport-stream segments: streamed by the service or redirected to a presigned store URL.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "domain/models.h"
#include "media/handler.h"
#include "util/paths.h"

namespace md::media {

namespace {

// Whether the record lives on the cloud instance: from the cache, else from the video API as the
// all-zero user (a refusal there means "not on the cloud"). The entry is renewed on every request
// so that continuous playback asks the video API at most once per lifetime of silence.
Task<Step<bool>> IsOnCloud(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                           const Uuid& record_id) {
  const auto& deps = frame.Deps();
  domain::CacheKey key;
  key.Add(record_id).Add("record");
  bool on_cloud = false;
  if (auto cached = deps.cache->GetAs<bool>(key, domain::CacheFamily::kCloudFlag)) {
    on_cloud = *cached;
  } else {
    auto answer = co_await deps.data->HasAccessToRecord(rq.ctx, Uuid{}, record_id);
    if (answer) {
      on_cloud = answer->on_cloud;
    } else if (const int code = api::GRPCToHTTPErrorCode(answer.error()); code != 403) {
      rq.Fail(answer.error().Text());
      auto st = co_await frame.AnswerStatus(ex, rq, code);
      co_return Answered{std::move(st)};
    }
  }
  deps.cache->Set(key, on_cloud, kCloudFlagLifetime);
  co_return on_cloud;
}

}  // namespace

Task<Status> Handler::GetTsSteps(http::Exchange& ex) {
  auto rq = frame_.Begin(ex, "GetFile");
  const std::string_view resolution = ex.Param("resolution");
  if (!domain::IsQualityResolution(resolution)) {
    co_return co_await frame_.AnswerText(ex, rq, 404, "Не верное качество записи",
                                         "Invalid resolution");
  }
  const std::string_view record_text = ex.Param("record_id");
  if (record_text.empty()) {
    rq.log->Error("error get record_id query param from request");
    co_return co_await frame_.AnswerText(ex, rq, 404, "получение record_id из запроса",
                                         "get record_id query param from request");
  }
  const std::string_view ts_file = ex.Param("ts_file");
  if (ts_file.empty()) {
    rq.log->Error("error get empty ts_file query param from request");
    co_return co_await frame_.AnswerText(ex, rq, 400, "получение file_path из запроса",
                                         "get file_path query param from request");
  }
  if (!ts_file.ends_with(".ts")) {
    co_return co_await frame_.AnswerText(ex, rq, 403, "Запрещено", "Forbidden");
  }
  auto record_id = Uuid::Parse(record_text);
  if (!record_id) {
    rq.log->Error(fmt::format("Parse recordID with err: {}", record_id.error().Text()));
    co_return co_await frame_.AnswerValidation(ex, rq, "RecordID parsing",
                                               record_id.error().Text());
  }

  auto closing = frame_.Close(rq, "GetFile", std::string(record_text));
  if (auto limit = co_await frame_.Limit(ex, rq, true); !limit) co_return limit.Answer();
  auto on_cloud = co_await IsOnCloud(frame_, ex, rq, *record_id);
  if (!on_cloud) co_return on_cloud.Answer();
  auto file = co_await frame_.RecordFileData(ex, rq, *record_id);
  if (!file) co_return file.Answer();
  const auto& data = *file->data;

  if (frame_.Deps().delivery_mode == DeliveryMode::kProxy) {
    FetchSpec spec;
    spec.key = PathJoin({data.Path, resolution, ts_file});
    spec.store_id = data.S3Id;
    spec.is_on_cloud = *on_cloud;
    spec.use_local_copy = false;  // players fetch a segment once: never fill the store with them
    spec.stream = true;
    auto segment = co_await frame_.Fetch(rq, std::move(spec));
    if (!segment) {
      rq.log->Error(segment.error().Text());
      co_return co_await frame_.AnswerFetchError(ex, rq, segment.error());
    }
    co_return co_await frame_.StreamFile(ex, rq, std::move(segment).value(),
                                         "application/octet-stream",
                                         frame_.Deps().cache_policy.segments);
  }

  // The presigned URL always points into the local store: the cloud instance is never asked.
  auto url = co_await frame_.Deps().file->GetPresignURL(rq.ctx, data.Path, std::string(resolution),
                                                        std::string(ts_file), data.S3Id);
  if (!url) {
    rq.log->Error(fmt::format("GetPresignURL with err: {}", url.error().Text()));
    rq.Fail(url.error().Text());
    co_return co_await frame_.AnswerStatus(ex, rq, 500);
  }
  // The URL is valid for seconds: no cache may keep the redirect.
  ex.Res().Header().Set("Cache-Control", std::string(kRedirectCacheControl));
  auto st = co_await ex.Redirect(302, *url);
  if (!st) rq.Fail(st.error().Text());
  co_return st;
}

}  // namespace md::media

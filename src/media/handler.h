#pragma once
// The media Handler: one operation per kind of media, each built from the common frame (frame.h).
// Created once at start by the application; read-only afterwards except for the per-client
// download counter (its own lock) and the expiring cache (its own lock). Its counter-reset task
// runs on a thread of its own and stops when the Handler is destroyed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "api/errors.h"
#include "api/media_handler.h"
#include "domain/cache.h"
#include "domain/interfaces.h"
#include "logging/logger.h"
#include "media/answer.h"
#include "media/download_counter.h"
#include "media/frame.h"
#include "media/operations.h"
#include "media/subtitle_downloads.h"
#include "util/result.h"
#include "util/uuid.h"

namespace md::media {

// The collaborators New takes after the video API adapter.
struct HandlerOptions {
  DeliveryMode delivery_mode = DeliveryMode::kRedirect;
  double download_limit_rate = 0;     // MiB/s, the pace of streamed answers
  bool download_cloud_files = false;  // fetch records that live on the cloud from the cloud
  std::string audit_video_link;       // the base of the record link in audit payloads
  // Where request durations go (the closing step); null records none.
  std::shared_ptr<obs::RequestTimeHistogram> request_time;
  std::shared_ptr<domain::Cache> cache;
  std::shared_ptr<domain::Audit> audit;
  std::shared_ptr<domain::MediaGateService> hls_grpc_client;  // may be null when the client is off
  std::shared_ptr<domain::UserService> user_service;
  std::shared_ptr<domain::CgfsToolService> cfgs_tool;
  // Null: subtitles and summaries answer 501.
  std::shared_ptr<SubtitleDownloads> subtitles;
  // How often the per-client counter starts afresh; zero starts no reset task (tests reset it).
  std::chrono::nanoseconds counter_reset_period = std::chrono::seconds(60);
  // Waits between paced pieces; empty = steady_timer.
  WaitFn pacing_wait;
  // The Cache-Control of segments, playlists and record files.
  CachePolicy cache_policy;
};

class Handler final : public api::MediaHandler {
 public:
  // Fails only when `download_limit_rate` cannot pace a response (ValidateDownloadLimitRate)
  // or a required collaborator is missing.
  static Result<std::shared_ptr<Handler>> New(logging::LoggerPtr logger,
                                              std::shared_ptr<const api::ErrorService> errors,
                                              std::shared_ptr<domain::File> file_interactor,
                                              std::int64_t max_user_downloads_per_minute,
                                              std::shared_ptr<domain::Data> data_interactor,
                                              std::shared_ptr<domain::ApiAdapter> api_adapter,
                                              HandlerOptions options);
  ~Handler() override;

  Task GetM3u8(http::Exchange& ex) override;
  Task GetTs(http::Exchange& ex) override;
  Task GetFile(http::Exchange& ex) override;
  Task GetMinPreview(http::Exchange& ex) override;
  Task GetOriginalPreview(http::Exchange& ex) override;
  Task GetPreviewDerivative(http::Exchange& ex) override;
  Task GetRecordSprites(http::Exchange& ex) override;
  Task GetSpeechToTextJSON(http::Exchange& ex) override;
  Task GetSpeechToTextVTT(http::Exchange& ex) override;
  Task GetChannelMinBanner(http::Exchange& ex) override;
  Task GetChannelOriginalBanner(http::Exchange& ex) override;
  Task GetChannelBannerDerivative(http::Exchange& ex) override;
  Task GetChannelMinLogo(http::Exchange& ex) override;
  Task GetChannelOriginalLogo(http::Exchange& ex) override;
  Task GetChannelLogoDerivative(http::Exchange& ex) override;
  Task GetAdBanner(http::Exchange& ex) override;
  Task GetPlaylistPreview(http::Exchange& ex) override;
  Task GetPlaylistPreviewByID(http::Exchange& ex) override;

  // Counts `key` against the per-minute limit; error "Too Many Requests" over it.
  Status countPerMinute(const std::string& key) { return downloads_->countPerMinute(key); }
  UsersDownloadsPerMinute& Downloads() { return *downloads_; }
  const Frame& CommonFrame() const { return frame_; }

 private:
  Handler(Frame frame, std::shared_ptr<UsersDownloadsPerMinute> downloads,
          std::shared_ptr<SubtitleDownloads> subtitles, std::chrono::nanoseconds reset_period);

  Frame frame_;
  std::shared_ptr<UsersDownloadsPerMinute> downloads_;
  std::shared_ptr<SubtitleDownloads> subtitles_;
  std::unique_ptr<PeriodicTask> reset_task_;
};

// The internal failure of an exception escaping an operation, so that none crosses into the HTTP
// front: what each operation's edge returns from its catch handler (of the exception being
// handled).
Error OperationFault();
// The same around an operation the handler cannot see into (the downloads' seam).
Task<Status> Guarded(Task<Status> operation);

// The edge of an operation that parses its request and answers its outcome, one coroutine: the
// first steps (under the operation's logger name), the request's parsing (`parse`, given the
// request's values), whose refusal is answered before the closing step is armed (under `label`,
// with the request's `value`); after it, the operation's outcome. An exception is the route's
// internal failure (OperationFault).
template <class Request, class Parse>
Task<Status> OperationRoute(const Frame& frame, http::Exchange& ex, std::string_view logger,
                            Parse parse,
                            Task<Outcome> (*operation)(const Frame&, RequestInfo&, const Request&),
                            std::string_view label, std::string_view Request::*value,
                            bool warning_line = true) {
  try {
    auto rq = frame.Begin(ex, logger);
    Parsed<Request> parsed = parse(rq);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
      co_return co_await AnswerRefusal(frame, ex, rq, std::move(*refusal));
    }
    const Request& req = std::get<Request>(parsed);
    auto closing = frame.Close(rq, label, req.*value, warning_line);
    auto outcome = co_await operation(frame, rq, req);
    co_return co_await Answer(frame, ex, rq, std::move(outcome));
  } catch (...) {
    co_return OperationFault();
  }
}

}  // namespace md::media

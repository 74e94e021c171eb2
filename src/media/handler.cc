#include "media/handler.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "media/token_bucket.h"

namespace md::media {

Error OperationFault() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error::Internal(fmt::format("media operation failed: {}", e.what()));
  } catch (...) {
    return Error::Internal("media operation failed");
  }
}

Task<Status> Guarded(Task<Status> operation) {
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    co_return OperationFault();
  }
}

Result<std::shared_ptr<Handler>> Handler::New(logging::LoggerPtr logger,
                                              std::shared_ptr<const api::ErrorService> errors,
                                              std::shared_ptr<domain::File> file_interactor,
                                              std::int64_t max_user_downloads_per_minute,
                                              std::shared_ptr<domain::Data> data_interactor,
                                              std::shared_ptr<domain::ApiAdapter> api_adapter,
                                              HandlerOptions options) {
  if (auto st = ValidateDownloadLimitRate(options.download_limit_rate); !st) {
    return st.error();
  }
  if (!logger || !errors || !file_interactor || !data_interactor || !api_adapter ||
      !options.cache) {
    return Error(
        "media handler needs a logger, the error service, the file and data interactors, the "
        "video API adapter and the cache");
  }
  auto downloads = std::make_shared<UsersDownloadsPerMinute>(max_user_downloads_per_minute);
  FrameDeps deps;
  deps.logger = std::move(logger);
  deps.errors = std::move(errors);
  deps.file = std::move(file_interactor);
  deps.data = std::move(data_interactor);
  deps.api = std::move(api_adapter);
  deps.cache = std::move(options.cache);
  deps.audit = std::move(options.audit);
  deps.media_gate = std::move(options.hls_grpc_client);
  deps.users = std::move(options.user_service);
  deps.cfgs_tool = std::move(options.cfgs_tool);
  deps.cache_policy = std::move(options.cache_policy);
  deps.downloads = downloads;
  deps.download_limit_rate = options.download_limit_rate;
  deps.download_cloud_files = options.download_cloud_files;
  deps.delivery_mode = options.delivery_mode;
  deps.audit_video_link = std::move(options.audit_video_link);
  deps.request_time = std::move(options.request_time);
  deps.pacing_wait = std::move(options.pacing_wait);
  auto subtitles = options.subtitles ? std::move(options.subtitles)
                                     : std::make_shared<NotImplementedSubtitleDownloads>();
  return std::shared_ptr<Handler>(new Handler(Frame(std::move(deps)), std::move(downloads),
                                              std::move(subtitles), options.counter_reset_period));
}

Handler::Handler(Frame frame, std::shared_ptr<UsersDownloadsPerMinute> downloads,
                 std::shared_ptr<SubtitleDownloads> subtitles,
                 std::chrono::nanoseconds reset_period)
    : frame_(std::move(frame)), downloads_(std::move(downloads)), subtitles_(std::move(subtitles)) {
  if (reset_period.count() > 0) {
    // The lambda holds its own shared_ptr instead of `this`, so the counter lives as long as the
    // task that resets it.
    reset_task_ = std::make_unique<PeriodicTask>(reset_period, [d = downloads_] { d->Reset(); });
  }
}

// Members go in reverse order of declaration, so reset_task_ is destroyed before the counter
// pointer and the frame.
Handler::~Handler() = default;

Task<Status> Handler::GetSpeechToTextJSON(http::Exchange& ex) {
  return Guarded(subtitles_->GetSpeechToTextJSON(frame_, ex));
}
Task<Status> Handler::GetSpeechToTextVTT(http::Exchange& ex) {
  return Guarded(subtitles_->GetSpeechToTextVTT(frame_, ex));
}

}  // namespace md::media

#include "domain/data_interactor.h"

#include <fmt/format.h>

#include "obs/tracing.h"

namespace md::domain {

namespace {

constexpr std::string_view kSpanPrefix = "domain.";

// Runs `call` with the context of a span named `span_name` ("domain.<op>"); a failure is logged
// as "<op> <op> with err <error>" and returned as it came. The one frame of each operation.
template <class T, class Call>
Task<Result<T>> Traced(const logging::Logger& logger, Context ctx, std::string_view span_name,
                       Call call) {
  auto [span_ctx, span] = obs::TraceFunc(std::move(ctx), span_name);
  Result<T> result = co_await call(std::move(span_ctx));
  if (!result) {
    const std::string_view op = span_name.substr(kSpanPrefix.size());
    logger.Error(fmt::format("{} {} with err {}", op, op, result.error().Text()));
  }
  co_return result;
}

}  // namespace

DataInteractor::DataInteractor(std::shared_ptr<ApiAdapter> api_adapter, logging::LoggerPtr logger)
    : api_adapter_(std::move(api_adapter)), logger_(std::move(logger)) {}

std::shared_ptr<Data> NewDataInteractor(std::shared_ptr<ApiAdapter> api_adapter,
                                        const logging::LoggerPtr& app_logger) {
  return std::make_shared<DataInteractor>(std::move(api_adapter),
                                          app_logger->Named("domain - data"));
}

Task<Result<BaseImage>> DataInteractor::GetRecordPreview(Context ctx, Uuid record_id,
                                                         Uuid preview_id, NullUuid user_id) {
  return Traced<BaseImage>(
      *logger_, std::move(ctx), "domain.GetRecordPreview", [=, this](Context c) {
        return api_adapter_->GetRecordPreview(std::move(c), record_id, preview_id, user_id);
      });
}

Task<Result<RecordAccess>> DataInteractor::HasAccessToRecord(Context ctx, Uuid user_id,
                                                             Uuid record_id) {
  return Traced<RecordAccess>(
      *logger_, std::move(ctx), "domain.HasAccessToRecord", [=, this](Context c) {
        return api_adapter_->HasAccessToRecord(std::move(c), user_id, record_id);
      });
}

Task<Result<Record>> DataInteractor::GetRecord(Context ctx, std::string record_id) {
  return Traced<Record>(*logger_, std::move(ctx), "domain.GetRecord",
                        [this, id = std::move(record_id)](Context c) mutable {
                          return api_adapter_->GetRecord(std::move(c), std::move(id));
                        });
}

Task<Result<BaseImage>> DataInteractor::GetChannelLogo(Context ctx, Uuid channel_id, Uuid logo_id,
                                                       NullUuid user_id) {
  return Traced<BaseImage>(*logger_, std::move(ctx), "domain.GetChannelLogo", [=, this](Context c) {
    return api_adapter_->GetChannelLogo(std::move(c), channel_id, logo_id, user_id);
  });
}

Task<Result<BaseImage>> DataInteractor::GetChannelBanner(Context ctx, Uuid channel_id,
                                                         Uuid banner_id, NullUuid user_id) {
  return Traced<BaseImage>(
      *logger_, std::move(ctx), "domain.GetChannelBanner", [=, this](Context c) {
        return api_adapter_->GetChannelBanner(std::move(c), channel_id, banner_id, user_id);
      });
}

Task<Result<std::string>> DataInteractor::GetRecordSprites(Context ctx, Uuid record_id,
                                                           NullUuid user_id) {
  return Traced<std::string>(
      *logger_, std::move(ctx), "domain.GetRecordSprites", [=, this](Context c) {
        return api_adapter_->GetRecordSprites(std::move(c), record_id, user_id);
      });
}

Task<Result<BaseImage>> DataInteractor::GetPlaylistPreview(Context ctx, Uuid playlist_id,
                                                           NullUuid user_id) {
  return Traced<BaseImage>(
      *logger_, std::move(ctx), "domain.GetPlaylistPreview", [=, this](Context c) {
        return api_adapter_->GetPlaylistPreview(std::move(c), playlist_id, user_id);
      });
}

Task<Result<BaseImage>> DataInteractor::GetPlaylistPreviewByID(Context ctx, Uuid playlist_id,
                                                               Uuid preview_id, NullUuid user_id) {
  return Traced<BaseImage>(
      *logger_, std::move(ctx), "domain.GetPlaylistPreviewByID", [=, this](Context c) {
        return api_adapter_->GetPlaylistPreviewByID(std::move(c), playlist_id, preview_id, user_id);
      });
}

Task<Result<RecordAccess>> DataInteractor::HasAccessToChannel(Context ctx, Uuid user_id,
                                                              Uuid channel_id) {
  return Traced<RecordAccess>(
      *logger_, std::move(ctx), "domain.HasAccessToChannel", [=, this](Context c) {
        return api_adapter_->HasAccessToChannel(std::move(c), user_id, channel_id);
      });
}

Task<Result<Playlist>> DataInteractor::GetPlaylistByID(Context ctx, Uuid playlist_id) {
  return Traced<Playlist>(*logger_, std::move(ctx), "domain.GetPlaylistByID", [=, this](Context c) {
    return api_adapter_->GetPlaylistByID(std::move(c), playlist_id);
  });
}

}  // namespace md::domain

#include "domain/data_interactor.h"

#include <fmt/format.h>

#include "obs/tracing.h"

namespace md::domain {

namespace {

constexpr std::string_view kSpanPrefix = "domain.";

// Runs `call` with the context of a span named `span_name` ("domain.<op>"); a failure is logged
// as "<op> <op> with err <error>" and returned as it came. The one frame of each operation.
template <class T, class Call>
Task<Result<T>> Traced(const logging::Logger& logger, const Context& ctx,
                       std::string_view span_name, Call call) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, span_name);
  Result<T> result = co_await call(traced.Ctx());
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
  // app_logger is dereferenced here, so it must not be null.
  return std::make_shared<DataInteractor>(std::move(api_adapter),
                                          app_logger->Named("domain - data"));
}

Task<Result<BaseImage>> DataInteractor::GetRecordPreview(const Context& ctx, Uuid record_id,
                                                         Uuid preview_id, NullUuid user_id) {
  return Traced<BaseImage>(*logger_, ctx, "domain.GetRecordPreview", [=, this](const Context& c) {
    return api_adapter_->GetRecordPreview(c, record_id, preview_id, user_id);
  });
}

Task<Result<RecordAccess>> DataInteractor::HasAccessToRecord(const Context& ctx, Uuid user_id,
                                                             Uuid record_id) {
  return Traced<RecordAccess>(*logger_, ctx, "domain.HasAccessToRecord",
                              [=, this](const Context& c) {
                                return api_adapter_->HasAccessToRecord(c, user_id, record_id);
                              });
}

Task<Result<Record>> DataInteractor::GetRecord(const Context& ctx, std::string record_id) {
  return Traced<Record>(*logger_, ctx, "domain.GetRecord",
                        [this, id = std::move(record_id)](const Context& c) mutable {
                          return api_adapter_->GetRecord(c, std::move(id));
                        });
}

Task<Result<BaseImage>> DataInteractor::GetChannelLogo(const Context& ctx, Uuid channel_id,
                                                       Uuid logo_id, NullUuid user_id) {
  return Traced<BaseImage>(*logger_, ctx, "domain.GetChannelLogo", [=, this](const Context& c) {
    return api_adapter_->GetChannelLogo(c, channel_id, logo_id, user_id);
  });
}

Task<Result<BaseImage>> DataInteractor::GetChannelBanner(const Context& ctx, Uuid channel_id,
                                                         Uuid banner_id, NullUuid user_id) {
  return Traced<BaseImage>(*logger_, ctx, "domain.GetChannelBanner", [=, this](const Context& c) {
    return api_adapter_->GetChannelBanner(c, channel_id, banner_id, user_id);
  });
}

Task<Result<std::string>> DataInteractor::GetRecordSprites(const Context& ctx, Uuid record_id,
                                                           NullUuid user_id) {
  return Traced<std::string>(*logger_, ctx, "domain.GetRecordSprites", [=, this](const Context& c) {
    return api_adapter_->GetRecordSprites(c, record_id, user_id);
  });
}

Task<Result<BaseImage>> DataInteractor::GetPlaylistPreview(const Context& ctx, Uuid playlist_id,
                                                           NullUuid user_id) {
  return Traced<BaseImage>(*logger_, ctx, "domain.GetPlaylistPreview", [=, this](const Context& c) {
    return api_adapter_->GetPlaylistPreview(c, playlist_id, user_id);
  });
}

Task<Result<BaseImage>> DataInteractor::GetPlaylistPreviewByID(const Context& ctx, Uuid playlist_id,
                                                               Uuid preview_id, NullUuid user_id) {
  return Traced<BaseImage>(
      *logger_, ctx, "domain.GetPlaylistPreviewByID", [=, this](const Context& c) {
        return api_adapter_->GetPlaylistPreviewByID(c, playlist_id, preview_id, user_id);
      });
}

Task<Result<RecordAccess>> DataInteractor::HasAccessToChannel(const Context& ctx, Uuid user_id,
                                                              Uuid channel_id) {
  return Traced<RecordAccess>(*logger_, ctx, "domain.HasAccessToChannel",
                              [=, this](const Context& c) {
                                return api_adapter_->HasAccessToChannel(c, user_id, channel_id);
                              });
}

Task<Result<Playlist>> DataInteractor::GetPlaylistByID(const Context& ctx, Uuid playlist_id) {
  return Traced<Playlist>(*logger_, ctx, "domain.GetPlaylistByID", [=, this](const Context& c) {
    return api_adapter_->GetPlaylistByID(c, playlist_id);
  });
}

}  // namespace md::domain

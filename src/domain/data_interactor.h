#pragma once
// The data interactor: the domain's gateway to the video API for everything that is not a file.
// Each operation is one ApiAdapter call in a span of its own; failures are logged once and
// returned unchanged. Caches nothing; holds no mutable state; safe for concurrent use.

#include <memory>
#include <string>
#include <utility>

#include "domain/interfaces.h"
#include "logging/logger.h"

namespace md::domain {

class DataInteractor final : public Data {
 public:
  // `logger` is used as given.
  DataInteractor(std::shared_ptr<ApiAdapter> api_adapter, logging::LoggerPtr logger);

  Task<Result<BaseImage>> GetRecordPreview(const Context& ctx, Uuid record_id, Uuid preview_id,
                                           NullUuid user_id) override;
  Task<Result<RecordAccess>> HasAccessToRecord(const Context& ctx, Uuid user_id,
                                               Uuid record_id) override;
  Task<Result<Record>> GetRecord(const Context& ctx, std::string record_id) override;
  Task<Result<BaseImage>> GetChannelLogo(const Context& ctx, Uuid channel_id, Uuid logo_id,
                                         NullUuid user_id) override;
  Task<Result<BaseImage>> GetChannelBanner(const Context& ctx, Uuid channel_id, Uuid banner_id,
                                           NullUuid user_id) override;
  Task<Result<std::string>> GetRecordSprites(const Context& ctx, Uuid record_id,
                                             NullUuid user_id) override;
  Task<Result<BaseImage>> GetPlaylistPreview(const Context& ctx, Uuid playlist_id,
                                             NullUuid user_id) override;
  Task<Result<BaseImage>> GetPlaylistPreviewByID(const Context& ctx, Uuid playlist_id,
                                                 Uuid preview_id, NullUuid user_id) override;
  Task<Result<RecordAccess>> HasAccessToChannel(const Context& ctx, Uuid user_id,
                                                Uuid channel_id) override;
  Task<Result<Playlist>> GetPlaylistByID(const Context& ctx, Uuid playlist_id) override;

 private:
  std::shared_ptr<ApiAdapter> api_adapter_;
  logging::LoggerPtr logger_;
};

// The data interactor over the video API; its logger is `app_logger` named "domain - data".
std::shared_ptr<Data> NewDataInteractor(std::shared_ptr<ApiAdapter> api_adapter,
                                        const logging::LoggerPtr& app_logger);

}  // namespace md::domain

#pragma once
// The video API adapter: one call of `api_video.Api` per operation, answers mapped to the shared
// models. No caching, no retries. Shared by all request tasks; holds no mutable state.

#include <api_video.pb.h>

#include <memory>
#include <string>
#include <utility>

#include "domain/interfaces.h"
#include "logging/logger.h"
#include "peers/call.h"
#include "peers/connection.h"

namespace md::peers {

class ApiVideoClient final : public domain::ApiAdapter {
 public:
  // Opens the connection of the peer entry (its error is returned).
  static Result<std::shared_ptr<ApiVideoClient>> NewClient(const ClientOptions& options,
                                                           logging::LoggerPtr logger);
  ApiVideoClient(std::shared_ptr<Connection> conn, const ClientOptions& options,
                 logging::LoggerPtr logger);

  domain::Task<Result<Uuid>> GetUserIDByToken(const Context& ctx, std::string token) override;
  domain::Task<Result<domain::RecordAccess>> HasAccessToRecord(const Context& ctx, Uuid user_id,
                                                               Uuid record_id) override;
  domain::Task<Result<domain::RecordAccess>> HasAccessToChannel(const Context& ctx, Uuid user_id,
                                                                Uuid channel_id) override;
  domain::Task<Result<domain::Record>> GetRecord(const Context& ctx,
                                                 std::string record_id) override;
  domain::Task<Result<domain::RecordFile>> GetRecordFileDataByRecordID(const Context& ctx,
                                                                       Uuid record_id) override;
  domain::Task<Result<domain::BaseImage>> GetRecordPreview(const Context& ctx, Uuid record_id,
                                                           Uuid preview_id,
                                                           NullUuid user_id) override;
  domain::Task<Result<domain::BaseImage>> GetChannelLogo(const Context& ctx, Uuid channel_id,
                                                         Uuid logo_id, NullUuid user_id) override;
  domain::Task<Result<domain::BaseImage>> GetChannelBanner(const Context& ctx, Uuid channel_id,
                                                           Uuid banner_id,
                                                           NullUuid user_id) override;
  domain::Task<Result<domain::BaseImage>> GetPlaylistPreview(const Context& ctx, Uuid playlist_id,
                                                             NullUuid user_id) override;
  domain::Task<Result<domain::BaseImage>> GetPlaylistPreviewByID(const Context& ctx,
                                                                 Uuid playlist_id, Uuid preview_id,
                                                                 NullUuid user_id) override;
  domain::Task<Result<std::string>> GetRecordSprites(const Context& ctx, Uuid record_id,
                                                     NullUuid user_id) override;
  domain::Task<Result<domain::Playlist>> GetPlaylistByID(const Context& ctx,
                                                         Uuid playlist_id) override;
  domain::Task<Result<domain::AdBanner>> GetAdBanner(const Context& ctx, Uuid banner_id) override;

 private:
  // The per-call limit: `requestTimeOut`, none when it is not positive.
  Timeout RequestLimit() const;

  std::shared_ptr<Connection> conn_;
  ClientOptions options_;
  logging::LoggerPtr logger_;
};

// Expiration and deletion times count only after this instant (local time 2000-04-04
// 01:01:01.000000001); earlier ones, the unset time stamp included, read as absent.
domain::TimePoint RecordTimeThreshold();

}  // namespace md::peers

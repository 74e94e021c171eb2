#include "peers/api_video.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <limits>

#include "peers/message_pool.h"

namespace md::peers {

namespace {

using domain::Task;
namespace pb = ::api_video;

// A protobuf time stamp as a time point; times beyond the clock's range saturate.
domain::TimePoint ToTimePoint(const google::protobuf::Timestamp& ts) {
  using std::chrono::nanoseconds;
  // The quotient is 9223372036, and one second less leaves room for the nanos: 9223372035 s plus
  // 999999999 ns still fits in 64 bits. Without the margin, the sum below could overflow, which is
  // undefined for signed integers.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (ts.seconds() > kMaxSeconds) return domain::TimePoint::max();
  if (ts.seconds() < -kMaxSeconds) return domain::TimePoint::min();
  return domain::TimePoint(std::chrono::duration_cast<domain::TimePoint::duration>(
      nanoseconds(ts.seconds() * 1'000'000'000 + ts.nanos())));
}

// An absent stamp becomes the clock's epoch, 1970, which lies below the threshold, so it needs no
// branch of its own. The comparison is strict: a stamp equal to the threshold also gives nullopt.
// One too large for the clock saturates to max() and so counts as present.
std::optional<domain::TimePoint> LaterThanThreshold(bool has,
                                                    const google::protobuf::Timestamp& ts) {
  const auto t = has ? ToTimePoint(ts) : domain::TimePoint{};
  if (t > RecordTimeThreshold()) return t;
  return std::nullopt;
}

// Sets a UUID field to `id`'s text in the room the field already has (a pooled message's).
void SetId(std::string* field, const Uuid& id) {
  field->resize(Uuid::kTextSize);
  id.Write(field->data());
}

// A null user is sent as empty text, so the request goes out whether or not there is a user.
std::string UserText(const NullUuid& id) {
  return id.valid ? id.uuid.String() : std::string();
}

// `has` must come from the message's has_base_image(): protobuf returns a default instance for an
// unset submessage, so `image` alone can't show that it is missing. `op` only labels that error; a
// bad ID returns the parser's own error. The image bytes are not checked, so empty data passes.
Result<domain::BaseImage> MapImage(std::string_view op, bool has, const pb::BaseImage& image) {
  if (!has) return Error(fmt::format("{}: answer without base_image", op));
  auto id = Uuid::Parse(image.id());
  if (!id) return id.error();
  return domain::BaseImage{*id, image.image_data()};
}

// Parses every (text, target) pair; the first text that is not a UUID is the error.
Status ParseIds(std::initializer_list<std::pair<const std::string*, Uuid*>> ids) {
  // Targets are written as the loop goes, so those before the bad text are already set when an
  // error returns. Callers here drop the whole half-filled object in that case.
  for (auto [text, target] : ids) {
    auto id = Uuid::Parse(*text);
    if (!id) return id.error();
    *target = *id;
  }
  return Ok();
}

// One bad ID among the three fails the whole playlist. An unset created_at is not an error: it
// reads as second 0 and gives the 1970 epoch.
Result<domain::Playlist> MapPlaylist(const pb::GetPlaylistByIDResponse& resp) {
  domain::Playlist p;
  auto st = ParseIds({{&resp.playlist_id(), &p.ID},
                      {&resp.user_id(), &p.UserID},
                      {&resp.channel_id(), &p.ChannelID}});
  if (!st) return st.error();
  p.CreatedAt = ToTimePoint(resp.created_at());
  p.Name = resp.name();
  p.RecordsCounter = resp.records_counter();
  return p;
}

// Strict about the IDs and lenient about the content: a missing message or one bad ID among the
// four fails the banner, while an undecodable banner document does not.
Result<domain::AdBanner> MapAdBanner(const pb::GetAdBannerResponse& resp) {
  if (!resp.has_add_banner()) return Error("GetAdBanner: answer without add_banner");
  const auto& b = resp.add_banner();
  domain::AdBanner banner;
  auto st = ParseIds({{&b.id(), &banner.ID},
                      {&b.user_id(), &banner.UserID},
                      {&b.admin_user_id(), &banner.AdminUserID},
                      {&b.object_id(), &banner.ObjectID}});
  if (!st) return st.error();
  banner.ObjectType = b.object_type();
  // A banner document that is not JSON leaves the list as far as it was decoded.
  banner.BannerData = domain::DecodeImageDataList(b.banner_data());
  return banner;
}

// Takes the answer's document rather than copying it.
Result<domain::RecordFile> MapRecordFile(pb::GetRecordFileByRecordIDResponse& resp) {
  domain::RecordFile file;
  // Taken first, whatever follows: the answer keeps none of it.
  file.FileData = std::move(*resp.mutable_filedata());
  auto st = ParseIds({{&resp.id(), &file.ID}, {&resp.record_id(), &file.RecordID}});
  if (!st) return st.error();
  return file;
}

}  // namespace

// The value is computed on the first call and kept; C++ makes this initialization safe when
// several threads arrive at once. mktime uses the process's time zone, so a zone change after the
// first call has no effect here.
domain::TimePoint RecordTimeThreshold() {
  static const domain::TimePoint threshold = [] {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so this stores 100, and the 3 below means
    // April.
    tm.tm_year = 2000 - 1900;
    tm.tm_mon = 3;
    tm.tm_mday = 4;
    tm.tm_hour = 1;
    tm.tm_min = 1;
    tm.tm_sec = 1;
    // A negative value lets mktime work out whether daylight saving time applies on that date; 0
    // or 1 would impose an answer and could shift the result by an hour.
    tm.tm_isdst = -1;
    // The extra nanosecond combines with the strict comparison in LaterThanThreshold: a stamp at
    // 01:01:01.000000001 is still absent, and .000000002 is the first that counts.
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::nanoseconds(1);
  }();
  return threshold;
}

// The client is created only once the connection exists, so a failed New leaves no half-built
// object behind.
Result<std::shared_ptr<ApiVideoClient>> ApiVideoClient::NewClient(const ClientOptions& options,
                                                                  logging::LoggerPtr logger) {
  auto conn = New(options);
  if (!conn) return conn.error();
  return std::make_shared<ApiVideoClient>(std::move(*conn), options, std::move(logger));
}

ApiVideoClient::ApiVideoClient(std::shared_ptr<Connection> conn, const ClientOptions& options,
                               logging::LoggerPtr logger)
    : conn_(std::move(conn)), options_(options), logger_(std::move(logger)) {}

Timeout ApiVideoClient::RequestLimit() const {
  if (options_.request_timeout.count() <= 0) return std::nullopt;
  return options_.request_timeout;
}

Task<Result<Uuid>> ApiVideoClient::GetUserIDByToken(const Context& ctx, std::string token) {
  // Not bound to the request's lifetime; only its metadata travels on.
  Context fresh = Context::Background().WithOutgoingMetadata(ctx.OutgoingMetadata());
  pb::GetUserIDByTokenRequest req;
  req.set_token(std::move(token));
  pb::GetUserIDByTokenResponse resp;
  auto answer = co_await UnaryInto(fresh, RequestLimit(), *conn_, "/api_video.Api/GetUserIDByToken",
                                   req, resp);
  if (!answer) {
    logger_->Error(fmt::format("grpc-murn-video-api GetUserIDByToken  GetUserIDByToken with err {}",
                               answer.error().Text()));
    co_return answer.error();
  }
  auto id = Uuid::Parse(resp.user_id());
  if (!id) {
    logger_->Error(fmt::format("grpc-murn-video-api GetUserIDByToken parse user id with err {}",
                               id.error().Text()));
    co_return id.error();
  }
  co_return *id;
}

Task<Result<domain::RecordAccess>> ApiVideoClient::HasAccessToRecord(const Context& ctx,
                                                                     Uuid user_id, Uuid record_id) {
  // Asked for every request whose access is not cached: its messages are the thread's.
  Pooled<pb::HasAccessToRecordRequest> req;
  SetId(req->mutable_record_id(), record_id);
  SetId(req->mutable_user_id(), user_id);
  Pooled<pb::HasAccessToRecordResponse> answered;
  auto& resp = *answered;
  auto answer = co_await UnaryInto(ctx, RequestLimit(), *conn_, "/api_video.Api/HasAccessToRecord",
                                   *req, resp);
  if (!answer) {
    logger_->Error(
        fmt::format("grpc-murn-video-api HasAccessToRecord  HasAccessToRecord with err {}",
                    answer.error().Text()));
    co_return answer.error();
  }
  co_return domain::RecordAccess{resp.has_access(), resp.is_on_cloud()};
}

Task<Result<domain::RecordAccess>> ApiVideoClient::HasAccessToChannel(const Context& ctx,
                                                                      Uuid user_id,
                                                                      Uuid channel_id) {
  Pooled<pb::HasAccessToChannelRequest> req;
  SetId(req->mutable_channel_id(), channel_id);
  SetId(req->mutable_user_id(), user_id);
  Pooled<pb::HasAccessToChannelResponse> answered;
  auto& resp = *answered;
  auto answer = co_await UnaryInto(ctx, RequestLimit(), *conn_, "/api_video.Api/HasAccessToChannel",
                                   *req, resp);
  if (!answer) {
    logger_->Error(
        fmt::format("grpc-murn-video-api HasAccessToChannel  HasAccessToChannel with err {}",
                    answer.error().Text()));
    co_return answer.error();
  }
  co_return domain::RecordAccess{resp.has_access(), resp.is_on_cloud()};
}

Task<Result<domain::Record>> ApiVideoClient::GetRecord(const Context& ctx, std::string record_id) {
  pb::GetRecordRequest req;
  req.set_record_id(std::move(record_id));
  pb::GetRecordResponse resp;
  auto answer =
      co_await UnaryInto(ctx, std::nullopt, *conn_, "/api_video.Api/GetRecord", req, resp);
  if (!answer) {
    logger_->Error(fmt::format("api-grpc GetRecord got err:{}", answer.error().Text()));
    co_return answer.error();
  }
  domain::Record r;
  r.ID = resp.record_id();
  r.S3DirPath = resp.s3_dir_path();
  r.StartAt = ToTimePoint(resp.record_start_at());
  r.EndAt = ToTimePoint(resp.record_end_at());
  r.ExpirationTime = LaterThanThreshold(resp.has_expiration_time(), resp.expiration_time());
  r.DeletedAt = LaterThanThreshold(resp.has_deleted_at(), resp.deleted_at());
  r.SourceEncKey = resp.source_enc_key();
  r.SourceEncIv = resp.source_enc_iv();
  r.HlsEncKey = resp.hls_enc_key();
  r.S3ID = resp.s3_id();
  r.TenantOrganizationID = resp.tenant_organization_id();
  r.IsOnCloud = resp.is_on_cloud();
  r.EventID = resp.event_id();
  co_return r;
}

Task<Result<domain::RecordFile>> ApiVideoClient::GetRecordFileDataByRecordID(const Context& ctx,
                                                                             Uuid record_id) {
  // Asked for every media request: its messages are the thread's (the document itself is moved
  // out of the answer, which keeps only its two IDs' room).
  Pooled<pb::GetRecordFileByRecordIDRequest> req;
  SetId(req->mutable_recordid(), record_id);
  Pooled<pb::GetRecordFileByRecordIDResponse> answered;
  auto& resp = *answered;
  auto answer = co_await UnaryInto(ctx, std::nullopt, *conn_,
                                   "/api_video.Api/GetRecordFileByRecordID", *req, resp);
  if (!answer) {
    logger_->Named("get GetRecordFileDataByRecordID")
        ->Error(fmt::format("error: {}", answer.error().Text()));
    co_return answer.error();
  }
  co_return MapRecordFile(resp);
}

Task<Result<domain::BaseImage>> ApiVideoClient::GetRecordPreview(const Context& ctx, Uuid record_id,
                                                                 Uuid preview_id,
                                                                 NullUuid user_id) {
  pb::GetRecordPreviewRequest req;
  req.set_record_id(record_id.String());
  req.set_preview_id(preview_id.String());
  req.set_user_id(UserText(user_id));
  pb::GetRecordPreviewResponse resp;
  auto answer =
      co_await UnaryInto(ctx, std::nullopt, *conn_, "/api_video.Api/GetRecordPreview", req, resp);
  if (!answer) co_return answer.error();
  co_return MapImage("GetRecordPreview", resp.has_base_image(), resp.base_image());
}

Task<Result<domain::BaseImage>> ApiVideoClient::GetChannelLogo(const Context& ctx, Uuid channel_id,
                                                               Uuid logo_id, NullUuid user_id) {
  pb::GetChannelLogoRequest req;
  req.set_channel_id(channel_id.String());
  req.set_logo_id(logo_id.String());
  req.set_user_id(UserText(user_id));
  pb::GetChannelLogoResponse resp;
  auto answer =
      co_await UnaryInto(ctx, std::nullopt, *conn_, "/api_video.Api/GetChannelLogo", req, resp);
  if (!answer) co_return answer.error();
  co_return MapImage("GetChannelLogo", resp.has_base_image(), resp.base_image());
}

Task<Result<domain::BaseImage>> ApiVideoClient::GetChannelBanner(const Context& ctx,
                                                                 Uuid channel_id, Uuid banner_id,
                                                                 NullUuid user_id) {
  pb::GetChannelBannerRequest req;
  req.set_channel_id(channel_id.String());
  req.set_banner_id(banner_id.String());
  req.set_user_id(UserText(user_id));
  pb::GetChannelBannerResponse resp;
  auto answer =
      co_await UnaryInto(ctx, std::nullopt, *conn_, "/api_video.Api/GetChannelBanner", req, resp);
  if (!answer) co_return answer.error();
  co_return MapImage("GetChannelBanner", resp.has_base_image(), resp.base_image());
}

Task<Result<domain::BaseImage>> ApiVideoClient::GetPlaylistPreview(const Context& ctx,
                                                                   Uuid playlist_id,
                                                                   NullUuid user_id) {
  pb::GetPlaylistPreviewRequest req;
  req.set_playlist_id(playlist_id.String());
  req.set_user_id(UserText(user_id));
  pb::GetPlaylistPreviewResponse resp;
  auto answer =
      co_await UnaryInto(ctx, std::nullopt, *conn_, "/api_video.Api/GetPlaylistPreview", req, resp);
  if (!answer) co_return answer.error();
  co_return MapImage("GetPlaylistPreview", resp.has_base_image(), resp.base_image());
}

Task<Result<domain::BaseImage>> ApiVideoClient::GetPlaylistPreviewByID(const Context& ctx,
                                                                       Uuid playlist_id,
                                                                       Uuid preview_id,
                                                                       NullUuid user_id) {
  pb::GetPlaylistPreviewByIDRequest req;
  req.set_playlist_id(playlist_id.String());
  req.set_preview_id(preview_id.String());
  req.set_user_id(UserText(user_id));
  pb::GetPlaylistPreviewByIDResponse resp;
  auto answer = co_await UnaryInto(ctx, std::nullopt, *conn_,
                                   "/api_video.Api/GetPlaylistPreviewByID", req, resp);
  if (!answer) co_return answer.error();
  co_return MapImage("GetPlaylistPreviewByID", resp.has_base_image(), resp.base_image());
}

Task<Result<std::string>> ApiVideoClient::GetRecordSprites(const Context& ctx, Uuid record_id,
                                                           NullUuid user_id) {
  pb::GetRecordSpritesRequest req;
  req.set_record_id(record_id.String());
  req.set_user_id(UserText(user_id));
  pb::GetRecordSpritesResponse resp;
  auto answer =
      co_await UnaryInto(ctx, std::nullopt, *conn_, "/api_video.Api/GetRecordSprites", req, resp);
  if (!answer) co_return answer.error();
  co_return std::move(*resp.mutable_spritess3path());
}

Task<Result<domain::Playlist>> ApiVideoClient::GetPlaylistByID(const Context& ctx,
                                                               Uuid playlist_id) {
  pb::GetPlaylistByIDRequest req;
  req.set_playlist_id(playlist_id.String());
  pb::GetPlaylistByIDResponse resp;
  auto answer =
      co_await UnaryInto(ctx, RequestLimit(), *conn_, "/api_video.Api/GetPlaylistByID", req, resp);
  if (!answer) {
    logger_->Error(fmt::format("grpc-murn-video-api GetPlaylistByID  GetPlaylistByID with err {}",
                               answer.error().Text()));
    co_return answer.error();
  }
  co_return MapPlaylist(resp);
}

Task<Result<domain::AdBanner>> ApiVideoClient::GetAdBanner(const Context& ctx, Uuid banner_id) {
  pb::GetAdBannerRequest req;
  req.set_id(banner_id.String());
  pb::GetAdBannerResponse resp;
  auto answer =
      co_await UnaryInto(ctx, std::nullopt, *conn_, "/api_video.Api/GetAdBanner", req, resp);
  if (!answer) co_return answer.error();
  co_return MapAdBanner(resp);
}

}  // namespace md::peers

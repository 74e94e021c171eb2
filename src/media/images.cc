// Images: a record's previews and sprites, a channel's logo and banner, a playlist's preview and
// ad banners. Previews, logos, banners and playlist previews are image documents with one file per
// size; the operation picks a size, reads that file and answers it with a long "Cache-Control".
// The handler's edge (OperationRoute, handler.h) parses each request (its refusals answered before
// the closing step is armed) and writes the operation's outcome.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "domain/models.h"
#include "media/file_paths.h"
#include "media/handler.h"
#include "media/operations.h"
#include "util/paths.h"

namespace md::media {

namespace {

constexpr std::string_view kImageCacheControl = "max-age=3600, immutable";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kRussian = "ru-RU";  // answers whose text is always Russian

// The media type of an image by its name's ending; ".vtt" only where `vtt` allows it.
std::string_view ImageContentType(std::string_view name, bool vtt = false) {
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".webp")) return "image/webp";
  if (vtt && name.ends_with(".vtt")) return "text/vtt";
  return kOctetStream;
}

// Sprites know fewer endings: ".jpeg" and ".png" are not among them.
std::string_view SpriteContentType(std::string_view name) {
  if (name.ends_with(".jpg")) return "image/jpeg";
  if (name.ends_with(".webp")) return "image/webp";
  if (name.ends_with(".vtt")) return "text/vtt";
  return kOctetStream;
}

// The directory part of the request's path ("/a/b/c" -> "/a/b").
std::string_view RequestDir(const http::Exchange& ex) {
  const std::string_view path = ex.Req().Path();
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The end of an image request's parsing: the request path's directory (which names a cloud
// file's local copy) and the caller, both the exchange's.
template <class Request>
Request WithDirAndCaller(const http::Exchange& ex, Request req) {
  req.dir = RequestDir(ex);
  req.caller = &ex.caller();
  return req;
}

constexpr std::string_view kChannelParseLog =
    "try parse channel id {} from request by user id: {} and err : {}";

// The small banner's failed fetch is logged with the text of a malformed channel ID.
std::string ChannelParseLine(const ChannelImageRequest& req, const Error& err) {
  return fmt::format(kChannelParseLog, req.channel_text, req.caller->user.uuid.String(),
                     err.Text());
}

// The image steps shared by previews, logos, banners and playlist previews: the lookup's answer,
// the document, the size's file and its fetch. A failed fetch is logged with its bare error, or as
// ChannelParseLine when `parse_line_of` is set.
Task<Outcome> ServeImage(const Frame& frame, RequestInfo& rq, Result<domain::BaseImage> image,
                         const ImageShape& shape, std::string_view dir, bool on_cloud,
                         const ChannelImageRequest* parse_line_of = nullptr) {
  if (!image) {  // the data interactor has logged it
    co_return Refusal::Status(api::GRPCToHTTPErrorCode(image.error()))
        .Because(image.error().Text());
  }
  auto parsed = domain::SharedImageData(image->ImageData);
  if (!parsed) {
    rq.log->Error(parsed.error().Text());
    co_return Refusal::Status(500, kRussian).Because(parsed.error().Text());
  }
  const std::shared_ptr<const domain::ImageData> doc = std::move(parsed).value();
  // The video API promises every size of the image's kind; a document without the asked one is
  // answered as a missing file rather than with an empty key.
  const auto* entry = doc->Derivatives.BySize(shape.size);
  if (entry == nullptr || !entry->has_value() || (*entry)->FilePath.empty()) {
    std::string text =
        fmt::format("image {} has no file of size {}", image->ID.String(), shape.size);
    rq.log->Error(text);
    co_return Refusal::Status(404).Because(std::move(text));
  }
  const std::string& file_path = (*entry)->FilePath;

  FetchSpec spec;
  spec.key = file_path;
  spec.store_id = doc->S3ID;
  spec.is_on_cloud = on_cloud;
  spec.use_local_copy = true;
  // The local copy is named after the request's directory, the size and the file's name: the size
  // keeps two sizes whose files share a name from answering each other's copy.
  if (on_cloud) spec.cache_name = PathJoin({dir, shape.size, PathBase(file_path)});
  spec.stream = true;
  auto file = co_await frame.Fetch(rq, std::move(spec));
  if (!file) {
    rq.log->Error(parse_line_of ? ChannelParseLine(*parse_line_of, file.error())
                                : file.error().Text());
    co_return FetchRefusal(file.error());
  }
  const std::string_view type = ImageContentType(file->FileName, shape.vtt);
  co_return Stream{std::move(file).value(), type, kImageCacheControl, shape.content_length};
}

// Parses a UUID parameter that must be one into `id`; a failure logs the parser's error and is
// the validation error under `path`.
std::optional<Refusal> ParseId(const RequestInfo& rq, std::string_view text, std::string_view path,
                               Uuid& id) {
  auto parsed = Uuid::Parse(text);
  if (parsed) {
    id = *parsed;
    return std::nullopt;
  }
  rq.log->Error(parsed.error().Text());
  return Refusal::Validation(path, parsed.error().Text());
}

// An empty parameter: the log line "error get <name> query param from request" and a 400 with
// the operation's texts.
Refusal Missing(const RequestInfo& rq, std::string_view name, std::string_view texts_of) {
  rq.log->Error(fmt::format("error get {} query param from request", name));
  return Refusal::Text(400, fmt::format("получение {} из запроса", texts_of),
                       fmt::format("get {} query param from request", texts_of));
}

// The resolution parameter into `size`: present and one of the kind's sizes.
std::optional<Refusal> ReadResolution(const http::Exchange& ex, const RequestInfo& rq,
                                      bool (*accepted)(std::string_view), std::string_view& size) {
  const std::string_view resolution = ex.Param("resolution");
  if (resolution.empty()) return Missing(rq, "resolution", "resolution");
  if (!accepted(resolution)) {
    rq.log->Error("incorrect file resolution");
    return Refusal::Text(400, "неверное разрешение файла", "incorrect file resolution");
  }
  size = resolution;
  return std::nullopt;
}

// ---- record previews and sprites ------------------------------------------------------------

struct RecordPreviewOp {
  std::string_view logger;
  ImageShape shape;  // an empty size: the ":resolution" parameter names it
};
constexpr RecordPreviewOp kMinPreview{
    .logger = "GetMinPreview", .shape = {.size = "360", .content_length = true, .vtt = true}};
constexpr RecordPreviewOp kOriginalPreview{.logger = "GetOriginalPreview",
                                           .shape = {.size = "1080", .content_length = false}};
// Logs under the name of the original size's operation.
constexpr RecordPreviewOp kPreviewDerivative{.logger = "GetOriginalPreview",
                                             .shape = {.size = "", .content_length = false}};

Parsed<RecordPreviewRequest> ParseRecordPreview(const http::Exchange& ex, const RequestInfo& rq,
                                                const RecordPreviewOp& op) {
  RecordPreviewRequest req;
  req.record_text = ex.Param("record_id");
  if (req.record_text.empty()) return Missing(rq, "record_id", "record_id");
  const std::string_view preview_text = ex.Param("preview_id");
  if (preview_text.empty()) return Missing(rq, "preview_id", "preview_id");
  req.shape = op.shape;
  if (req.shape.size.empty()) {  // checked before any ID is parsed
    if (auto refusal = ReadResolution(ex, rq, domain::IsPreviewDerivativeSize, req.shape.size)) {
      return std::move(*refusal);
    }
  }
  if (auto refusal = ParseId(rq, req.record_text, "RecordID parsing", req.record_id)) {
    return std::move(*refusal);
  }
  if (auto refusal = ParseId(rq, preview_text, "PreviewID parsing", req.preview_id)) {
    return std::move(*refusal);
  }
  return WithDirAndCaller(ex, std::move(req));
}

Task<Status> RecordPreviewRoute(const Frame& frame, http::Exchange& ex, const RecordPreviewOp& op) {
  return OperationRoute(
      frame, ex, op.logger,
      [&ex, &op](const RequestInfo& rq) { return ParseRecordPreview(ex, rq, op); }, &RecordPreview,
      "GetFile", &RecordPreviewRequest::record_text);
}

Parsed<SpriteRequest> ParseSprite(const http::Exchange& ex, const RequestInfo& rq) {
  SpriteRequest req;
  req.record_text = ex.Param("record_id");
  if (req.record_text.empty()) return Missing(rq, "record_id", "record_id");
  req.filename = ex.Param("filename");
  if (req.filename.empty()) return Missing(rq, "filename", "filename");
  if (auto refusal = ParseId(rq, req.record_text, "RecordID parsing", req.record_id)) {
    return std::move(*refusal);
  }
  return req;
}

Task<Status> RecordSpritesRoute(const Frame& frame, http::Exchange& ex) {
  return OperationRoute(
      frame, ex, "GetRecordSprites", [&ex](const RequestInfo& rq) { return ParseSprite(ex, rq); },
      &RecordSprite, "GetSpritesFile", &SpriteRequest::record_text);
}

// ---- channel logos and banners ----------------------------------------------------------------

struct ChannelImageOp {
  std::string_view logger;
  std::string_view label;
  bool banner;            // banner, else logo
  std::string_view size;  // empty: the ":resolution" parameter names it
  // Where a malformed channel ID is logged: the operation's logger, else the handler's own, and
  // the text before the common one.
  bool channel_log_named;
  std::string_view channel_log_prefix;
  // The text before the common one when the image ID is malformed (always the handler's logger).
  std::string_view image_log_prefix;
  bool fetch_log_as_parse;  // a fetch error is logged with the channel parse text
};

constexpr ChannelImageOp kChannelMinLogo{.logger = "GetChannelMinLogo",
                                         .label = "GetChannelLogo",
                                         .banner = false,
                                         .size = "32",
                                         .channel_log_named = false,
                                         .channel_log_prefix = "GetChannelMinLogo ",
                                         .image_log_prefix = "GetChannelMinLogo ",
                                         .fetch_log_as_parse = false};
constexpr ChannelImageOp kChannelOriginalLogo{.logger = "GetChannelOriginalLogo",
                                              .label = "GetChannelOriginalLogo",
                                              .banner = false,
                                              .size = "128",
                                              .channel_log_named = true,
                                              .channel_log_prefix = "",
                                              .image_log_prefix = "GetChannelMinLogo ",
                                              .fetch_log_as_parse = false};
constexpr ChannelImageOp kChannelLogoDerivative{.logger = "GetChannelLogoDerivative",
                                                .label = "GetChannelLogoDerivative",
                                                .banner = false,
                                                .size = "",
                                                .channel_log_named = true,
                                                .channel_log_prefix = "",
                                                .image_log_prefix = "",
                                                .fetch_log_as_parse = false};
constexpr ChannelImageOp kChannelMinBanner{.logger = "GetChannelMinBanner",
                                           .label = "GetChannelBanner",
                                           .banner = true,
                                           .size = "148",
                                           .channel_log_named = true,
                                           .channel_log_prefix = "",
                                           .image_log_prefix = "GetChannelMinLogo ",
                                           .fetch_log_as_parse = true};
constexpr ChannelImageOp kChannelOriginalBanner{.logger = "GetChannelOriginalBanner",
                                                .label = "GetChannelBanner",
                                                .banner = true,
                                                .size = "296",
                                                .channel_log_named = true,
                                                .channel_log_prefix = "",
                                                .image_log_prefix = "GetChannelMinLogo ",
                                                .fetch_log_as_parse = false};
// Logs under the name of the original size's operation.
constexpr ChannelImageOp kChannelBannerDerivative{.logger = "GetChannelOriginalBanner",
                                                  .label = "GetChannelBanner",
                                                  .banner = true,
                                                  .size = "",
                                                  .channel_log_named = true,
                                                  .channel_log_prefix = "",
                                                  .image_log_prefix = "GetChannelMinLogo ",
                                                  .fetch_log_as_parse = false};

Parsed<ChannelImageRequest> ParseChannelImage(const Frame& frame, const http::Exchange& ex,
                                              const RequestInfo& rq, const ChannelImageOp& op) {
  ChannelImageRequest req;
  req.banner = op.banner;
  req.fetch_log_as_parse = op.fetch_log_as_parse;
  const std::string_view image_text = ex.Param(op.banner ? "banner_id" : "logo_id");
  req.channel_text = ex.Param("channel_id");

  auto channel_id = Uuid::Parse(req.channel_text);
  if (!channel_id) {
    const std::string line =
        fmt::format("{}{}", op.channel_log_prefix,
                    fmt::format(kChannelParseLog, req.channel_text, rq.user_id.String(),
                                channel_id.error().Text()));
    (op.channel_log_named ? rq.log : frame.Deps().logger)->Error(line);
    return Refusal::Text(400, "некорректный канал", "incorrect channel");
  }
  req.channel_id = *channel_id;
  auto image_id = Uuid::Parse(image_text);
  if (!image_id) {
    frame.Deps().logger->Error(fmt::format(
        "{}try parse {} id {} from request by user id: {} and err : {}", op.image_log_prefix,
        op.banner ? "banner" : "logo", image_text, rq.user_id.String(), image_id.error().Text()));
    if (op.banner) return Refusal::Text(400, "некорректный баннер", "incorrect banner");
    return Refusal::Text(400, "некорректный логотип", "incorrect logo");
  }
  req.image_id = *image_id;
  req.shape.size = op.size;
  if (req.shape.size.empty()) {
    if (auto refusal = ReadResolution(
            ex, rq, op.banner ? domain::IsBannerDerivativeSize : domain::IsLogoDerivativeSize,
            req.shape.size)) {
      return std::move(*refusal);
    }
  }
  return WithDirAndCaller(ex, std::move(req));
}

Task<Status> ChannelImageRoute(const Frame& frame, http::Exchange& ex, const ChannelImageOp& op) {
  return OperationRoute(
      frame, ex, op.logger,
      [&frame, &ex, &op](const RequestInfo& rq) { return ParseChannelImage(frame, ex, rq, op); },
      &ChannelImage, op.label, &ChannelImageRequest::channel_text, false);
}

// ---- playlist previews ------------------------------------------------------------------------

Parsed<PlaylistPreviewRequest> ParsePlaylistPreview(const http::Exchange& ex, const RequestInfo& rq,
                                                    bool by_id) {
  PlaylistPreviewRequest req;
  req.playlist_text = ex.Param("playlist_id");
  if (req.playlist_text.empty()) return Missing(rq, "playlist_id", "playlist_id");
  const std::string_view preview_text = ex.Param("preview_id");
  if (by_id && preview_text.empty()) return Missing(rq, "preview_id", "preview_id");
  req.shape.content_length = false;
  if (auto refusal = ReadResolution(ex, rq, domain::IsPreviewDerivativeSize, req.shape.size)) {
    return std::move(*refusal);
  }
  if (auto refusal = ParseId(rq, req.playlist_text, "PlaylistID parsing", req.playlist_id)) {
    return std::move(*refusal);
  }
  if (by_id) {
    Uuid preview_id;
    if (auto refusal = ParseId(rq, preview_text, "PreviewID parsing", preview_id)) {
      return std::move(*refusal);
    }
    req.preview_id = preview_id;
  }
  return WithDirAndCaller(ex, std::move(req));
}

Task<Status> PlaylistPreviewRoute(const Frame& frame, http::Exchange& ex, bool by_id) {
  const std::string_view name = by_id ? "GetPlaylistPreviewByID" : "GetPlaylistPreview";
  return OperationRoute(
      frame, ex, name,
      [&ex, by_id](const RequestInfo& rq) { return ParsePlaylistPreview(ex, rq, by_id); },
      &PlaylistPreview, name, &PlaylistPreviewRequest::playlist_text);
}

// ---- ad banners -------------------------------------------------------------------------------

Parsed<AdBannerRequest> ParseAdBanner(const http::Exchange& ex, const RequestInfo& rq) {
  AdBannerRequest req;
  req.banner_text = ex.Param("banner_id");
  if (req.banner_text.empty()) return Missing(rq, "banner_id", "record_id");
  const std::string_view object_text = ex.Param("object_id");
  if (object_text.empty()) return Missing(rq, "object_id", "preview_id");
  req.banner_type = ex.Param("banner_type");
  if (req.banner_type.empty()) return Missing(rq, "banner_type", "preview_id");
  if (auto refusal = ParseId(rq, req.banner_text, "RecordID parsing", req.banner_id)) {
    return std::move(*refusal);
  }
  if (auto refusal = ParseId(rq, object_text, "PreviewID parsing", req.object_id)) {
    return std::move(*refusal);
  }
  req.resolution = ex.Param("resolution");
  return req;
}

Task<Status> AdBannerRoute(const Frame& frame, http::Exchange& ex) {
  return OperationRoute(
      frame, ex, "GetAdBanner", [&ex](const RequestInfo& rq) { return ParseAdBanner(ex, rq); },
      &AdBanner, "GetAdBanner", &AdBannerRequest::banner_text);
}

}  // namespace

// ---- the operations ---------------------------------------------------------------------------

Task<Outcome> RecordPreview(const Frame& frame, RequestInfo& rq, const RecordPreviewRequest& req) {
  if (auto limit = frame.Limit(rq); !limit) co_return RefusalOf(limit.error());
  auto on_cloud =
      co_await frame.CheckAccess(rq, req.record_id, Frame::AccessKind::kRecord, req.record_text);
  if (!on_cloud) co_return RefusalOf(on_cloud.error());
  auto image = co_await frame.Deps().data->GetRecordPreview(rq.ctx, req.record_id, req.preview_id,
                                                            req.caller->user);
  co_return co_await ServeImage(frame, rq, std::move(image), req.shape, req.dir, *on_cloud);
}

Task<Outcome> RecordSprite(const Frame& frame, RequestInfo& rq, const SpriteRequest& req) {
  if (auto limit = frame.Limit(rq); !limit) co_return RefusalOf(limit.error());
  auto on_cloud =
      co_await frame.CheckAccess(rq, req.record_id, Frame::AccessKind::kRecord, req.record_text);
  if (!on_cloud) co_return RefusalOf(on_cloud.error());
  auto file_info = Frame::RecordFileData(co_await frame.AskRecordFile(rq, req.record_id));
  if (!file_info) co_return RefusalOf(file_info.error());
  const auto& data = *file_info->data;

  // Without a sprites directory the name would address the store's root: nothing to serve.
  if (data.Sprites.empty()) {
    std::string text = fmt::format("record {} has no sprites directory", req.record_text);
    rq.log->Error(text);
    co_return Refusal::Status(404).Because(std::move(text));
  }
  // A name such as ".." would climb out of the directory.
  auto key = KeyUnderDir(data.Sprites, req.filename);
  if (!key) {
    co_return Refusal::Text(403, "Запрещено", "Forbidden")
        .Because(fmt::format("sprite name {} leaves its directory", req.filename));
  }
  FetchSpec spec;
  spec.key = std::move(*key);
  spec.store_id = data.S3Id;
  spec.is_on_cloud = *on_cloud;
  spec.use_local_copy = true;
  spec.stream = true;
  auto file = co_await frame.Fetch(rq, std::move(spec));
  if (!file) {
    rq.log->Error(file.error().Text());
    co_return FetchRefusal(file.error());
  }
  const std::string_view type = SpriteContentType(file->FileName);
  co_return Stream{std::move(file).value(), type, kImageCacheControl, false};
}

Task<Outcome> ChannelImage(const Frame& frame, RequestInfo& rq, const ChannelImageRequest& req) {
  if (auto limit = frame.Limit(rq); !limit) co_return RefusalOf(limit.error());
  auto on_cloud =
      co_await frame.CheckAccess(rq, req.channel_id, Frame::AccessKind::kChannel, req.channel_text);
  if (!on_cloud) co_return RefusalOf(on_cloud.error());
  auto& data = *frame.Deps().data;
  Result<domain::BaseImage> image = Error("no image asked");
  if (req.banner) {
    image = co_await data.GetChannelBanner(rq.ctx, req.channel_id, req.image_id, req.caller->user);
  } else {
    image = co_await data.GetChannelLogo(rq.ctx, req.channel_id, req.image_id, req.caller->user);
  }
  co_return co_await ServeImage(frame, rq, std::move(image), req.shape, req.dir, *on_cloud,
                                req.fetch_log_as_parse ? &req : nullptr);
}

Task<Outcome> PlaylistPreview(const Frame& frame, RequestInfo& rq,
                              const PlaylistPreviewRequest& req) {
  if (auto limit = frame.Limit(rq); !limit) co_return RefusalOf(limit.error());
  auto& data = *frame.Deps().data;
  auto playlist = co_await data.GetPlaylistByID(rq.ctx, req.playlist_id);
  if (!playlist) {  // the data interactor has logged it
    co_return Refusal::Status(api::GRPCToHTTPErrorCode(playlist.error()))
        .Because(playlist.error().Text());
  }
  // Keyed by the channel's canonical text, so that a channel image asked for by that text shares
  // the decision.
  auto on_cloud = co_await frame.CheckAccess(rq, playlist->ChannelID, Frame::AccessKind::kChannel);
  if (!on_cloud) co_return RefusalOf(on_cloud.error());
  Result<domain::BaseImage> image = Error("no image asked");
  if (req.preview_id) {
    image = co_await data.GetPlaylistPreviewByID(rq.ctx, req.playlist_id, *req.preview_id,
                                                 req.caller->user);
  } else {
    image = co_await data.GetPlaylistPreview(rq.ctx, req.playlist_id, req.caller->user);
  }
  co_return co_await ServeImage(frame, rq, std::move(image), req.shape, req.dir, *on_cloud);
}

Task<Outcome> AdBanner(const Frame& frame, RequestInfo& rq, const AdBannerRequest& req) {
  if (auto limit = frame.Limit(rq); !limit) co_return RefusalOf(limit.error());
  auto banner = co_await frame.Deps().api->GetAdBanner(rq.ctx, req.banner_id);
  if (!banner) {
    rq.log->Error(banner.error().Text());
    co_return Refusal::Status(500).Because(banner.error().Text());
  }
  // The video API promises at least one image document; without one there is no store to read.
  if (banner->BannerData.empty()) {
    std::string text = fmt::format("ad banner {} has no image document", req.banner_text);
    rq.log->Error(text);
    co_return Refusal::Status(404).Because(std::move(text));
  }
  FetchSpec spec;
  spec.key = PathJoin({"ad_banners", req.banner_id.String(), "object_id", req.object_id.String(),
                       "banner_type", req.banner_type, std::string(req.resolution) + ".webp"});
  spec.store_id = banner->BannerData.front().S3ID;
  spec.stream = true;
  auto file = co_await frame.Fetch(rq, std::move(spec));
  if (!file) {
    rq.log->Error(file.error().Text());
    co_return FetchRefusal(file.error());
  }
  co_return Stream{std::move(file).value(), "image/webp", kImageCacheControl};
}

Task<Status> Handler::GetMinPreview(http::Exchange& ex) {
  return RecordPreviewRoute(frame_, ex, kMinPreview);
}
Task<Status> Handler::GetOriginalPreview(http::Exchange& ex) {
  return RecordPreviewRoute(frame_, ex, kOriginalPreview);
}
Task<Status> Handler::GetPreviewDerivative(http::Exchange& ex) {
  return RecordPreviewRoute(frame_, ex, kPreviewDerivative);
}
Task<Status> Handler::GetRecordSprites(http::Exchange& ex) {
  return RecordSpritesRoute(frame_, ex);
}
Task<Status> Handler::GetChannelMinLogo(http::Exchange& ex) {
  return ChannelImageRoute(frame_, ex, kChannelMinLogo);
}
Task<Status> Handler::GetChannelOriginalLogo(http::Exchange& ex) {
  return ChannelImageRoute(frame_, ex, kChannelOriginalLogo);
}
Task<Status> Handler::GetChannelLogoDerivative(http::Exchange& ex) {
  return ChannelImageRoute(frame_, ex, kChannelLogoDerivative);
}
Task<Status> Handler::GetChannelMinBanner(http::Exchange& ex) {
  return ChannelImageRoute(frame_, ex, kChannelMinBanner);
}
Task<Status> Handler::GetChannelOriginalBanner(http::Exchange& ex) {
  return ChannelImageRoute(frame_, ex, kChannelOriginalBanner);
}
Task<Status> Handler::GetChannelBannerDerivative(http::Exchange& ex) {
  return ChannelImageRoute(frame_, ex, kChannelBannerDerivative);
}
Task<Status> Handler::GetPlaylistPreview(http::Exchange& ex) {
  return PlaylistPreviewRoute(frame_, ex, false);
}
Task<Status> Handler::GetPlaylistPreviewByID(http::Exchange& ex) {
  return PlaylistPreviewRoute(frame_, ex, true);
}
Task<Status> Handler::GetAdBanner(http::Exchange& ex) {
  return AdBannerRoute(frame_, ex);
}

}  // namespace md::media

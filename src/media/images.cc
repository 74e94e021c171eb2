// Images: a record's previews and sprites, a channel's logo and banner, a playlist's preview and
// ad banners. Previews, logos, banners and playlist previews are image documents with one file per
// size; the operation picks a size, reads that file and answers it with a long "Cache-Control".

#include <fmt/format.h>

#include <functional>
#include <string>
#include <utility>

#include "domain/models.h"
#include "media/file_paths.h"
#include "media/handler.h"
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

// How an image document is answered once looked up.
struct ImageAnswer {
  std::string_view size;  // the derivative served: "32" ... "1080"
  bool on_cloud = false;
  bool content_length = true;
  bool vtt = false;  // ".vtt" is "text/vtt"
  // The log line of a failed fetch; empty = the bare error.
  std::function<std::string(const Error&)> fetch_log;
};

// The image steps shared by previews, logos, banners and playlist previews: the lookup's answer,
// the document, the size's file, the fetch and the paced answer.
Task<Status> ServeImage(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                        Result<domain::BaseImage> image, ImageAnswer how) {
  if (!image) {  // the data interactor has logged it
    rq.Fail(image.error().Text());
    co_return co_await frame.AnswerStatus(ex, rq, api::GRPCToHTTPErrorCode(image.error()));
  }
  auto parsed = domain::SharedImageData(image->ImageData);
  if (!parsed) {
    rq.log->Error(parsed.error().Text());
    rq.Fail(parsed.error().Text());
    co_return co_await frame.AnswerStatus(ex, rq, 500, kRussian);
  }
  const std::shared_ptr<const domain::ImageData> doc = std::move(parsed).value();
  // The video API promises every size of the image's kind; a document without the asked one is
  // answered as a missing file rather than with an empty key.
  const auto* entry = doc->Derivatives.BySize(how.size);
  if (entry == nullptr || !entry->has_value() || (*entry)->FilePath.empty()) {
    const std::string text =
        fmt::format("image {} has no file of size {}", image->ID.String(), how.size);
    rq.log->Error(text);
    rq.Fail(text);
    co_return co_await frame.AnswerStatus(ex, rq, 404);
  }
  const std::string& file_path = (*entry)->FilePath;

  FetchSpec spec;
  spec.key = file_path;
  spec.store_id = doc->S3ID;
  spec.is_on_cloud = how.on_cloud;
  spec.use_local_copy = true;
  // The local copy is named after the request's directory, the size and the file's name: the size
  // keeps two sizes whose files share a name from answering each other's copy.
  if (how.on_cloud) spec.cache_name = PathJoin({RequestDir(ex), how.size, PathBase(file_path)});
  spec.stream = true;
  auto file = co_await frame.Fetch(rq, std::move(spec));
  if (!file) {
    rq.log->Error(how.fetch_log ? how.fetch_log(file.error()) : file.error().Text());
    co_return co_await frame.AnswerFetchError(ex, rq, file.error());
  }
  const std::string_view type = ImageContentType(file->FileName, how.vtt);
  co_return co_await frame.StreamFile(ex, rq, std::move(file).value(), type, kImageCacheControl,
                                      how.content_length);
}

// Parses a UUID parameter that must be one; a failure logs the parser's error and answers the
// validation error under `path`.
Task<Step<Uuid>> ParseId(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                         std::string_view text, std::string_view path) {
  auto id = Uuid::Parse(text);
  if (id) co_return *id;
  rq.log->Error(id.error().Text());
  auto st = co_await frame.AnswerValidation(ex, rq, path, id.error().Text());
  co_return Answered{std::move(st)};
}

// An empty parameter: the log line "error get <name> query param from request" and a 400 with
// the operation's texts.
Task<Status> AnswerMissing(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                           std::string_view name, std::string_view texts_of) {
  rq.log->Error(fmt::format("error get {} query param from request", name));
  co_return co_await frame.AnswerText(ex, rq, 400, fmt::format("получение {} из запроса", texts_of),
                                      fmt::format("get {} query param from request", texts_of));
}

// The resolution parameter: present and one of the kind's sizes.
Task<Step<std::string_view>> ReadResolution(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                                            bool (*accepted)(std::string_view)) {
  const std::string_view resolution = ex.Param("resolution");
  if (resolution.empty()) {
    auto st = co_await AnswerMissing(frame, ex, rq, "resolution", "resolution");
    co_return Answered{std::move(st)};
  }
  if (!accepted(resolution)) {
    rq.log->Error("incorrect file resolution");
    auto st = co_await frame.AnswerText(ex, rq, 400, "неверное разрешение файла",
                                        "incorrect file resolution");
    co_return Answered{std::move(st)};
  }
  co_return resolution;
}

// ---- record previews and sprites ------------------------------------------------------------

struct RecordPreviewOp {
  std::string_view logger;
  std::string_view size;  // empty: the ":resolution" parameter names it
  bool content_length;
  bool vtt;
};
constexpr RecordPreviewOp kMinPreview{
    .logger = "GetMinPreview", .size = "360", .content_length = true, .vtt = true};
constexpr RecordPreviewOp kOriginalPreview{
    .logger = "GetOriginalPreview", .size = "1080", .content_length = false, .vtt = false};
// Logs under the name of the original size's operation.
constexpr RecordPreviewOp kPreviewDerivative{
    .logger = "GetOriginalPreview", .size = "", .content_length = false, .vtt = false};

Task<Status> RecordPreview(const Frame& frame, http::Exchange& ex, const RecordPreviewOp& op) {
  auto rq = frame.Begin(ex, op.logger);
  const std::string_view record_text = ex.Param("record_id");
  if (record_text.empty()) {
    co_return co_await AnswerMissing(frame, ex, rq, "record_id", "record_id");
  }
  const std::string_view preview_text = ex.Param("preview_id");
  if (preview_text.empty()) {
    co_return co_await AnswerMissing(frame, ex, rq, "preview_id", "preview_id");
  }
  std::string_view size = op.size;
  if (size.empty()) {  // checked before any ID is parsed
    auto resolution = co_await ReadResolution(frame, ex, rq, domain::IsPreviewDerivativeSize);
    if (!resolution) co_return resolution.Answer();
    size = *resolution;
  }
  auto record_id = co_await ParseId(frame, ex, rq, record_text, "RecordID parsing");
  if (!record_id) co_return record_id.Answer();
  auto preview_id = co_await ParseId(frame, ex, rq, preview_text, "PreviewID parsing");
  if (!preview_id) co_return preview_id.Answer();

  auto closing = frame.Close(rq, "GetFile", record_text);
  if (auto limit = co_await frame.Limit(ex, rq); !limit) co_return limit.Answer();
  auto on_cloud =
      co_await frame.CheckAccess(ex, rq, *record_id, Frame::AccessKind::kRecord, record_text);
  if (!on_cloud) co_return on_cloud.Answer();
  auto image =
      co_await frame.Deps().data->GetRecordPreview(rq.ctx, *record_id, *preview_id, rq.user);
  co_return co_await ServeImage(
      frame, ex, rq, std::move(image),
      {.size = size, .on_cloud = *on_cloud, .content_length = op.content_length, .vtt = op.vtt});
}

Task<Status> RecordSprites(const Frame& frame, http::Exchange& ex) {
  auto rq = frame.Begin(ex, "GetRecordSprites");
  const std::string_view record_text = ex.Param("record_id");
  if (record_text.empty()) {
    co_return co_await AnswerMissing(frame, ex, rq, "record_id", "record_id");
  }
  const std::string_view filename = ex.Param("filename");
  if (filename.empty()) {
    co_return co_await AnswerMissing(frame, ex, rq, "filename", "filename");
  }
  auto record_id = co_await ParseId(frame, ex, rq, record_text, "RecordID parsing");
  if (!record_id) co_return record_id.Answer();

  auto closing = frame.Close(rq, "GetSpritesFile", record_text);
  if (auto limit = co_await frame.Limit(ex, rq); !limit) co_return limit.Answer();
  auto on_cloud =
      co_await frame.CheckAccess(ex, rq, *record_id, Frame::AccessKind::kRecord, record_text);
  if (!on_cloud) co_return on_cloud.Answer();
  auto file_info = co_await frame.RecordFileData(ex, rq, *record_id);
  if (!file_info) co_return file_info.Answer();
  const auto& data = *file_info->data;

  // Without a sprites directory the name would address the store's root: nothing to serve.
  if (data.Sprites.empty()) {
    const std::string text = fmt::format("record {} has no sprites directory", record_text);
    rq.log->Error(text);
    rq.Fail(text);
    co_return co_await frame.AnswerStatus(ex, rq, 404);
  }
  auto file = co_await frame.FetchUnderDir(ex, rq, data.Sprites, filename, "sprite name", data.S3Id,
                                           *on_cloud, true);
  if (!file) co_return file.Answer();
  const std::string_view type = SpriteContentType(file->FileName);
  co_return co_await frame.StreamFile(ex, rq, std::move(*file), type, kImageCacheControl, false);
}

// ---- channel logos and banners ----------------------------------------------------------------

constexpr std::string_view kChannelParseLog =
    "try parse channel id {} from request by user id: {} and err : {}";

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

Task<Status> ChannelImage(const Frame& frame, http::Exchange& ex, const ChannelImageOp& op) {
  auto rq = frame.Begin(ex, op.logger);
  const std::string_view image_param = op.banner ? "banner_id" : "logo_id";
  const std::string_view image_text = ex.Param(image_param);
  const std::string_view channel_text = ex.Param("channel_id");
  const std::string user_text = rq.user_id.String();

  auto channel_id = Uuid::Parse(channel_text);
  if (!channel_id) {
    const std::string line = fmt::format(
        "{}{}", op.channel_log_prefix,
        fmt::format(kChannelParseLog, channel_text, user_text, channel_id.error().Text()));
    (op.channel_log_named ? rq.log : frame.Deps().logger)->Error(line);
    co_return co_await frame.AnswerText(ex, rq, 400, "некорректный канал", "incorrect channel");
  }
  auto image_id = Uuid::Parse(image_text);
  if (!image_id) {
    frame.Deps().logger->Error(fmt::format(
        "{}try parse {} id {} from request by user id: {} and err : {}", op.image_log_prefix,
        op.banner ? "banner" : "logo", image_text, user_text, image_id.error().Text()));
    if (op.banner) {
      co_return co_await frame.AnswerText(ex, rq, 400, "некорректный баннер", "incorrect banner");
    }
    co_return co_await frame.AnswerText(ex, rq, 400, "некорректный логотип", "incorrect logo");
  }
  std::string_view size = op.size;
  if (size.empty()) {
    auto resolution = co_await ReadResolution(
        frame, ex, rq, op.banner ? domain::IsBannerDerivativeSize : domain::IsLogoDerivativeSize);
    if (!resolution) co_return resolution.Answer();
    size = *resolution;
  }

  auto closing = frame.Close(rq, op.label, channel_text, false);
  if (auto limit = co_await frame.Limit(ex, rq); !limit) co_return limit.Answer();
  auto on_cloud =
      co_await frame.CheckAccess(ex, rq, *channel_id, Frame::AccessKind::kChannel, channel_text);
  if (!on_cloud) co_return on_cloud.Answer();
  auto& data = *frame.Deps().data;
  Result<domain::BaseImage> image = Error("no image asked");
  if (op.banner) {
    image = co_await data.GetChannelBanner(rq.ctx, *channel_id, *image_id, rq.user);
  } else {
    image = co_await data.GetChannelLogo(rq.ctx, *channel_id, *image_id, rq.user);
  }
  ImageAnswer how{.size = size, .on_cloud = *on_cloud, .content_length = true};
  if (op.fetch_log_as_parse) {
    how.fetch_log = [channel = std::string(channel_text), user_text](const Error& err) {
      return fmt::format(kChannelParseLog, channel, user_text, err.Text());
    };
  }
  co_return co_await ServeImage(frame, ex, rq, std::move(image), std::move(how));
}

// ---- playlist previews ------------------------------------------------------------------------

Task<Status> PlaylistPreview(const Frame& frame, http::Exchange& ex, bool by_id) {
  const std::string_view name = by_id ? "GetPlaylistPreviewByID" : "GetPlaylistPreview";
  auto rq = frame.Begin(ex, name);
  const std::string_view playlist_text = ex.Param("playlist_id");
  if (playlist_text.empty()) {
    co_return co_await AnswerMissing(frame, ex, rq, "playlist_id", "playlist_id");
  }
  const std::string_view preview_text = ex.Param("preview_id");
  if (by_id && preview_text.empty()) {
    co_return co_await AnswerMissing(frame, ex, rq, "preview_id", "preview_id");
  }
  auto size = co_await ReadResolution(frame, ex, rq, domain::IsPreviewDerivativeSize);
  if (!size) co_return size.Answer();
  auto playlist_id = co_await ParseId(frame, ex, rq, playlist_text, "PlaylistID parsing");
  if (!playlist_id) co_return playlist_id.Answer();
  Uuid preview_id;
  if (by_id) {
    auto parsed = co_await ParseId(frame, ex, rq, preview_text, "PreviewID parsing");
    if (!parsed) co_return parsed.Answer();
    preview_id = *parsed;
  }

  auto closing = frame.Close(rq, name, playlist_text);
  if (auto limit = co_await frame.Limit(ex, rq); !limit) co_return limit.Answer();
  auto& data = *frame.Deps().data;
  auto playlist = co_await data.GetPlaylistByID(rq.ctx, *playlist_id);
  if (!playlist) {  // the data interactor has logged it
    rq.Fail(playlist.error().Text());
    co_return co_await frame.AnswerStatus(ex, rq, api::GRPCToHTTPErrorCode(playlist.error()));
  }
  // Keyed by the channel's canonical text, so that a channel image asked for by that text shares
  // the decision.
  auto on_cloud =
      co_await frame.CheckAccess(ex, rq, playlist->ChannelID, Frame::AccessKind::kChannel);
  if (!on_cloud) co_return on_cloud.Answer();
  Result<domain::BaseImage> image = Error("no image asked");
  if (by_id) {
    image = co_await data.GetPlaylistPreviewByID(rq.ctx, *playlist_id, preview_id, rq.user);
  } else {
    image = co_await data.GetPlaylistPreview(rq.ctx, *playlist_id, rq.user);
  }
  co_return co_await ServeImage(frame, ex, rq, std::move(image),
                                {.size = *size, .on_cloud = *on_cloud, .content_length = false});
}

// ---- ad banners -------------------------------------------------------------------------------

// Ad banners are public: no user, no access check, no cloud instance. The key is built from the
// request; the banner's document names only the store.
Task<Status> AdBanner(const Frame& frame, http::Exchange& ex) {
  auto rq = frame.Begin(ex, "GetAdBanner");
  const std::string_view banner_text = ex.Param("banner_id");
  if (banner_text.empty()) {
    co_return co_await AnswerMissing(frame, ex, rq, "banner_id", "record_id");
  }
  const std::string_view object_text = ex.Param("object_id");
  if (object_text.empty()) {
    co_return co_await AnswerMissing(frame, ex, rq, "object_id", "preview_id");
  }
  const std::string_view banner_type = ex.Param("banner_type");
  if (banner_type.empty()) {
    co_return co_await AnswerMissing(frame, ex, rq, "banner_type", "preview_id");
  }
  auto banner_id = co_await ParseId(frame, ex, rq, banner_text, "RecordID parsing");
  if (!banner_id) co_return banner_id.Answer();
  auto object_id = co_await ParseId(frame, ex, rq, object_text, "PreviewID parsing");
  if (!object_id) co_return object_id.Answer();

  auto closing = frame.Close(rq, "GetAdBanner", banner_text);
  if (auto limit = co_await frame.Limit(ex, rq); !limit) co_return limit.Answer();
  auto banner = co_await frame.Deps().api->GetAdBanner(rq.ctx, *banner_id);
  if (!banner) {
    rq.log->Error(banner.error().Text());
    rq.Fail(banner.error().Text());
    co_return co_await frame.AnswerStatus(ex, rq, 500);
  }
  // The video API promises at least one image document; without one there is no store to read.
  if (banner->BannerData.empty()) {
    const std::string text = fmt::format("ad banner {} has no image document", banner_text);
    rq.log->Error(text);
    rq.Fail(text);
    co_return co_await frame.AnswerStatus(ex, rq, 404);
  }
  const std::string resolution = std::string(ex.Param("resolution")) + ".webp";
  FetchSpec spec;
  spec.key = PathJoin({"ad_banners", banner_id->String(), "object_id", object_id->String(),
                       "banner_type", banner_type, resolution});
  spec.store_id = banner->BannerData.front().S3ID;
  spec.stream = true;
  auto file = co_await frame.Fetch(rq, std::move(spec));
  if (!file) {
    rq.log->Error(file.error().Text());
    co_return co_await frame.AnswerFetchError(ex, rq, file.error());
  }
  co_return co_await frame.StreamFile(ex, rq, std::move(file).value(), "image/webp",
                                      kImageCacheControl);
}

}  // namespace

Task<Status> Handler::GetMinPreview(http::Exchange& ex) {
  return Guarded(RecordPreview(frame_, ex, kMinPreview));
}
Task<Status> Handler::GetOriginalPreview(http::Exchange& ex) {
  return Guarded(RecordPreview(frame_, ex, kOriginalPreview));
}
Task<Status> Handler::GetPreviewDerivative(http::Exchange& ex) {
  return Guarded(RecordPreview(frame_, ex, kPreviewDerivative));
}
Task<Status> Handler::GetRecordSprites(http::Exchange& ex) {
  return Guarded(RecordSprites(frame_, ex));
}
Task<Status> Handler::GetChannelMinLogo(http::Exchange& ex) {
  return Guarded(ChannelImage(frame_, ex, kChannelMinLogo));
}
Task<Status> Handler::GetChannelOriginalLogo(http::Exchange& ex) {
  return Guarded(ChannelImage(frame_, ex, kChannelOriginalLogo));
}
Task<Status> Handler::GetChannelLogoDerivative(http::Exchange& ex) {
  return Guarded(ChannelImage(frame_, ex, kChannelLogoDerivative));
}
Task<Status> Handler::GetChannelMinBanner(http::Exchange& ex) {
  return Guarded(ChannelImage(frame_, ex, kChannelMinBanner));
}
Task<Status> Handler::GetChannelOriginalBanner(http::Exchange& ex) {
  return Guarded(ChannelImage(frame_, ex, kChannelOriginalBanner));
}
Task<Status> Handler::GetChannelBannerDerivative(http::Exchange& ex) {
  return Guarded(ChannelImage(frame_, ex, kChannelBannerDerivative));
}
Task<Status> Handler::GetPlaylistPreview(http::Exchange& ex) {
  return Guarded(PlaylistPreview(frame_, ex, false));
}
Task<Status> Handler::GetPlaylistPreviewByID(http::Exchange& ex) {
  return Guarded(PlaylistPreview(frame_, ex, true));
}
Task<Status> Handler::GetAdBanner(http::Exchange& ex) {
  return Guarded(AdBanner(frame_, ex));
}

}  // namespace md::media

#include "api/routes.h"

#include "http/middlewares.h"

namespace md::api {

namespace {

using Method = MediaHandler::Task (MediaHandler::*)(http::Exchange&);

// Each returned function holds its own reference to the handler, so the routes stay valid after
// RouteDeps is gone. The call is virtual and reaches the implementation's override.
http::HandlerFunc Bind(const std::shared_ptr<MediaHandler>& handler, Method method) {
  return [handler, method](http::Exchange& ex) { return ((*handler).*method)(ex); };
}

}  // namespace

void AddRoutes(http::Router& router, const RouteDeps& d) {
  router.Front().gzip = -1;  // zlib's default level

  const AccessDeps access{d.api, d.logger, d.errors, d.users};
  auto v1 = router.NewGroup("/v1");
  auto v1_token = v1.NewGroup("", V1Access(access));
  v1_token.GET("/:record_id/:file_path", Bind(d.handler, &MediaHandler::GetFile));

  auto v2 = router.NewGroup("/v2", V2Access(access));
  auto records = v2.NewGroup("/records");
  auto channels = v2.NewGroup("/channels");
  auto playlists = v2.NewGroup("/playlists");
  auto ad_banners = v2.NewGroup("/ad_banners");

  const auto& h = d.handler;
  records.GET("/:record_id/hls/:m3u8_file", Bind(h, &MediaHandler::GetM3u8));
  records.GET("/:record_id/hls/:resolution/:ts_file", Bind(h, &MediaHandler::GetTs));
  records.GET("/:record_id/previews/:preview_id/min", Bind(h, &MediaHandler::GetMinPreview));
  records.GET("/:record_id/previews/:preview_id/original",
              Bind(h, &MediaHandler::GetOriginalPreview));
  records.GET("/:record_id/previews/:preview_id/:resolution",
              Bind(h, &MediaHandler::GetPreviewDerivative));
  records.GET("/:record_id/sprites/:filename", Bind(h, &MediaHandler::GetRecordSprites));
  records.GET("/:record_id/records_files/:records_file_id/sprites/:filename",
              Bind(h, &MediaHandler::GetRecordSprites));
  records.GET("/:record_id/records_file/:records_file_id/sprites/:filename",
              Bind(h, &MediaHandler::GetRecordSprites));
  records.GET("/:record_id/asr/:lang/speech_to_text.json",
              Bind(h, &MediaHandler::GetSpeechToTextJSON));
  records.GET("/:record_id/asr/:lang/speech_to_text.vtt",
              Bind(h, &MediaHandler::GetSpeechToTextVTT));
  records.GET("/:record_id/records_files/:record_file_id/asr/:lang/speech_to_text.json",
              Bind(h, &MediaHandler::GetSpeechToTextJSON));
  records.GET("/:record_id/records_files/:record_file_id/asr/:lang/speech_to_text.vtt",
              Bind(h, &MediaHandler::GetSpeechToTextVTT));

  channels.GET("/:channel_id/banner/:banner_id/min", Bind(h, &MediaHandler::GetChannelMinBanner));
  channels.GET("/:channel_id/banner/:banner_id/original",
               Bind(h, &MediaHandler::GetChannelOriginalBanner));
  channels.GET("/:channel_id/banner/:banner_id/:resolution",
               Bind(h, &MediaHandler::GetChannelBannerDerivative));
  channels.GET("/:channel_id/logo/:logo_id/min", Bind(h, &MediaHandler::GetChannelMinLogo));
  channels.GET("/:channel_id/logo/:logo_id/original",
               Bind(h, &MediaHandler::GetChannelOriginalLogo));
  channels.GET("/:channel_id/logo/:logo_id/:resolution",
               Bind(h, &MediaHandler::GetChannelLogoDerivative));

  ad_banners.GET("/:banner_id/object_id/:object_id/banner_type/:banner_type/:resolution",
                 Bind(h, &MediaHandler::GetAdBanner));

  playlists.GET("/:playlist_id/preview/:resolution", Bind(h, &MediaHandler::GetPlaylistPreview));
  playlists.GET("/:playlist_id/preview/:preview_id/:resolution",
                Bind(h, &MediaHandler::GetPlaylistPreviewByID));
}

}  // namespace md::api

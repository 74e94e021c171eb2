#pragma once
// The media routes' handler: one operation per kind of media. The router binds each route to one
// of these; the production implementation is media::Handler.

#include "http/exchange.h"

namespace md::api {

// The access middlewares leave who asks in the exchange's caller (http::Exchange::caller).

class MediaHandler {
 public:
  virtual ~MediaHandler() = default;
  using Task = http::Task<Status>;
  virtual Task GetM3u8(http::Exchange& ex) = 0;
  virtual Task GetTs(http::Exchange& ex) = 0;
  virtual Task GetFile(http::Exchange& ex) = 0;
  virtual Task GetMinPreview(http::Exchange& ex) = 0;
  virtual Task GetOriginalPreview(http::Exchange& ex) = 0;
  virtual Task GetPreviewDerivative(http::Exchange& ex) = 0;
  virtual Task GetRecordSprites(http::Exchange& ex) = 0;
  virtual Task GetSpeechToTextJSON(http::Exchange& ex) = 0;
  virtual Task GetSpeechToTextVTT(http::Exchange& ex) = 0;
  virtual Task GetChannelMinBanner(http::Exchange& ex) = 0;
  virtual Task GetChannelOriginalBanner(http::Exchange& ex) = 0;
  virtual Task GetChannelBannerDerivative(http::Exchange& ex) = 0;
  virtual Task GetChannelMinLogo(http::Exchange& ex) = 0;
  virtual Task GetChannelOriginalLogo(http::Exchange& ex) = 0;
  virtual Task GetChannelLogoDerivative(http::Exchange& ex) = 0;
  virtual Task GetAdBanner(http::Exchange& ex) = 0;
  virtual Task GetPlaylistPreview(http::Exchange& ex) = 0;
  virtual Task GetPlaylistPreviewByID(http::Exchange& ex) = 0;
};

}  // namespace md::api

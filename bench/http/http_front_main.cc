// The service's HTTP front on its own, for load tests: the real Server (global chain, service
// routes, media routes) with media operations and peers that answer at once.
//
//   bench_http_front <port> [threads]
//
// Logs JSON lines (both request lines per request) to standard error.

#include <cstdlib>
#include <iostream>

#include "api/server.h"
#include "http/router.h"

namespace {

using md::Error;
using md::Result;
using md::Status;
using md::Uuid;
using md::http::Exchange;
using md::http::Task;

class NoMedia final : public md::api::MediaHandler {
 public:
// Each use defines one coroutine; co_return is what makes the body a coroutine, and override makes
// the compiler reject a name the interface does not declare.
#define MD_NO_MEDIA(name)              \
  Task name(Exchange&) override {      \
    co_return md::http::ErrNotFound(); \
  }
  MD_NO_MEDIA(GetM3u8)
  MD_NO_MEDIA(GetTs)
  MD_NO_MEDIA(GetFile)
  MD_NO_MEDIA(GetMinPreview)
  MD_NO_MEDIA(GetOriginalPreview)
  MD_NO_MEDIA(GetPreviewDerivative)
  MD_NO_MEDIA(GetRecordSprites)
  MD_NO_MEDIA(GetSpeechToTextJSON)
  MD_NO_MEDIA(GetSpeechToTextVTT)
  MD_NO_MEDIA(GetChannelMinBanner)
  MD_NO_MEDIA(GetChannelOriginalBanner)
  MD_NO_MEDIA(GetChannelBannerDerivative)
  MD_NO_MEDIA(GetChannelMinLogo)
  MD_NO_MEDIA(GetChannelOriginalLogo)
  MD_NO_MEDIA(GetChannelLogoDerivative)
  MD_NO_MEDIA(GetAdBanner)
  MD_NO_MEDIA(GetPlaylistPreview)
  MD_NO_MEDIA(GetPlaylistPreviewByID)
#undef MD_NO_MEDIA
};

class NoTokens final : public md::api::UserMiddleware {
 public:
  md::http::Task<Result<Uuid>> GetUserIDByToken(const md::Context&, std::string) override {
    co_return Error("no tokens here");
  }
};

class NoUsers final : public md::domain::UserService {
 public:
  md::http::Task<Result<md::domain::User>> GetUserByID(const md::Context&, Uuid) override {
    co_return Error("no users here");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_http_front <port> [threads]\n";
    return 2;
  }
  md::logging::Config cfg;
  cfg.ServiceName = "media-delivery";
  cfg.RequestIDFieldName = "X-Request-Id";
  cfg.Encoding = "json";
  cfg.DisableStacktrace = true;
  auto logger = md::logging::NewLogger(cfg);
  // Has to come before the logger is dereferenced for the server below.
  if (!logger.ok()) {
    std::cerr << logger.error().Text() << "\n";
    return 1;
  }
  md::api::ListenOptions listen;
  listen.host = "127.0.0.1";
  listen.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  md::api::Server::Options options;
  // Without a thread argument the runtime receives 0 instead of a count.
  options.runtime = std::make_shared<md::http::Runtime>(
      argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 0);
  auto server = md::api::Server::New(*logger, std::make_shared<md::api::ErrorService>(),
                                     std::make_shared<NoMedia>(), std::make_shared<NoTokens>(),
                                     std::make_shared<NoUsers>(), listen, {}, std::move(options));
  // Any return from Start leads to the error output and exit code 1; there is no path to a zero
  // exit code.
  const Status st = server->Start();
  std::cerr << st.error().Text() << "\n";
  return 1;
}

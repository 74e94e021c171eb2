#include "http/instance.h"

namespace md::http {

const std::vector<std::string>& FixedCorsAllowHeaders() {
  static const std::vector<std::string> kHeaders = {"Origin",
                                                    "Content-Type",
                                                    "Accept",
                                                    "Authorization",
                                                    "m-browser-type",
                                                    "m-browser-version",
                                                    "m-device-brand",
                                                    "m-device-model",
                                                    "m-device-type",
                                                    "m-os",
                                                    "m-os-version",
                                                    "m-platform",
                                                    "m-screen-height",
                                                    "m-screen-width",
                                                    "accept-language",
                                                    "pragma",
                                                    "Cache-Control",
                                                    "Content-Encoding",
                                                    "Content-Disposition",
                                                    "Content-Length",
                                                    "X-Request-Id",
                                                    "sec-ch-ua",
                                                    "sec-ch-ua-mobile",
                                                    "sec-ch-ua-platform",
                                                    "Range",
                                                    "If-None-Match"};
  return kHeaders;
}

HandlerFunc NotFoundRoute() {
  return [](Exchange& ex) -> Task<Status> {
    co_return co_await ex.JSON(404, R"({"code":404,"message":"Method not found"})");
  };
}

bool SkipTracing(const Exchange& ex) {
  const std::string_view p = ex.RoutePath();
  return p == "/" || p == "/api/v1/health" || p == "/metrics" || p == "/api/v1/ready";
}

std::unique_ptr<Router> NewInstance(InstanceOptions o) {
  auto router = std::make_unique<Router>();
  FrontSteps& front = router->Front();
  if (o.recover) front.recover = std::move(o.recover);
  if (o.metrics) {
    front.metrics = o.metrics;
    router->GET("/metrics", o.metrics->ScrapeHandler());
  }
  front.tracing.emplace(o.trace_service, SkipTracing, std::move(o.span_opener));
  router->Any("/", NotFoundRoute());

  std::vector<std::string> expose = std::move(o.expose_headers);
  expose.emplace_back("Content-Type");
  expose.emplace_back("Content-Length");

  front.log.emplace(o.logger ? o.logger : logging::Logger::Discard(), o.request_log);

  CorsConfig cors;
  cors.allow_origins = std::move(o.cors_allow_origins);
  cors.allow_methods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE", "OPTIONS"};
  cors.allow_headers = FixedCorsAllowHeaders();
  cors.allow_headers.insert(cors.allow_headers.end(), o.cors_allow_headers.begin(),
                            o.cors_allow_headers.end());
  cors.allow_credentials = true;
  cors.expose_headers = std::move(expose);
  front.cors.emplace(std::move(cors));
  return router;
}

}  // namespace md::http

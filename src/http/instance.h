#pragma once
// The HTTP instance: a Router with the service's global steps in place (panic recovery, request
// metrics and "/metrics", tracing, the root not-found route, the request logger and CORS). Gzip
// and the media routes are added by the caller before sealing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/middlewares.h"
#include "http/router.h"

namespace md::http {

// The request headers every browser client may send, beyond the configured ones.
const std::vector<std::string>& FixedCorsAllowHeaders();

struct InstanceOptions {
  logging::LoggerPtr logger;
  RequestLoggerConfig request_log;
  std::optional<PlainLog> recover;          // panic recovery (outermost) with its line writer
  std::shared_ptr<RequestMetrics> metrics;  // null: no request metrics and no "/metrics"
  std::vector<std::string> expose_headers;  // followed by "Content-Type", "Content-Length"
  std::vector<std::string> cors_allow_origins;
  std::vector<std::string> cors_allow_headers;  // after the fixed list
  std::string trace_service = "zelt_delivery";
  SpanOpener span_opener;  // null: obs::TraceFunc
};

std::unique_ptr<Router> NewInstance(InstanceOptions options);

// 404 {"code":404,"message":"Method not found"}.
HandlerFunc NotFoundRoute();

// Skips tracing for "/", "/api/v1/health", "/metrics" and "/api/v1/ready".
bool SkipTracing(const Exchange& ex);

}  // namespace md::http

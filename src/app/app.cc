#include "app/app.h"

#include <chrono>

#include "api/errors.h"
#include "domain/cache.h"
#include "obs/metrics.h"

namespace md::app {

namespace {
// Lifetimes of the one expiring cache.
constexpr auto kCacheDefaultExpiration = std::chrono::minutes(5);
constexpr auto kCacheCleanupInterval = std::chrono::minutes(10);
}  // namespace

App::App(config::Config config, logging::LoggerPtr logger)
    : config_(std::move(config)), logger_(std::move(logger)) {
  if (!logger_) logger_ = logging::Logger::Discard();
}

App::~App() = default;

Status App::Start() {
  if (auto st = RegisterMetrics(); !st) return st;
  if (auto st = InitTracing(Context::Background()); !st) return st;
  InitErrorService();
  InitCache();
  // Serving comes with the HTTP server; until then start-up ends once the parts are assembled.
  return Ok();
}

Status App::RegisterMetrics() {
  if (auto st = obs::RegisterMetrics(); !st) {
    return Error::Grpc(GrpcCode::kInternal, st.error().Text());
  }
  return Ok();
}

Status App::InitTracing(const Context& /*ctx*/) {
  if (!config_.Infrastructure.tracing.main.isEnabled) return Ok();
  logger_->Warn("tracing is enabled but this build has no trace exporter; spans are not exported");
  return Ok();
}

void App::InitErrorService() {
  error_service_ = std::make_shared<const api::ErrorService>();
}

void App::InitCache() {
  cache_ = std::make_shared<domain::Cache>(kCacheDefaultExpiration, kCacheCleanupInterval);
}

}  // namespace md::app

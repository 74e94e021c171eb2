#pragma once
// The application object: owns a copy of the configuration and wires the service's components in
// a fixed order. Only this module reads the configuration and builds objects from it.

#include <memory>

#include "app/config/config.h"
#include "app/logging/logger.h"
#include "util/context.h"
#include "util/result.h"

namespace md::api {
class ErrorService;
}  // namespace md::api
namespace md::domain {
class Cache;
}  // namespace md::domain

namespace md::app {

class App {
 public:
  App(config::Config config, logging::LoggerPtr logger);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Assembles the service step by step; the first failing step ends start-up with its error.
  Status Start();

  const config::Config& Cfg() const { return config_; }
  const logging::LoggerPtr& Log() const { return logger_; }
  // Made by Start; null before it (or when it failed earlier).
  const std::shared_ptr<const api::ErrorService>& ErrorService() const { return error_service_; }
  const std::shared_ptr<domain::Cache>& Cache() const { return cache_; }

 private:
  Status RegisterMetrics();
  Status InitTracing(const Context& ctx);
  void InitErrorService();
  void InitCache();

  config::Config config_;
  logging::LoggerPtr logger_;
  std::shared_ptr<const api::ErrorService> error_service_;
  std::shared_ptr<domain::Cache> cache_;
};

}  // namespace md::app

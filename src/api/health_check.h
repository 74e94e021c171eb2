#pragma once
// Readiness: GET "/api/v1/ready" runs every component's check at the same time and answers
// {"status":..,"health":{"errors":[..],<name>:<bool>..}}: 200 for OK or WARN, 504 for FAIL.
// The component list is fixed at construction; CheckReady may run for many requests at once.

#include <atomic>
#include <memory>
#include <vector>

#include "http/exchange.h"
#include "logging/logger.h"
#include "obs/health.h"

namespace md::api {

class ExtendedHealthCheckService {
 public:
  // An empty list is allowed (and logged at warn level).
  ExtendedHealthCheckService(logging::LoggerPtr logger,
                             std::vector<std::shared_ptr<obs::MonitoredService>> components);

  struct Report {
    int http_status = 200;
    std::string body;  // JSON, no trailing line feed
  };
  // Runs the checks; components answering "component not initialized" are left out. Once
  // Stopping() was called: FAIL (504) with the error "shutting down", without running them.
  http::Task<Report> Check() const;
  // The service is stopping: a balancer must send it nothing new. Thread-safe.
  void Stopping() { stopping_ = true; }
  // The route handler.
  http::Task<Status> CheckReady(http::Exchange& ex) const;

 private:
  logging::LoggerPtr logger_;
  std::vector<std::shared_ptr<obs::MonitoredService>> components_;
  std::atomic<bool> stopping_{false};
};

}  // namespace md::api

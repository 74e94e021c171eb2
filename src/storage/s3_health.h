#pragma once
// The readiness component of one S3 store: probes the store's endpoint and remembers a success
// for 10 seconds, so frequent readiness probes do not each reach the store. Checks of one
// component may overlap: a check that finds a probe running waits for it and shares its outcome.
// Safe for concurrent use.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "obs/health.h"
#include "storage/s3_api.h"

namespace md::storage {

struct S3HealthProbeState;

using HealthClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kHealthSuccessTTL{10};
inline constexpr std::chrono::milliseconds kHealthProbeTimeout{3000};

class S3HealthCheckService : public obs::MonitoredService {
 public:
  // `connection` may be null: the component then reports "component not initialized". `store_id`
  // names the store in the log line of a failed check.
  S3HealthCheckService(std::shared_ptr<S3Api> connection, obs::HCStatus error_status,
                       logging::LoggerPtr logger, HealthClock clock = {},
                       std::chrono::milliseconds probe_timeout = kHealthProbeTimeout,
                       std::string store_id = {});
  ~S3HealthCheckService() override;

  boost::asio::awaitable<Status> Check() override;
  obs::HCStatus ErrorStatus() const override { return error_status_; }
  std::string Name() const override { return "S3"; }

 private:
  // Empty when the store answered, else why it did not.
  boost::asio::awaitable<std::string> ProbeOnce();

  std::shared_ptr<S3Api> connection_;
  std::string store_id_;
  obs::HCStatus error_status_;
  logging::LoggerPtr logger_;
  HealthClock clock_;
  std::chrono::milliseconds probe_timeout_;
  std::shared_ptr<S3HealthProbeState> shared_;
};

std::shared_ptr<obs::MonitoredService> NewS3HealthCheckService(std::shared_ptr<S3Api> connection,
                                                               obs::HCStatus error_status,
                                                               logging::LoggerPtr logger,
                                                               std::string store_id = {});

// One component per store connection, in the given order, all with failure status "FAIL";
// `store_ids[i]` (when given) names the store of `connections[i]` in the log.
std::vector<std::shared_ptr<obs::MonitoredService>> NewS3HealthComponents(
    const std::vector<std::shared_ptr<S3Api>>& connections, logging::LoggerPtr logger,
    const std::vector<std::string>& store_ids = {});

}  // namespace md::storage

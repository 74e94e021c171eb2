#pragma once
// Readiness checks: components report their state; ExtendedHealthCheckService (http side) runs
// them in parallel and answers "/api/v1/ready".

#include <boost/asio/awaitable.hpp>
#include <string>

#include "util/result.h"

namespace md::obs {

using HCStatus = std::string;  // "OK", "WARN", "FAIL"
inline constexpr const char* kStatusOK = "OK";
inline constexpr const char* kStatusWarn = "WARN";
inline constexpr const char* kStatusFail = "FAIL";

// "component not initialized": a component that returns it is left out of the report.
const Error& ErrComponentNotInitialized();

class MonitoredService {
 public:
  virtual ~MonitoredService() = default;
  virtual boost::asio::awaitable<Status> Check() = 0;
  virtual HCStatus ErrorStatus() const = 0;
  virtual std::string Name() const = 0;
};

}  // namespace md::obs

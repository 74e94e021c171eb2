#pragma once
// The service's request-duration histogram and the process-wide metric registry that "/metrics"
// serves. The application registers the histogram once at start and hands it to the components
// that observe; observations are safe from any thread. Each thread counts its observations on its
// own; they reach the registry's series when a scrape reads the registry through CollectRegistry.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace prometheus {
class Registry;
struct MetricFamily;
}  // namespace prometheus

namespace md::obs {

inline constexpr const char* kRequestTimeName = "media_gate_request_processing_time_ms";
inline constexpr const char* kRequestTimeHelp =
    "Histogram of response time for handler in mseconds";
inline constexpr const char* kRequestTimeLabel = "request";
// Upper bounds in milliseconds; +Inf is implicit.
const std::vector<double>& RequestTimeBuckets();

// The registry of the process; other components add their own metric families to it. It merges a
// family registered twice under the same name and labels.
std::shared_ptr<prometheus::Registry> DefaultRegistry();

// The request-duration histogram on one registry. Thread-safe (an observation takes no lock and
// writes nothing another thread writes); the registry must outlive it.
class RequestTimeHistogram {
 public:
  // Adds the family to `registry`. Error: the registry's reason (a clash of names or types).
  static Result<std::shared_ptr<RequestTimeHistogram>> Register(prometheus::Registry& registry);
  // Records one observation in milliseconds under the label value `request`.
  void Observe(std::string_view request, double ms);

  struct State;
  explicit RequestTimeHistogram(std::unique_ptr<State> state);
  ~RequestTimeHistogram();

 private:
  std::unique_ptr<State> state_;
};

// Registers the service's histogram in `registry` (the default one serves "/metrics"). A registry
// that holds it already fails with "duplicate metrics collector registration attempted".
Result<std::shared_ptr<RequestTimeHistogram>> RegisterMetrics(prometheus::Registry& registry);

// The families of `registry`, after adding to its request-duration histograms what every thread
// observed since the last scrape. Every reader of a registry goes through here.
std::vector<prometheus::MetricFamily> CollectRegistry(const prometheus::Registry& registry);

// The gauge media_delivery_build_info{version,commit} of 1, in the process's meter.
void RegisterBuildInfo(std::string_view version, std::string_view commit);

// The default registry in the Prometheus text exposition format.
std::string SerializeDefaultRegistry();

}  // namespace md::obs

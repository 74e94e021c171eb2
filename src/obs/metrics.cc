#include "obs/metrics.h"

#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <shared_mutex>

#include <unordered_map>
#include "obs/meter.h"

namespace md::obs {

struct RequestTimeHistogram::State {
  prometheus::Family<prometheus::Histogram>* family = nullptr;
  // Label value -> series; series live as long as the family, so the pointers stay valid.
  std::shared_mutex mu;
  std::unordered_map<std::string, prometheus::Histogram*> series;
};

const std::vector<double>& RequestTimeBuckets() {
  static const std::vector<double> buckets{1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000};
  return buckets;
}

std::shared_ptr<prometheus::Registry> DefaultRegistry() {
  // Never destroyed: request threads may still record while the process exits.
  static const auto* registry = new std::shared_ptr<prometheus::Registry>(
      std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Merge));
  return *registry;
}

RequestTimeHistogram::RequestTimeHistogram(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
RequestTimeHistogram::~RequestTimeHistogram() = default;

Result<std::shared_ptr<RequestTimeHistogram>> RequestTimeHistogram::Register(
    prometheus::Registry& registry) {
  auto state = std::make_unique<State>();
  try {
    state->family = &prometheus::BuildHistogram()
                         .Name(kRequestTimeName)
                         .Help(kRequestTimeHelp)
                         .Register(registry);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return std::make_shared<RequestTimeHistogram>(std::move(state));
}

void RequestTimeHistogram::Observe(std::string_view request, double ms) {
  const std::string label(request);
  prometheus::Histogram* series = nullptr;
  {
    std::shared_lock lock(state_->mu);
    auto it = state_->series.find(label);
    if (it != state_->series.end()) series = it->second;
  }
  if (series == nullptr) {
    std::unique_lock lock(state_->mu);
    auto& slot = state_->series[label];
    if (slot == nullptr) {
      slot = &state_->family->Add({{kRequestTimeLabel, label}}, RequestTimeBuckets());
    }
    series = slot;
  }
  series->Observe(ms);
}

Result<std::shared_ptr<RequestTimeHistogram>> RegisterMetrics(prometheus::Registry& registry) {
  // The registry merges a family added twice; the service's own histogram must be added once.
  for (const auto& family : registry.Collect()) {
    if (family.name == kRequestTimeName) {
      return Error("duplicate metrics collector registration attempted");
    }
  }
  return RequestTimeHistogram::Register(registry);
}

void RegisterBuildInfo(std::string_view version, std::string_view commit) {
  DefaultMeter()
      .Gauge("media_delivery_build_info",
             "The running build: 1, labelled with its version and commit.", {"version", "commit"},
             {version, commit})
      .Inc();
}

std::string SerializeDefaultRegistry() {
  return prometheus::TextSerializer().Serialize(DefaultRegistry()->Collect());
}

}  // namespace md::obs

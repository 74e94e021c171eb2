#include "obs/metrics.h"

#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "obs/meter.h"
#include "util/serial.h"
#include "util/sharded_key.h"

namespace md::obs {

namespace {

// The histograms of every registry, so that a scrape of a registry can fold theirs in first.
struct Histograms {
  std::mutex mu;
  std::vector<RequestTimeHistogram::State*> all;  // guarded by mu
};

Histograms& TheHistograms() {
  static auto* histograms = new Histograms();  // never destroyed: histograms may outlive main
  return *histograms;
}

}  // namespace

// Each thread counts an observation into its own tally slots (obs/meter.h: a bucket's count, the
// sum in nanoseconds); a scrape adds what every thread counted since the last scrape to the
// registry's series, which it then reads.
struct RequestTimeHistogram::State {
  static constexpr std::size_t kBuckets = 11;          // ten bounds and +Inf
  static constexpr std::size_t kSlots = kBuckets + 1;  // then the sum
  struct Label {
    std::size_t first = tally::kNoSlot;
    prometheus::Histogram* series = nullptr;  // made at the first scrape that finds counts
    std::int64_t folded[kSlots] = {};         // what the series holds already
  };

  const std::uint64_t serial = NextSerial();
  const prometheus::Registry* registry = nullptr;
  prometheus::Family<prometheus::Histogram>* family = nullptr;
  std::mutex mu;
  std::unordered_map<std::string, Label, HashedKeyHash, HashedKeyEqual> labels;  // guarded by mu

  // The first tally slot of `request`'s series; the calling thread remembers it.
  std::size_t SlotsOf(std::string_view request) {
    using Known = std::unordered_map<std::string, std::size_t, HashedKeyHash, HashedKeyEqual>;
    // Keyed by serial, not address: a later histogram may reuse a destroyed one's address.
    thread_local std::vector<std::pair<std::uint64_t, std::unique_ptr<Known>>> mine;
    Known* known = nullptr;
    for (auto& [owner, map] : mine) {
      if (owner == serial) known = map.get();
    }
    if (known == nullptr) known = mine.emplace_back(serial, std::make_unique<Known>()).second.get();
    const HashedKey key(request);
    if (auto it = known->find(key); it != known->end()) return it->second;
    std::size_t first = tally::kNoSlot;
    {
      std::lock_guard lock(mu);
      auto it = labels.find(key);
      if (it == labels.end()) it = labels.emplace(std::string(request), Label{}).first;
      if (it->second.first == tally::kNoSlot) it->second.first = tally::Reserve(kSlots);
      first = it->second.first;
    }
    if (first != tally::kNoSlot) known->emplace(std::string(request), first);
    return first;
  }

  void Fold() {
    std::lock_guard lock(mu);
    for (auto& [name, label] : labels) {
      if (label.first == tally::kNoSlot) continue;
      std::int64_t now[kSlots];
      bool moved = false;
      for (std::size_t i = 0; i < kSlots; ++i) {
        now[i] = tally::Sum(label.first + i);
        moved = moved || now[i] != label.folded[i];
      }
      if (!moved) continue;
      if (label.series == nullptr) {
        label.series = &family->Add({{kRequestTimeLabel, name}}, RequestTimeBuckets());
      }
      std::vector<double> buckets(kBuckets);
      for (std::size_t i = 0; i < kBuckets; ++i) {
        buckets[i] = static_cast<double>(now[i] - label.folded[i]);
      }
      const double sum = static_cast<double>(now[kBuckets] - label.folded[kBuckets]) / 1e6;
      label.series->ObserveMultiple(buckets, sum);
      std::copy(std::begin(now), std::end(now), std::begin(label.folded));
    }
  }
};

const std::vector<double>& RequestTimeBuckets() {
  // An observation belongs to the first bucket whose bound is not below it: 7 ms falls under 10,
  // and 12000 ms under +Inf.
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
    : state_(std::move(state)) {
  Histograms& h = TheHistograms();
  std::lock_guard lock(h.mu);
  h.all.push_back(state_.get());
}

RequestTimeHistogram::~RequestTimeHistogram() {
  Histograms& h = TheHistograms();
  std::lock_guard lock(h.mu);
  std::erase(h.all, state_.get());
}

Result<std::shared_ptr<RequestTimeHistogram>> RequestTimeHistogram::Register(
    prometheus::Registry& registry) {
  auto state = std::make_unique<State>();
  state->registry = &registry;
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
  const std::size_t first = state_->SlotsOf(request);
  if (first == tally::kNoSlot) return;
  const auto& bounds = RequestTimeBuckets();
  // The bucket prometheus counts it in: the first bound not below it.
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), ms) - bounds.begin());
  tally::Add(first + bucket, 1);
  tally::Add(first + State::kBuckets, std::llround(ms * 1e6));
}

std::vector<prometheus::MetricFamily> CollectRegistry(const prometheus::Registry& registry) {
  {
    Histograms& h = TheHistograms();
    std::lock_guard lock(h.mu);
    for (RequestTimeHistogram::State* state : h.all) {
      if (state->registry == &registry) state->Fold();
    }
  }
  return registry.Collect();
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
  return prometheus::TextSerializer().Serialize(CollectRegistry(*DefaultRegistry()));
}

}  // namespace md::obs

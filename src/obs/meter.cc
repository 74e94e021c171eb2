#include "obs/meter.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

namespace md::obs {

namespace tally {

namespace {

// Every block ever attached; a thread that ends hands its block to the next thread that starts
// counting, so its counts stay in the sums and blocks do not pile up.
struct Blocks {
  std::mutex mu;
  std::vector<Block*> all;   // guarded by mu
  std::vector<Block*> free;  // guarded by mu
  std::size_t reserved = 0;  // slots handed out; guarded by mu
};

Blocks& TheBlocks() {
  static auto* blocks = new Blocks();  // never destroyed: threads may count during exit
  return *blocks;
}

struct Detach {
  ~Detach() {
    if (t_block == nullptr) return;
    Blocks& b = TheBlocks();
    std::lock_guard lock(b.mu);
    b.free.push_back(t_block);
    t_block = nullptr;
  }
};

}  // namespace

thread_local constinit Block* t_block = nullptr;

Chunk::Chunk() {
  for (auto& v : this->v) v.store(0, std::memory_order_relaxed);
}

Block::~Block() {
  for (auto& c : chunks) delete c.load(std::memory_order_relaxed);
}

Chunk* Block::Grow(std::size_t chunk) {
  auto* c = new Chunk();
  chunks[chunk].store(c, std::memory_order_release);
  return c;
}

std::int64_t Block::Read(std::size_t slot) const {
  const Chunk* c = chunks[slot / kChunkSlots].load(std::memory_order_acquire);
  return c == nullptr ? 0 : c->v[slot % kChunkSlots].load(std::memory_order_relaxed);
}

Block* AttachThread() {
  thread_local Detach detach;  // hands the block back when the thread ends
  (void)detach;
  Blocks& b = TheBlocks();
  std::lock_guard lock(b.mu);
  if (!b.free.empty()) {
    t_block = b.free.back();
    b.free.pop_back();
  } else {
    t_block = b.all.emplace_back(new Block());
  }
  return t_block;
}

std::int64_t Sum(std::size_t slot) {
  Blocks& b = TheBlocks();
  std::lock_guard lock(b.mu);
  std::int64_t total = 0;
  for (const Block* block : b.all) total += block->Read(slot);
  return total;
}

std::size_t Reserve(std::size_t n) {
  Blocks& b = TheBlocks();
  std::lock_guard lock(b.mu);
  if (b.reserved + n > kChunkSlots * kMaxChunks) return kNoSlot;
  const std::size_t first = b.reserved;
  b.reserved += n;
  return first;
}

}  // namespace tally

ThreadTally::ThreadTally() : slot_(tally::Reserve(1)) {
  if (slot_ == tally::kNoSlot) spare_ = std::make_unique<std::atomic<std::int64_t>>(0);
}

std::int64_t ThreadTally::Sum() const {
  return slot_ != tally::kNoSlot ? tally::Sum(slot_) : spare_->load(std::memory_order_relaxed);
}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& o) noexcept {
  if (this != &o) {
    if (remove_) remove_();
    remove_ = std::move(o.remove_);
    o.remove_ = nullptr;
  }
  return *this;
}

CallbackRegistration::~CallbackRegistration() {
  if (remove_) remove_();
}

struct Meter::Impl {
  struct Callback {
    std::uint64_t id;
    std::function<double()> read;
  };
  struct Series {
    std::vector<std::string> values;
    std::size_t first = tally::kNoSlot;  // tally slots, for a counted series
    std::vector<Callback> callbacks;     // for a callback series
  };
  struct Family {
    Type type;
    std::string help;
    std::vector<std::string> label_names;
    std::vector<double> bounds;         // histograms: exposed units
    std::vector<std::int64_t> counted;  // histograms: counting units
    double unit = 1;
    std::vector<std::unique_ptr<Series>> series;
  };

  mutable std::mutex mu;
  std::map<std::string, Family, std::less<>> families;  // guarded by mu
  std::uint64_t next_callback = 1;                      // guarded by mu

  // The family of `name`, made when missing; null when it exists with another shape.
  Family* FamilyOf(Type type, std::string_view name, std::string_view help,
                   const std::vector<std::string>& label_names) {
    auto it = families.find(name);
    if (it == families.end()) {
      it = families.emplace(std::string(name), Family{type, std::string(help), label_names}).first;
    }
    Family& f = it->second;
    if (f.type != type || f.label_names != label_names) return nullptr;
    return &f;
  }

  static Series* SeriesOf(Family& f, Labels values, std::size_t slots) {
    if (values.size() != f.label_names.size()) return nullptr;
    for (auto& s : f.series) {
      if (std::equal(s->values.begin(), s->values.end(), values.begin(), values.end())) {
        return s.get();
      }
    }
    auto s = std::make_unique<Series>();
    for (const auto v : values) s->values.emplace_back(v);
    if (slots > 0) {
      s->first = tally::Reserve(slots);
      if (s->first == tally::kNoSlot) return nullptr;
    }
    return f.series.emplace_back(std::move(s)).get();
  }

  std::size_t Counted(Type type, std::string_view name, std::string_view help,
                      const std::vector<std::string>& label_names, Labels values) {
    std::lock_guard lock(mu);
    Family* f = FamilyOf(type, name, help, label_names);
    if (f == nullptr) return tally::kNoSlot;
    Series* s = SeriesOf(*f, values, 1);
    return s == nullptr ? tally::kNoSlot : s->first;
  }
};

Meter::Meter() : impl_(std::make_shared<Impl>()) {}
Meter::~Meter() = default;

CounterSeries Meter::Counter(std::string_view name, std::string_view help,
                             const std::vector<std::string>& label_names, Labels values) {
  return CounterSeries(impl_->Counted(Type::kCounter, name, help, label_names, values));
}

GaugeSeries Meter::Gauge(std::string_view name, std::string_view help,
                         const std::vector<std::string>& label_names, Labels values) {
  return GaugeSeries(impl_->Counted(Type::kGauge, name, help, label_names, values));
}

HistogramSeries Meter::Histogram(std::string_view name, std::string_view help,
                                 const std::vector<std::string>& label_names, Labels values,
                                 const std::vector<double>& bounds, double unit) {
  std::lock_guard lock(impl_->mu);
  const bool made = impl_->families.find(name) == impl_->families.end();
  Impl::Family* f = impl_->FamilyOf(Type::kHistogram, name, help, label_names);
  if (f == nullptr) return {};
  if (made) {
    f->bounds = bounds;
    f->unit = unit;
    for (const double b : bounds)
      f->counted.push_back(static_cast<std::int64_t>(std::llround(b / unit)));
  } else if (f->bounds != bounds || f->unit != unit) {
    return {};
  }
  Impl::Series* s = Impl::SeriesOf(*f, values, f->counted.size() + 2);
  if (s == nullptr || s->first == tally::kNoSlot) return {};
  return HistogramSeries(s->first, f->counted.data(), f->counted.size());
}

CallbackRegistration Meter::Callback(Type type, std::string_view name, std::string_view help,
                                     const std::vector<std::string>& label_names, Labels values,
                                     std::function<double()> read) {
  if (type == Type::kHistogram) return {};
  std::lock_guard lock(impl_->mu);
  Impl::Family* f = impl_->FamilyOf(type, name, help, label_names);
  if (f == nullptr) return {};
  Impl::Series* s = Impl::SeriesOf(*f, values, 0);
  if (s == nullptr || s->first != tally::kNoSlot) return {};
  const std::uint64_t id = impl_->next_callback++;
  s->callbacks.push_back({id, std::move(read)});
  std::weak_ptr<Impl> weak = impl_;
  return CallbackRegistration([weak, s, id] {
    auto impl = weak.lock();
    if (!impl) return;
    std::lock_guard lock(impl->mu);
    std::erase_if(s->callbacks, [id](const Impl::Callback& c) { return c.id == id; });
  });
}

std::vector<prometheus::MetricFamily> Meter::Collect() const {
  std::lock_guard lock(impl_->mu);
  std::vector<prometheus::MetricFamily> out;
  for (const auto& [name, f] : impl_->families) {
    prometheus::MetricFamily fam;
    fam.name = name;
    fam.help = f.help;
    fam.type = f.type == Type::kCounter ? prometheus::MetricType::Counter
               : f.type == Type::kGauge ? prometheus::MetricType::Gauge
                                        : prometheus::MetricType::Histogram;
    for (const auto& s : f.series) {
      prometheus::ClientMetric m;
      for (std::size_t i = 0; i < f.label_names.size(); ++i) {
        m.label.push_back({f.label_names[i], s->values[i]});
      }
      if (s->first == tally::kNoSlot) {
        if (s->callbacks.empty()) continue;  // its callbacks were all removed
        double v = 0;
        for (const auto& c : s->callbacks) v += c.read();
        if (f.type == Type::kCounter) {
          m.counter.value = v;
        } else {
          m.gauge.value = v;
        }
      } else if (f.type == Type::kHistogram) {
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i <= f.counted.size(); ++i) {
          cumulative += static_cast<std::uint64_t>(tally::Sum(s->first + i));
          m.histogram.bucket.push_back({cumulative, i < f.bounds.size()
                                                        ? f.bounds[i]
                                                        : std::numeric_limits<double>::infinity()});
        }
        m.histogram.sample_count = cumulative;
        m.histogram.sample_sum =
            static_cast<double>(tally::Sum(s->first + f.counted.size() + 1)) * f.unit;
      } else if (f.type == Type::kCounter) {
        m.counter.value = static_cast<double>(tally::Sum(s->first));
      } else {
        m.gauge.value = static_cast<double>(tally::Sum(s->first));
      }
      fam.metric.push_back(std::move(m));
    }
    if (!fam.metric.empty()) out.push_back(std::move(fam));
  }
  return out;
}

Meter& DefaultMeter() {
  static auto* meter = new Meter();  // never destroyed: threads may count during exit
  return *meter;
}

const std::vector<double>& CallLatencyBounds() {
  static const std::vector<double> bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                          0.25,  0.5,    1,     2.5,  5,     10};
  return bounds;
}

}  // namespace md::obs

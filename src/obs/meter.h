#pragma once
// Counters, gauges and histograms that request threads count without a lock or a shared atomic
// read-modify-write. Every series owns a few slots; each thread adds into its own block of slots
// with a plain load and store, and a scrape sums the blocks of every thread. A component resolves
// its series once (when it is built) to small handles; counting through a handle is a handful of
// instructions. Values read at scrape time (a queue's length, a listener's open connections) are
// callbacks instead.
//
// Families and series are made under a lock and live as long as their Meter; handles are plain
// values, valid as long as the meter. A handle made by default construction counts nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
struct MetricFamily;
}  // namespace prometheus

namespace md::obs {

namespace tally {

inline constexpr std::size_t kChunkSlots = 512;
inline constexpr std::size_t kMaxChunks = 2048;  // a million slots for the whole process

struct Chunk {
  std::atomic<std::int64_t> v[kChunkSlots];
  Chunk();
};

// One thread's slots, in chunks made when the thread first counts into them.
struct Block {
  std::atomic<Chunk*> chunks[kMaxChunks] = {};
  ~Block();
  Chunk* Grow(std::size_t chunk);
  std::int64_t Read(std::size_t slot) const;
};

// The calling thread's block; null until the thread first counts.
extern thread_local constinit Block* t_block;
Block* AttachThread();

inline std::atomic<std::int64_t>& Slot(std::size_t slot) noexcept {
  Block* b = t_block;
  if (b == nullptr) [[unlikely]]
    b = AttachThread();
  Chunk* c = b->chunks[slot / kChunkSlots].load(std::memory_order_relaxed);
  if (c == nullptr) [[unlikely]]
    c = b->Grow(slot / kChunkSlots);
  return c->v[slot % kChunkSlots];
}

// Only the owning thread writes a slot, so a load and a store make the addition.
inline void Add(std::size_t slot, std::int64_t n) noexcept {
  auto& v = Slot(slot);
  v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// A slot summed over every thread that ever counted.
std::int64_t Sum(std::size_t slot);
// Reserves `n` consecutive slots; the first, or kNoSlot when the process has none left.
inline constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
std::size_t Reserve(std::size_t n);

}  // namespace tally

// A count of one component (a listener's requests in flight) that any thread moves with a plain
// load and store into its own slot, read as the sum over every thread. Movable, not copyable.
class ThreadTally {
 public:
  ThreadTally();
  ThreadTally(ThreadTally&&) noexcept = default;
  ThreadTally& operator=(ThreadTally&&) noexcept = default;
  void Add(std::int64_t n) const noexcept {
    if (slot_ != tally::kNoSlot) [[likely]] {
      tally::Add(slot_, n);
    } else {
      spare_->fetch_add(n, std::memory_order_relaxed);
    }
  }
  std::int64_t Sum() const;

 private:
  std::size_t slot_ = tally::kNoSlot;
  // Only when the process has no slot left.
  std::unique_ptr<std::atomic<std::int64_t>> spare_;
};

class CounterSeries {
 public:
  CounterSeries() = default;
  void Inc(std::int64_t n = 1) const noexcept {
    if (slot_ != tally::kNoSlot) tally::Add(slot_, n);
  }

 private:
  friend class Meter;
  explicit CounterSeries(std::size_t slot) : slot_(slot) {}
  std::size_t slot_ = tally::kNoSlot;
};

class GaugeSeries {
 public:
  GaugeSeries() = default;
  void Inc(std::int64_t n = 1) const noexcept {
    if (slot_ != tally::kNoSlot) tally::Add(slot_, n);
  }
  void Dec(std::int64_t n = 1) const noexcept { Inc(-n); }

 private:
  friend class Meter;
  explicit GaugeSeries(std::size_t slot) : slot_(slot) {}
  std::size_t slot_ = tally::kNoSlot;
};

// Observations are whole numbers in the family's counting unit (nanoseconds for durations); the
// family's `unit` turns them into the exposed one (1e-9 for seconds).
class HistogramSeries {
 public:
  HistogramSeries() = default;
  void Observe(std::int64_t value) const noexcept {
    if (first_ == tally::kNoSlot) return;
    std::size_t i = 0;
    while (i < count_ && value > bounds_[i]) ++i;
    tally::Add(first_ + i, 1);
    tally::Add(first_ + count_ + 1, value);
  }

 private:
  friend class Meter;
  HistogramSeries(std::size_t first, const std::int64_t* bounds, std::size_t count)
      : first_(first), bounds_(bounds), count_(count) {}
  std::size_t first_ = tally::kNoSlot;
  const std::int64_t* bounds_ = nullptr;  // upper bounds in counting units, ascending
  std::size_t count_ = 0;                 // bounds; slots: count_ + 1 buckets, then the sum
};

// Removes a callback series when dropped.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  explicit CallbackRegistration(std::function<void()> remove) : remove_(std::move(remove)) {}
  CallbackRegistration(CallbackRegistration&& o) noexcept : remove_(std::move(o.remove_)) {
    o.remove_ = nullptr;
  }
  CallbackRegistration& operator=(CallbackRegistration&& o) noexcept;
  ~CallbackRegistration();

 private:
  std::function<void()> remove_;
};

class Meter {
 public:
  enum class Type { kCounter, kGauge, kHistogram };
  using Labels = std::initializer_list<std::string_view>;

  Meter();
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // The series of family `name` with these label values (in the order of the family's label
  // names), made on first use. The first call for a name fixes its help, label names and, for a
  // histogram, its bounds (in exposed units) and unit; later calls give the same. A call that
  // names a family of another type or gives the wrong number of values gets a handle that counts
  // nothing.
  CounterSeries Counter(std::string_view name, std::string_view help,
                        const std::vector<std::string>& label_names, Labels values);
  GaugeSeries Gauge(std::string_view name, std::string_view help,
                    const std::vector<std::string>& label_names, Labels values);
  HistogramSeries Histogram(std::string_view name, std::string_view help,
                            const std::vector<std::string>& label_names, Labels values,
                            const std::vector<double>& bounds, double unit);

  // A series whose value `read` gives at scrape time (on the scraping thread, with the meter's
  // lock held: it must not call the meter). Several callbacks of the same labels add up.
  [[nodiscard]] CallbackRegistration Callback(Type type, std::string_view name,
                                              std::string_view help,
                                              const std::vector<std::string>& label_names,
                                              Labels values, std::function<double()> read);

  // Every family, summed over the threads, in name order.
  std::vector<prometheus::MetricFamily> Collect() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The meter of the process, served on "/metrics" beside the registry. Never destroyed.
Meter& DefaultMeter();

// Bounds in seconds for the latency of calls to stores and peers.
const std::vector<double>& CallLatencyBounds();

}  // namespace md::obs

#include <sys/resource.h>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/middlewares.h"
#include "obs/meter.h"
#include "obs/metrics.h"
#include "obs/process_figures.h"
#include "util/serial.h"

namespace md::http {

namespace {

// A client may send any token as its method, and every label value makes a series that lives as
// long as the process: methods other than the standard ones share the label "_OTHER".
std::string_view MethodLabel(const std::string& method) {
  static constexpr std::string_view kStandard[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                   "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  // The match is exact and case-sensitive, so "get" becomes "_OTHER". The returned view points at
  // static text and does not depend on the request's lifetime.
  for (const std::string_view known : kStandard) {
    if (method == known) return known;
  }
  return "_OTHER";
}

// The standard process metrics, read from /proc at scrape time.
class ProcessCollector final : public prometheus::Collectable {
 public:
  // A figure that cannot be read leaves its family out instead of reporting a false zero. Without
  // the process stat, four families are missing, but the descriptor and limit figures below are
  // still tried.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    if (const auto stat = obs::ReadProcessStat()) {
      Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
          prometheus::MetricType::Counter, stat->cpu_seconds);
      Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
          prometheus::MetricType::Gauge, stat->virtual_memory_bytes);
      Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          prometheus::MetricType::Gauge, stat->resident_memory_bytes);
      // The stat counts the start from boot, so the epoch time needs both: boot 1700000000 plus
      // 50.5 gives 1700000050.5. With no boot time the sum would be a date near 1970, so the
      // family is left out.
      if (const auto boot = static_cast<double>(obs::BootTime()); boot > 0) {
        Add(out, "process_start_time_seconds",
            "Start time of the process since unix epoch in seconds.", prometheus::MetricType::Gauge,
            boot + stat->start_seconds_after_boot);
      }
    }
    Add(out, "process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge,
        obs::OpenFds());
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      Add(out, "process_max_fds", "Maximum number of open file descriptors.",
          prometheus::MetricType::Gauge, static_cast<double>(lim.rlim_cur));
    }
    if (getrlimit(RLIMIT_AS, &lim) == 0) {
      // RLIM_INFINITY is a huge integer that would read as a real limit, hence -1 for "no limit".
      Add(out, "process_virtual_memory_max_bytes",
          "Maximum amount of virtual memory available in bytes.", prometheus::MetricType::Gauge,
          lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur));
    }
    return out;
  }

 private:
  // Appends a family with a single unlabelled metric. The value must go into the member that
  // matches the type, since the serializer reads that one; any type but Counter is stored as a
  // gauge.
  static void Add(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
                  prometheus::MetricType type, double value) {
    prometheus::MetricFamily fam;
    fam.name = std::move(name);
    fam.help = std::move(help);
    fam.type = type;
    prometheus::ClientMetric m;
    if (type == prometheus::MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    fam.metric.push_back(std::move(m));
    out.push_back(std::move(fam));
  }
};

// Request size as the wire shows it, approximately: request line, headers and body.
double RequestSize(const Request& req) {
  // For example, GET of "/a" with one header "Host" of value "x" and a content length of 100 gives
  // (3 + 2 + 10) + (4 + 1 + 4) + 100 = 124. A content length of zero or below adds nothing; cast
  // to an unsigned type, a negative one would become enormous.
  std::size_t n = req.method.size() + req.target.size() + 10;
  for (const auto& [k, v] : req.headers.All()) n += k.size() + v.size() + 4;
  if (req.content_length > 0) n += static_cast<std::size_t>(req.content_length);
  return static_cast<double>(n);
}

}  // namespace

struct RequestMetrics::Impl {
  struct Series {
    prometheus::Counter* count;
    prometheus::Histogram* latency;
    prometheus::Histogram* req_size;
    prometheus::Histogram* res_size;
    prometheus::Counter* sent;  // the route's series, shared by every code and method
  };

  // Upper bounds in seconds. They must stay in ascending order for the binary search in
  // Observations::Add, and the tallies and the registry's histograms must use the same list,
  // because a fold hands over one increment per bucket.
  static const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
    static const prometheus::Histogram::BucketBoundaries kLatency{
        0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return kLatency;
  }
  static const prometheus::Histogram::BucketBoundaries& SizeBuckets() {
    static const prometheus::Histogram::BucketBoundaries kSize{
        1024, 2048, 5120, 10240, 102400, 512000, 1048576, 2621440, 5242880, 10485760};
    return kSize;
  }

  // Requests are counted on the thread that served them, into that thread's own tallies: the
  // request path writes no memory that another serving thread writes. A scrape first adds every
  // thread's tallies to the registry's series, then reads the registry.
  struct Observations {
    std::vector<double> buckets;  // increments per bucket, the last one above every boundary
    double sum = 0;

    // The extra bucket takes values above the last boundary: 11 latency boundaries make 12
    // buckets.
    explicit Observations(const prometheus::Histogram::BucketBoundaries& bounds)
        : buckets(bounds.size() + 1, 0.0) {}
    // A latency of 0.03 goes to index 3 (boundary 0.05), and so does exactly 0.05; 12 seconds
    // finds no boundary and goes to index 11. Each bucket holds its own count, not a running
    // total.
    void Add(const prometheus::Histogram::BucketBoundaries& bounds, double value) {
      // The bucket prometheus would count it in: the first boundary not below it.
      buckets[static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) -
                                       bounds.begin())] += 1;
      sum += value;
    }
  };
  struct Tally {
    double count = 0;
    Observations latency{LatencyBuckets()};
    Observations req_size{SizeBuckets()};
    Observations res_size{SizeBuckets()};
    double sent = 0;  // body bytes written
  };
  struct Key {
    int code;
    std::string method;
    std::string url;
  };
  // A key that borrows its strings, so that a lookup allocates nothing. It is valid only while
  // those strings are.
  struct KeyView {
    int code;
    std::string_view method;
    std::string_view url;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const {
      const std::size_t h = std::hash<std::string_view>{}(k.url);
      return (h * 31 + std::hash<std::string_view>{}(k.method)) * 31 +
             static_cast<std::size_t>(k.code);
    }
    // Hashes through the view, because a Key and a KeyView that compare equal must hash alike for
    // the lookup by view to find the stored entry.
    std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.code, k.method, k.url}); }
  };
  // Compares stored keys and views in any mix by turning both sides into views first.
  struct KeyEq {
    using is_transparent = void;
    static KeyView View(const Key& k) { return {k.code, k.method, k.url}; }
    static KeyView View(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const KeyView x = View(a);
      const KeyView y = View(b);
      return x.code == y.code && x.method == y.method && x.url == y.url;
    }
  };
  // A shard stays in the list after its thread has ended, so what that thread counted last still
  // reaches the next scrape.
  struct Shard {
    std::mutex mu;  // taken by its thread for each request, and by a scrape
    std::unordered_map<Key, Tally, KeyHash, KeyEq> tallies;  // guarded by mu
  };

  explicit Impl(std::shared_ptr<prometheus::Registry> r)
      : registry(std::move(r)),
        requests(prometheus::BuildCounter()
                     .Name("http_server_requests_total")
                     .Help("How many HTTP requests processed, partitioned by status code and "
                           "HTTP method.")
                     .Register(*registry)),
        duration(prometheus::BuildHistogram()
                     .Name("http_server_request_duration_seconds")
                     .Help("The HTTP request latencies in seconds.")
                     .Register(*registry)),
        request_size(prometheus::BuildHistogram()
                         .Name("http_server_request_size_bytes")
                         .Help("The HTTP request sizes in bytes.")
                         .Register(*registry)),
        response_size(prometheus::BuildHistogram()
                          .Name("http_server_response_size_bytes")
                          .Help("The HTTP response sizes in bytes.")
                          .Register(*registry)),
        sent_bytes(prometheus::BuildCounter()
                       .Name("media_delivery_http_sent_bytes_total")
                       .Help("HTTP response body bytes sent, by route.")
                       .Register(*registry)) {}

  void Record(int code, std::string_view method, std::string_view url, double secs,
              double req_bytes, double res_bytes) {
    Shard& shard = Local();
    std::lock_guard lock(shard.mu);
    auto it = shard.tallies.find(KeyView{code, method, url});
    if (it == shard.tallies.end()) {
      it = shard.tallies.emplace(Key{code, std::string(method), std::string(url)}, Tally{}).first;
    }
    Tally& t = it->second;
    t.count += 1;
    t.latency.Add(LatencyBuckets(), secs);
    t.req_size.Add(SizeBuckets(), req_bytes);
    t.res_size.Add(SizeBuckets(), res_bytes);
    t.sent += res_bytes;
  }

  // Adds what every thread counted since the last scrape to the registry's series.
  void Fold() {
    std::lock_guard shards_lock(shards_mu);
    for (const auto& shard : shards) {
      std::lock_guard lock(shard->mu);
      for (auto& [key, t] : shard->tallies) {
        if (t.count == 0) continue;
        Series& s = For(key);
        s.count->Increment(t.count);
        s.latency->ObserveMultiple(t.latency.buckets, t.latency.sum);
        s.req_size->ObserveMultiple(t.req_size.buckets, t.req_size.sum);
        s.res_size->ObserveMultiple(t.res_size.buckets, t.res_size.sum);
        s.sent->Increment(t.sent);
        t = Tally{};
      }
    }
  }

  // The calling thread's shard, made at its first request.
  Shard& Local() {
    // Keyed by serial, not address: a later instance may reuse a destroyed one's address.
    thread_local std::vector<std::pair<std::uint64_t, Shard*>> mine;
    // Needs no lock, as the list belongs to this thread. An entry of a destroyed instance stays
    // behind, but its pointer is not followed, since its serial no longer matches.
    for (const auto& [owner, shard] : mine) {
      if (owner == serial) return *shard;
    }
    std::lock_guard lock(shards_mu);
    // The shard is allocated on its own, so the pointer kept by the thread stays valid when the
    // vector grows.
    Shard* shard = shards.emplace_back(std::make_unique<Shard>()).get();
    mine.emplace_back(serial, shard);
    return *shard;
  }

  // The registry's series of a key, made at its first scrape; the caller holds shards_mu.
  Series& For(const Key& key) {
    if (auto it = series.find(key); it != series.end()) return it->second;
    const prometheus::Labels labels{
        {"code", std::to_string(key.code)}, {"method", key.method}, {"url", key.url}};
    Series s{&requests.Add(labels), &duration.Add(labels, LatencyBuckets()),
             &request_size.Add(labels, SizeBuckets()), &response_size.Add(labels, SizeBuckets()),
             &sent_bytes.Add({{"route", key.url}})};
    return series.emplace(key, s).first->second;
  }

  const std::uint64_t serial = NextSerial();
  std::shared_ptr<prometheus::Registry> registry;
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& duration;
  prometheus::Family<prometheus::Histogram>& request_size;
  prometheus::Family<prometheus::Histogram>& response_size;
  prometheus::Family<prometheus::Counter>& sent_bytes;
  ProcessCollector process;
  std::mutex shards_mu;
  std::vector<std::unique_ptr<Shard>> shards;              // guarded by shards_mu
  std::unordered_map<Key, Series, KeyHash, KeyEq> series;  // guarded by shards_mu
};

RequestMetrics::RequestMetrics(std::shared_ptr<prometheus::Registry> registry)
    : impl_(std::make_shared<Impl>(std::move(registry))) {}

RequestMetrics::~RequestMetrics() = default;

void RequestMetrics::Record(const Exchange& ex, std::chrono::steady_clock::time_point start,
                            bool aborted) const {
  const int code = aborted ? 500 : ex.Res().StatusCode();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  impl_->Record(code, MethodLabel(ex.Req().method), ex.RoutePath(), secs, RequestSize(ex.Req()),
                static_cast<double>(ex.Res().Size()));
}

Middleware RequestMetrics::Handler() const {
  auto self = std::make_shared<const RequestMetrics>(*this);
  return [self](HandlerFunc next) -> HandlerFunc {
    return [self, next = std::move(next)](Exchange& ex) -> Task<Status> {
      const auto start = std::chrono::steady_clock::now();
      std::exception_ptr fault;
      Status st;
      try {
        st = co_await next(ex);
      } catch (...) {
        fault = std::current_exception();
      }
      self->Record(ex, start, fault || (!st.ok() && st.error().IsInternal()));
      if (fault) std::rethrow_exception(fault);
      co_return st;
    };
  };
}

namespace {

std::string ScrapeText(RequestMetrics::Impl& impl) {
  impl.Fold();
  auto families = obs::CollectRegistry(*impl.registry);
  auto process = impl.process.Collect();
  families.insert(families.end(), std::make_move_iterator(process.begin()),
                  std::make_move_iterator(process.end()));
  auto counted = obs::DefaultMeter().Collect();
  families.insert(families.end(), std::make_move_iterator(counted.begin()),
                  std::make_move_iterator(counted.end()));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace

std::string RequestMetrics::Scrape() const {
  return ScrapeText(*impl_);
}

HandlerFunc RequestMetrics::ScrapeHandler() const {
  auto impl = impl_;
  return [impl](Exchange& ex) -> Task<Status> {
    // Kept in the coroutine's frame, so the text stays alive until Blob has finished.
    const std::string body = ScrapeText(*impl);
    co_return co_await ex.Blob(200, "text/plain; version=0.0.4; charset=utf-8", body);
  };
}

}  // namespace md::http

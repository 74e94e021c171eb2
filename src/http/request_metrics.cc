#include <sys/resource.h>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <chrono>
#include <shared_mutex>
#include <unordered_map>

#include "http/middlewares.h"
#include "obs/process_figures.h"

namespace md::http {

namespace {

// A client may send any token as its method, and every label value makes a series that lives as
// long as the process: methods other than the standard ones share the label "_OTHER".
std::string MethodLabel(const std::string& method) {
  static constexpr std::string_view kStandard[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                   "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (const std::string_view known : kStandard) {
    if (method == known) return method;
  }
  return "_OTHER";
}

// The standard process metrics, read from /proc at scrape time.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    if (const auto stat = obs::ReadProcessStat()) {
      Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
          prometheus::MetricType::Counter, stat->cpu_seconds);
      Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
          prometheus::MetricType::Gauge, stat->virtual_memory_bytes);
      Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          prometheus::MetricType::Gauge, stat->resident_memory_bytes);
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
      Add(out, "process_virtual_memory_max_bytes",
          "Maximum amount of virtual memory available in bytes.", prometheus::MetricType::Gauge,
          lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur));
    }
    return out;
  }

 private:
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
                          .Register(*registry)) {}

  Series& For(int code, const std::string& method, const std::string& url) {
    std::string key = std::to_string(code);
    key.push_back('\0');
    key += method;
    key.push_back('\0');
    key += url;
    {
      std::shared_lock lock(mu);
      if (auto it = series.find(key); it != series.end()) return it->second;
    }
    std::unique_lock lock(mu);
    if (auto it = series.find(key); it != series.end()) return it->second;
    const prometheus::Labels labels{
        {"code", std::to_string(code)}, {"method", method}, {"url", url}};
    static const prometheus::Histogram::BucketBoundaries kLatency{
        0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    static const prometheus::Histogram::BucketBoundaries kSize{
        1024, 2048, 5120, 10240, 102400, 512000, 1048576, 2621440, 5242880, 10485760};
    Series s{&requests.Add(labels), &duration.Add(labels, kLatency),
             &request_size.Add(labels, kSize), &response_size.Add(labels, kSize)};
    return series.emplace(std::move(key), s).first->second;
  }

  std::shared_ptr<prometheus::Registry> registry;
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& duration;
  prometheus::Family<prometheus::Histogram>& request_size;
  prometheus::Family<prometheus::Histogram>& response_size;
  ProcessCollector process;
  std::shared_mutex mu;
  std::unordered_map<std::string, Series> series;
};

RequestMetrics::RequestMetrics(std::shared_ptr<prometheus::Registry> registry)
    : impl_(std::make_shared<Impl>(std::move(registry))) {}

RequestMetrics::~RequestMetrics() = default;

Middleware RequestMetrics::Handler() const {
  auto impl = impl_;
  return [impl](HandlerFunc next) -> HandlerFunc {
    return [impl, next = std::move(next)](Exchange& ex) -> Task<Status> {
      const auto start = std::chrono::steady_clock::now();
      std::exception_ptr fault;
      Status st;
      try {
        st = co_await next(ex);
      } catch (...) {
        fault = std::current_exception();
      }
      const bool aborted = fault || (!st.ok() && st.error().IsInternal());
      const int code = aborted ? 500 : ex.Res().StatusCode();
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      auto& s = impl->For(code, MethodLabel(ex.Req().method), ex.RoutePath());
      s.count->Increment();
      s.latency->Observe(secs);
      s.req_size->Observe(RequestSize(ex.Req()));
      s.res_size->Observe(static_cast<double>(ex.Res().Size()));
      if (fault) std::rethrow_exception(fault);
      co_return st;
    };
  };
}

namespace {

std::string ScrapeText(const RequestMetrics::Impl& impl) {
  auto families = impl.registry->Collect();
  auto process = impl.process.Collect();
  families.insert(families.end(), std::make_move_iterator(process.begin()),
                  std::make_move_iterator(process.end()));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace

std::string RequestMetrics::Scrape() const {
  return ScrapeText(*impl_);
}

HandlerFunc RequestMetrics::ScrapeHandler() const {
  auto impl = impl_;
  return [impl](Exchange& ex) -> Task<Status> {
    const std::string body = ScrapeText(*impl);
    co_return co_await ex.Blob(200, "text/plain; version=0.0.4; charset=utf-8", body);
  };
}

}  // namespace md::http

#include "api/health_check.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <map>
#include <mutex>

#include "obs/meter.h"

namespace md::api {

namespace asio = boost::asio;

namespace {

// The readiness metrics: checks by result, and the result of the last one as a gauge (no series
// before the first check).
void NoteReadiness(bool ready) {
  struct Series {
    obs::CounterSeries ok;
    obs::CounterSeries failed;
    std::atomic<int> last{1};
    obs::CallbackRegistration gauge;
    Series() {
      auto& meter = obs::DefaultMeter();
      static const std::vector<std::string> kResult{"result"};
      static constexpr std::string_view kHelp = "Readiness checks answered, by result.";
      ok = meter.Counter("media_delivery_readiness_checks_total", kHelp, kResult, {"ok"});
      failed = meter.Counter("media_delivery_readiness_checks_total", kHelp, kResult, {"failed"});
      gauge = meter.Callback(obs::Meter::Type::kGauge, "media_delivery_ready",
                             "1 when the last readiness check passed, 0 when it failed.", {}, {},
                             [this] { return static_cast<double>(last.load()); });
    }
  };
  static auto* series = new Series();  // never destroyed: probes may run during exit
  series->last.store(ready ? 1 : 0);
  (ready ? series->ok : series->failed).Inc();
}

// State shared by the checks of one readiness request.
struct Round {
  std::mutex mu;
  std::string status = obs::kStatusOK;
  std::vector<std::string> errors;
  std::map<std::string, bool> results;

  // A component that is not initialized leaves neither a result nor an error. The status can only
  // get worse: WARN after FAIL stays FAIL, and FAIL after WARN gives FAIL.
  void Record(const obs::MonitoredService& c, const Status& st) {
    if (!st.ok() && st.error().Is(obs::ErrComponentNotInitialized())) return;
    const std::string name = c.Name();
    std::lock_guard lock(mu);
    results[name] = true;
    if (st.ok()) return;
    errors.push_back(name + ": " + st.error().Text());
    results[name] = false;
    const auto severity = c.ErrorStatus();
    if (severity == obs::kStatusWarn && status != obs::kStatusFail) status = obs::kStatusWarn;
    if (severity == obs::kStatusFail) status = obs::kStatusFail;
  }
};

// The component is taken by value, so the coroutine's frame keeps it alive while suspended. A
// standard exception becomes a failed Status with its text, to be reported under the component's
// name.
http::Task<Status> RunCheck(std::shared_ptr<obs::MonitoredService> c) {
  try {
    co_return co_await c->Check();
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

}  // namespace

ExtendedHealthCheckService::ExtendedHealthCheckService(
    logging::LoggerPtr logger, std::vector<std::shared_ptr<obs::MonitoredService>> components)
    : logger_(logger ? std::move(logger) : logging::Logger::Discard()),
      components_(std::move(components)) {
  // The constructor's argument has been moved from by now, so the member is used.
  if (components_.empty()) logger_->Warn("No components provided to ExtendedHealthCheckService");
}

http::Task<ExtendedHealthCheckService::Report> ExtendedHealthCheckService::Check() const {
  Round round;
  if (stopping_) {
    round.status = obs::kStatusFail;
    round.errors.emplace_back("shutting down");
  } else if (!components_.empty()) {
    auto exec = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(exec, RunCheck(components_.front()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(components_.size());
    // Deferred operations are lazy: no check starts before the group is awaited. ops[i] belongs to
    // components_[i], which the loop over the results relies on.
    for (const auto& c : components_)
      ops.push_back(asio::co_spawn(exec, RunCheck(c), asio::deferred));
    auto [order, faults, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // In completion order, so the last check to finish decides a shared name's value.
    for (std::size_t i : order) {
      // A fault here is an exception RunCheck does not catch, one not derived from std::exception,
      // so it gets a fixed text.
      round.Record(*components_[i], faults[i] ? Status(Error("health check failed")) : results[i]);
    }
  }

  std::string body = R"({"status":)";
  body += boost::json::serialize(boost::json::string(round.status));
  body += R"(,"health":{)";
  // Members in byte order of their names, "errors" among them.
  std::map<std::string, std::string> members;
  std::string errors = "[";
  for (std::size_t i = 0; i < round.errors.size(); ++i) {
    if (i > 0) errors += ",";
    errors += boost::json::serialize(boost::json::string(round.errors[i]));
  }
  errors += "]";
  // The map does the sorting: with "a" passing and "s3" failing with "timeout", the members are
  // "a":true, "errors":["s3: timeout"], "s3":false.
  members["errors"] = errors;
  for (const auto& [name, ok] : round.results) members[name] = ok ? "true" : "false";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) body += ",";
    first = false;
    body += boost::json::serialize(boost::json::string(name));
    body += ":";
    body += value;
  }
  body += "}}";
  co_return Report{round.status == obs::kStatusFail ? 504 : 200, std::move(body)};
}

http::Task<Status> ExtendedHealthCheckService::CheckReady(http::Exchange& ex) const {
  auto report = co_await Check();
  NoteReadiness(report.http_status == 200);
  co_return co_await ex.JSON(report.http_status, report.body);
}

}  // namespace md::api

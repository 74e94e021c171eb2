/*
 * Checks how the results of single component checks are combined into one readiness answer: the
 * overall status, the HTTP code, the member per component and the list of errors. Fake components
 * return a preset result, some after a short delay, so a test decides which check finishes last.
 * The service is driven either through an exchange, to see the written body, or through its report
 * directly.
 */
#include "api/health_check.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "fakes/fake_exchange.h"

namespace md::api {
namespace {

using fakes::RunSync;
using namespace std::chrono_literals;

// A component whose result, severity and duration are fixed at construction. The severity is only
// what ErrorStatus() reports; whether the check fails is decided by the result.
class FakeComponent : public obs::MonitoredService {
 public:
  FakeComponent(std::string name, obs::HCStatus severity, Status result,
                std::chrono::milliseconds delay = 0ms)
      : name_(std::move(name)),
        severity_(std::move(severity)),
        result_(std::move(result)),
        delay_(delay) {}
  boost::asio::awaitable<Status> Check() override {
    ++calls;
    // The timer suspends the coroutine instead of blocking the thread, so other checks on the same
    // io_context can go on meanwhile. Without a delay the result is returned at once.
    if (delay_ > 0ms) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay_);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return result_;
  }
  obs::HCStatus ErrorStatus() const override { return severity_; }
  std::string Name() const override { return name_; }
  int calls = 0;

 private:
  std::string name_;
  obs::HCStatus severity_;
  Status result_;
  std::chrono::milliseconds delay_;
};

std::shared_ptr<FakeComponent> Comp(std::string name, obs::HCStatus severity, Status result,
                                    std::chrono::milliseconds delay = 0ms) {
  return std::make_shared<FakeComponent>(std::move(name), std::move(severity), std::move(result),
                                         delay);
}

TEST(Readiness, StatusRules) {
  struct Case {
    std::string what;
    std::vector<std::shared_ptr<obs::MonitoredService>> components;
    int status;
    std::string body;
  };
  // A failing component with fail severity gives 504, while one with warn severity leaves the
  // answer at 200. In the bodies the names come sorted, Cache before S3 although S3 is listed
  // first, and the errors follow the order in which the checks ended. In the last case the member
  // S3 is true yet the status stays FAIL, because a later success does not take back a recorded
  // failure.
  const std::vector<Case> cases = {
      {"none", {}, 200, R"({"status":"OK","health":{"errors":[]}})"},
      {"all reachable",
       {Comp("S3", obs::kStatusFail, Ok())},
       200,
       R"({"status":"OK","health":{"S3":true,"errors":[]}})"},
      {"one down",
       {Comp("S3", obs::kStatusFail, Error("s3 connection failed")),
        Comp("Cache", obs::kStatusWarn, Ok())},
       504,
       R"({"status":"FAIL","health":{"Cache":true,"S3":false,"errors":["S3: s3 connection failed"]}})"},
      {"warn only",
       {Comp("Cache", obs::kStatusWarn, Error("slow"))},
       200,
       R"({"status":"WARN","health":{"Cache":false,"errors":["Cache: slow"]}})"},
      {"fail wins over a later warn",
       {Comp("A", obs::kStatusFail, Error("x")), Comp("B", obs::kStatusWarn, Error("y"), 20ms)},
       504,
       R"({"status":"FAIL","health":{"A":false,"B":false,"errors":["A: x","B: y"]}})"},
      {"not initialized is left out",
       {Comp("S3", obs::kStatusFail, obs::ErrComponentNotInitialized())},
       200,
       R"({"status":"OK","health":{"errors":[]}})"},
      // Shared names: the last check to finish decides the member; errors keep every failure.
      {"same name, failure last",
       {Comp("S3", obs::kStatusFail, Ok()), Comp("S3", obs::kStatusFail, Error("down"), 20ms)},
       504,
       R"({"status":"FAIL","health":{"S3":false,"errors":["S3: down"]}})"},
      {"same name, success last",
       {Comp("S3", obs::kStatusFail, Error("down")), Comp("S3", obs::kStatusFail, Ok(), 20ms)},
       504,
       R"({"status":"FAIL","health":{"S3":true,"errors":["S3: down"]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExtendedHealthCheckService svc(logging::Logger::Discard(), c.components);
    fakes::FakeExchange fx;
    // The handler's own status is Ok even when the answer is 504: a component being down is a
    // result to report, not an error of the request.
    ASSERT_TRUE(RunSync(svc.CheckReady(fx.ex)).ok());
    EXPECT_EQ(fx.writer.StatusCode(), c.status);
    EXPECT_EQ(fx.writer.Body(), c.body + "\n");
  }
}

// Five checks of 100 ms would need at least 500 ms one after another, so finishing in under 400 ms
// proves that they overlap, with room left for a slow machine.
TEST(Readiness, ChecksRunAtTheSameTime) {
  std::vector<std::shared_ptr<obs::MonitoredService>> comps;
  for (int i = 0; i < 5; ++i) comps.push_back(Comp("C" + std::to_string(i), "FAIL", Ok(), 100ms));
  ExtendedHealthCheckService svc(logging::Logger::Discard(), comps);
  const auto start = std::chrono::steady_clock::now();
  auto report = RunSync(svc.Check());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(report.http_status, 200);
}

TEST(Readiness, EmptyListIsLogged) {
  std::vector<std::string> lines;
  logging::Logger::Options o;
  // The sink holds a reference to lines, which is declared before the service and therefore
  // outlives it.
  o.sink = [&](std::string_view l) { lines.emplace_back(l); };
  // The warning comes from the constructor; no check is run in this test.
  ExtendedHealthCheckService svc(std::make_shared<logging::Logger>(std::move(o)), {});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(lines[0].find("No components provided to ExtendedHealthCheckService"),
            std::string::npos);
}

}  // namespace
}  // namespace md::api

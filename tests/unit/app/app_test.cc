#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/errors.h"
#include "domain/cache.h"
#include "obs/metrics.h"
#include "obs/tracing.h"

namespace md::app {
namespace {

using ::testing::HasSubstr;

// The metric registry is process-wide: only the first Start of a process can register it, so
// one test walks through the first and a later start.
TEST(AppTest, AssemblesOnceThenFailsAtTheMetricStep) {
  std::vector<std::string> lines;
  logging::Config lc;
  lc.Level = "debug";
  lc.Encoding = "json";
  auto logger = logging::NewLogger(lc, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(logger);

  config::Config cfg = config::New();
  cfg.Application.MaxUserDownloadsCountPerMinute = 100;  // no warning about the settings
  cfg.Infrastructure.tracing.main.isEnabled = true;
  cfg.Infrastructure.tracing.main.applicationName = "media-delivery";
  cfg.Infrastructure.tracing.main.host = "127.0.0.1";  // never dialled: no span is made
  App first(cfg, *logger);
  EXPECT_EQ(first.Cache(), nullptr);
  // No store and no peer is configured: start-up gets past the first steps and ends at a later
  // one, never at the metric step.
  auto st = first.Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Grpc(), GrpcCode::kInternal) << st.error().Text();

  // Tracing started (one info line) and was shut down on the way out of the failed start.
  const auto enabled = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("\"level\":\"info\"") != std::string::npos &&
           l.find("\"msg\":\"Tracing enabled\"") != std::string::npos;
  });
  EXPECT_EQ(enabled, 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(obs::GlobalTracerProvider(), nullptr);
  EXPECT_FALSE(obs::PropagationEnabled());

  ASSERT_NE(first.ErrorService(), nullptr);
  EXPECT_EQ(first.ErrorService()->NewJSONError(404, api::kLangEnglish).Code, 404);
  ASSERT_NE(first.Cache(), nullptr);
  first.Cache()->SetDefault("k", 1);
  EXPECT_EQ(first.Cache()->GetAs<int>("k"), 1);
  // Five minutes by default.
  auto item = first.Cache()->GetWithExpiration("k");
  ASSERT_TRUE(item && item->second);
  const auto left = *item->second - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::minutes(4));
  EXPECT_LE(left, std::chrono::minutes(5));
  // The histogram is registered: an observation shows in the default registry.
  ASSERT_NE(first.RequestTime(), nullptr);
  first.RequestTime()->Observe("app-test", 1);
  EXPECT_THAT(obs::SerializeDefaultRegistry(),
              HasSubstr(R"(media_gate_request_processing_time_ms_count{request="app-test"} 1)"));

  lines.clear();
  cfg.Infrastructure.tracing.main.isEnabled = false;
  App second(cfg, *logger);
  st = second.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "rpc error: code = Internal desc = duplicate metrics collector registration "
            "attempted");
  EXPECT_EQ(st.error().Grpc(), GrpcCode::kInternal);
  EXPECT_EQ(second.Cache(), nullptr) << "later steps do not run";
  EXPECT_EQ(second.ErrorService(), nullptr);
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace md::app

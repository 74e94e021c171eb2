#include "obs/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <thread>
#include <vector>

namespace md::obs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Serialize(prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(CollectRegistry(registry));
}

TEST(RequestTimeHistogramTest, BucketBoundsAreInclusive) {
  prometheus::Registry registry;
  auto h = RequestTimeHistogram::Register(registry);
  ASSERT_TRUE(h) << h.error().Text();
  (*h)->Observe("GetFile", 10000);
  (*h)->Observe("GetAdBanner", 10001);
  (*h)->Observe("GetAdBanner", 2);  // 2.9 ms is recorded by callers as 2
  const std::string text = Serialize(registry);

  EXPECT_THAT(text, HasSubstr("# HELP media_gate_request_processing_time_ms Histogram of "
                              "response time for handler in mseconds\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE media_gate_request_processing_time_ms histogram\n"));
  // 10000 lands in the 10000 bucket; 10001 only in +Inf.
  EXPECT_THAT(text, HasSubstr(R"(_bucket{request="GetFile",le="5000"} 0)"));
  // Buckets are cumulative, so a value is counted in its own bucket and in every larger one.
  EXPECT_THAT(text, HasSubstr(R"(_bucket{request="GetFile",le="10000"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(_bucket{request="GetAdBanner",le="1"} 0)"));
  // The 2 is above 1 and within 5, so it counts from here upwards; 10001 joins it only at +Inf,
  // which makes 2 there.
  EXPECT_THAT(text, HasSubstr(R"(_bucket{request="GetAdBanner",le="5"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(_bucket{request="GetAdBanner",le="10000"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(_bucket{request="GetAdBanner",le="+Inf"} 2)"));
  EXPECT_THAT(text, HasSubstr(R"(_count{request="GetAdBanner"} 2)"));
  EXPECT_THAT(text, HasSubstr(R"(_sum{request="GetAdBanner"} 10003)"));

  // Exactly the ten bounds and +Inf.
  std::vector<std::string> bounds;
  // Each round finds the next bucket line, steps past the prefix so that the search moves on, and
  // cuts out the bound up to its closing quote.
  for (std::size_t pos = 0;
       (pos = text.find("_bucket{request=\"GetFile\",le=\"", pos)) != std::string::npos;) {
    pos += std::string_view("_bucket{request=\"GetFile\",le=\"").size();
    bounds.push_back(text.substr(pos, text.find('"', pos) - pos));
  }
  EXPECT_EQ(bounds, (std::vector<std::string>{"1", "5", "10", "50", "100", "200", "500", "1000",
                                              "5000", "10000", "+Inf"}));
}

TEST(RequestTimeHistogramTest, ConcurrentObservationsAreAllCounted) {
  prometheus::Registry registry;
  auto h = RequestTimeHistogram::Register(registry);
  ASSERT_TRUE(h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 1 and 3 observe A, 0 and 2 observe B, so two threads compete for each label and
      // each label gets 2 * 500 observations.
      for (int i = 0; i < 500; ++i) (*h)->Observe(t % 2 ? "A" : "B", i);
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = Serialize(registry);
  EXPECT_THAT(text, HasSubstr(R"(_count{request="A"} 1000)"));
  EXPECT_THAT(text, HasSubstr(R"(_count{request="B"} 1000)"));
}

TEST(RequestTimeHistogramTest, EachScrapeAddsOnlyWhatCameSinceTheLast) {
  prometheus::Registry registry;
  auto h = RequestTimeHistogram::Register(registry);
  ASSERT_TRUE(h);
  (*h)->Observe("A", 3);
  EXPECT_THAT(Serialize(registry), HasSubstr(R"(_count{request="A"} 1)"));
  EXPECT_THAT(Serialize(registry), HasSubstr(R"(_count{request="A"} 1)"));
  std::thread([&] { (*h)->Observe("A", 7.5); }).join();
  const std::string text = Serialize(registry);
  EXPECT_THAT(text, HasSubstr(R"(_count{request="A"} 2)"));
  EXPECT_THAT(text, HasSubstr(R"(_bucket{request="A",le="5"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(_bucket{request="A",le="10"} 2)"));
  EXPECT_THAT(text, HasSubstr(R"(_sum{request="A"} 10.5)"));
  // Another registry's scrape folds nothing of this one.
  prometheus::Registry other;
  auto h2 = RequestTimeHistogram::Register(other);
  ASSERT_TRUE(h2);
  (*h)->Observe("A", 1);
  EXPECT_THAT(Serialize(other), Not(HasSubstr(R"(request="A")")));
  EXPECT_THAT(Serialize(registry), HasSubstr(R"(_count{request="A"} 3)"));
}

TEST(RegisterMetricsTest, SecondRegistrationInTheSameRegistryFails) {
  // Under Merge the registry hands back an existing family with the same name and labels, so the
  // refusal tested below does not rest on the registry rejecting duplicates.
  prometheus::Registry registry(prometheus::Registry::InsertBehavior::Merge);
  auto first = RegisterMetrics(registry);
  ASSERT_TRUE(first) << first.error().Text();
  (*first)->Observe("metrics-test", 3);
  EXPECT_THAT(
      Serialize(registry),
      HasSubstr(
          R"(media_gate_request_processing_time_ms_bucket{request="metrics-test",le="5"} 1)"));
  // A request name gets its lines with its first observation, not at registration.
  EXPECT_THAT(Serialize(registry), Not(HasSubstr(R"(request="never-observed")")));
  auto again = RegisterMetrics(registry);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "duplicate metrics collector registration attempted");
}

}  // namespace
}  // namespace md::obs

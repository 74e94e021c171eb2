#include "obs/meter.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <cmath>
#include <thread>
#include <vector>

namespace md::obs {
namespace {

const prometheus::MetricFamily* Find(const std::vector<prometheus::MetricFamily>& families,
                                     const std::string& name) {
  for (const auto& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(Meter, CountsOfManyThreadsAddUpAndSurviveTheirThreads) {
  Meter meter;
  const auto a = meter.Counter("t_events_total", "Events.", {"kind"}, {"a"});
  const auto b = meter.Counter("t_events_total", "Events.", {"kind"}, {"b"});
  const auto gauge = meter.Gauge("t_open", "Open.", {}, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) a.Inc();
      b.Inc(5);
      gauge.Inc();
    });
  }
  for (auto& t : threads) t.join();
  gauge.Dec(3);  // a gauge raised on one thread and lowered on another still adds up

  const auto families = meter.Collect();
  const auto* events = Find(families, "t_events_total");
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(events->metric.size(), 2u);
  EXPECT_EQ(events->metric[0].label[0].value, "a");
  EXPECT_EQ(events->metric[0].counter.value, 8000);
  EXPECT_EQ(events->metric[1].counter.value, 40);
  EXPECT_EQ(Find(families, "t_open")->metric[0].gauge.value, 5);
}

TEST(Meter, HistogramBucketsAreCumulativeWithTheBoundInclusive) {
  Meter meter;
  const auto h = meter.Histogram("t_seconds", "Latency.", {}, {}, {0.001, 0.01}, 1e-9);
  for (const std::int64_t ns : {500'000, 1'000'000, 1'000'001, 20'000'000}) h.Observe(ns);
  const auto families = meter.Collect();
  const auto& m = Find(families, "t_seconds")->metric.at(0).histogram;
  ASSERT_EQ(m.bucket.size(), 3u);
  EXPECT_EQ(m.bucket[0].cumulative_count, 2u);  // 0.5 ms and exactly 1 ms
  EXPECT_EQ(m.bucket[1].cumulative_count, 3u);
  EXPECT_EQ(m.bucket[2].cumulative_count, 4u);
  EXPECT_TRUE(std::isinf(m.bucket[2].upper_bound));
  EXPECT_EQ(m.sample_count, 4u);
  EXPECT_NEAR(m.sample_sum, 0.022500001, 1e-12);
}

TEST(Meter, MisfitCallsCountNothingAndCallbacksLeaveWithTheirRegistration) {
  Meter meter;
  meter.Counter("t_total", "T.", {"a"}, {"x"}).Inc();
  meter.Gauge("t_total", "T.", {"a"}, {"x"}).Inc();         // another type
  meter.Counter("t_total", "T.", {"a"}, {"x", "y"}).Inc();  // wrong number of values
  CounterSeries().Inc();                                    // default handle
  {
    auto one = meter.Callback(Meter::Type::kGauge, "t_queue", "Q.", {}, {}, [] { return 2.0; });
    auto two = meter.Callback(Meter::Type::kGauge, "t_queue", "Q.", {}, {}, [] { return 3.0; });
    const auto families = meter.Collect();
    EXPECT_EQ(Find(families, "t_total")->metric.at(0).counter.value, 1);
    EXPECT_EQ(Find(families, "t_queue")->metric.at(0).gauge.value, 5);
  }
  EXPECT_EQ(Find(meter.Collect(), "t_queue"), nullptr);
}

}  // namespace
}  // namespace md::obs

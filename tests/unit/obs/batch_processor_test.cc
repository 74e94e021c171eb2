/*
 * Drives a BatchSpanProcessor with a fake exporter, so that queue limits, batch sizes and the
 * shutdown can be checked without a collector. Tests push spans through OnEnd, wait on the fake's
 * condition variable until an export has started or finished, then stop the processor and compare
 * counters and batch sizes. The fake's flags are set before the processor exists, and its batch
 * list is read directly only after Shutdown, so those accesses take no lock.
 */
#include "obs/batch_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace md::obs {
namespace {

using std::chrono::hours;

// Records batch sizes; can hold exports until released and can fail them.
class FakeExporter : public SpanExporter {
 public:
  Status Export(std::vector<SpanData>& spans, std::chrono::nanoseconds) override {
    std::unique_lock lock(mu);
    // Counted before the wait below, so WaitStarted can return while this export is still held.
    ++started;
    cv.notify_all();
    // The wait gives up mu while it blocks; otherwise Release could not take the lock to clear
    // hold.
    cv.wait(lock, [&] { return !hold; });
    // Recorded even when fail is set, so WaitBatches counts failed exports too.
    batches.push_back(spans.size());
    cv.notify_all();
    if (fail) return Error("collector unavailable");
    return Ok();
  }
  void Shutdown() override {
    std::lock_guard lock(mu);
    shut_down = true;
  }
  void WaitBatches(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return batches.size() >= n; });
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::size_t> batches;
  int started = 0;
  bool hold = false;
  bool fail = false;
  bool shut_down = false;
};

SpanData Named(int i) {
  SpanData s;
  s.name = "span" + std::to_string(i);
  return s;
}

BatchOptions Options(std::size_t queue, std::size_t batch) {
  BatchOptions o;
  o.max_queue_size = queue;
  o.max_export_batch_size = batch;
  o.batch_timeout = hours(1);  // only a full batch or the shutdown sends
  return o;
}

TEST(BatchSpanProcessor, AFullQueueDropsAndCountsInsteadOfWaiting) {
  auto exporter = std::make_shared<FakeExporter>();
  // A queue of 4 can never fill a batch of 512, so nothing is taken out before the shutdown. That
  // makes the drop count exact: 10 spans less 4 places is 6.
  BatchSpanProcessor p(exporter, Options(4, 512), nullptr);
  for (int i = 0; i < 10; ++i) p.OnEnd(Named(i));
  EXPECT_EQ(p.Dropped(), 6u);
  ASSERT_TRUE(p.Shutdown(hours(1)).ok());
  EXPECT_THAT(exporter->batches, ::testing::ElementsAre(4u));
  EXPECT_EQ(p.Exported(), 4u);
  EXPECT_TRUE(exporter->shut_down);
  p.OnEnd(Named(99));  // after the shutdown: dropped, not exported
  EXPECT_EQ(p.Dropped(), 7u);
}

TEST(BatchSpanProcessor, AStuckExportNeverBlocksOnEnd) {
  auto exporter = std::make_shared<FakeExporter>();
  exporter->hold = true;
  BatchSpanProcessor p(exporter, Options(2, 1), nullptr);
  p.OnEnd(Named(0));
  // Without this wait span 0 might still occupy one of the two queue places, and four spans would
  // be dropped instead of three.
  exporter->WaitStarted(1);                        // the worker is inside Export with span 0
  for (int i = 1; i <= 5; ++i) p.OnEnd(Named(i));  // returns although the exporter is stuck
  // Spans 1 and 2 fill the queue; 3, 4 and 5 find it full.
  EXPECT_EQ(p.Dropped(), 3u);
  exporter->Release();
  ASSERT_TRUE(p.Shutdown(hours(1)).ok());
  // Span 0 from the held export plus the two queued ones.
  EXPECT_EQ(p.Exported(), 3u);
}

TEST(BatchSpanProcessor, SendsFullBatchesAtOnceAndTheRestAtShutdown) {
  auto exporter = std::make_shared<FakeExporter>();
  BatchSpanProcessor p(exporter, Options(100, 3), nullptr);
  // Seven spans give two full batches of 3, and the one left over waits for the shutdown.
  for (int i = 0; i < 7; ++i) p.OnEnd(Named(i));
  exporter->WaitBatches(2);  // without waiting for the hour-long batch timeout
  ASSERT_TRUE(p.Shutdown(hours(1)).ok());
  EXPECT_THAT(exporter->batches, ::testing::ElementsAre(3u, 3u, 1u));
}

TEST(BatchSpanProcessor, SendsAPartialBatchWhenTheTimeoutPasses) {
  auto exporter = std::make_shared<FakeExporter>();
  BatchOptions o = Options(100, 512);
  o.batch_timeout = std::chrono::milliseconds(20);
  BatchSpanProcessor p(exporter, o, nullptr);
  p.OnEnd(Named(0));
  exporter->WaitBatches(1);
  // The count follows the exporter's return on the processor's thread: read after the stop.
  ASSERT_TRUE(p.Shutdown(hours(1)).ok());
  EXPECT_EQ(p.Exported(), 1u);
  EXPECT_THAT(exporter->batches, ::testing::ElementsAre(1u));
}

TEST(BatchSpanProcessor, FailedExportsAreCountedAndReportedByTheShutdown) {
  auto exporter = std::make_shared<FakeExporter>();
  exporter->fail = true;
  BatchSpanProcessor p(exporter, Options(100, 512), nullptr);
  p.OnEnd(Named(0));
  p.OnEnd(Named(1));
  auto st = p.Shutdown(hours(1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "exporting spans: collector unavailable");
  // Spans are counted, not exports: both went out in a single failed batch.
  EXPECT_EQ(p.FailedToExport(), 2u);
  EXPECT_TRUE(p.Shutdown(hours(1)).ok());  // once only
}

}  // namespace
}  // namespace md::obs

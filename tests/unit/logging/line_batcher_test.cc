#include "logging/line_batcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"

namespace md::logging {
namespace {

using namespace std::chrono_literals;

// What the sink was handed, one entry per call.
struct Writes {
  std::mutex mu;
  std::vector<std::string> calls;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      calls.emplace_back(s);
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::string All() {
    std::string all;
    for (const auto& c : Calls()) all += c;
    return all;
  }
};

std::string Line(int thread, int n) {
  return "t" + std::to_string(thread) + " " + std::to_string(n) + "\n";
}

TEST(LineBatcherTest, HeldUntilTheSizeIsReachedThenWrittenWholeAndInOrder) {
  Writes out;
  LineBatcher batcher(out.sink(), {.max_bytes = 40, .interval = 0ms});
  batcher.Add("first line of 20 b\n");  // 19 bytes
  EXPECT_TRUE(out.Calls().empty());
  batcher.Add("second line, 21 byte\n");  // 40 in all: the size is reached
  EXPECT_THAT(out.Calls(), ::testing::ElementsAre("first line of 20 b\nsecond line, 21 byte\n"));
  batcher.Add("third\n");
  EXPECT_EQ(out.Calls().size(), 1u);
  batcher.Flush();
  EXPECT_EQ(out.Calls().back(), "third\n");
  batcher.Flush();  // nothing held: no empty write
  EXPECT_EQ(out.Calls().size(), 2u);
}

TEST(LineBatcherTest, AnUrgentLineGoesAtOnceAfterWhatItsThreadHolds) {
  Writes out;
  LineBatcher batcher(out.sink(), {.max_bytes = 1 << 16, .interval = 0ms});
  batcher.AddNow("alone\n");
  batcher.Add("a\n");
  batcher.Add("b\n");
  batcher.AddNow("error\n");
  EXPECT_THAT(out.Calls(), ::testing::ElementsAre("alone\n", "a\nb\nerror\n"));
}

TEST(LineBatcherTest, TheIntervalWritesWhatAnIdleThreadHolds) {
  Writes out;
  LineBatcher batcher(out.sink(), {.max_bytes = 1 << 16, .interval = 5ms});
  batcher.Add("waiting\n");
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (out.Calls().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_THAT(out.Calls(), ::testing::ElementsAre("waiting\n"));
}

// Threads write at once, some ending before the batcher does, while ticks and size flushes come
// between: at the end every line is out exactly once, each write holds whole lines, and each
// thread's lines keep their order.
TEST(LineBatcherTest, NothingIsLostOrInterleavedAndEachThreadKeepsItsOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  Writes out;
  {
    LineBatcher batcher(out.sink(), {.max_bytes = 300, .interval = 1ms});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&batcher, t] {
        for (int n = 0; n < kLines; ++n) {
          if (n % 500 == 250) {  // each thread ends holding lines
            batcher.AddNow(Line(t, n));
          } else {
            batcher.Add(Line(t, n));
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    batcher.Add("held by the main thread at the end\n");
  }  // the batcher's end writes what is left
  std::vector<int> next(kThreads, 0);
  bool last_seen = false;
  for (const auto& call : out.Calls()) {
    ASSERT_TRUE(!call.empty() && call.back() == '\n') << call;
    std::size_t from = 0;
    while (from < call.size()) {
      const std::size_t end = call.find('\n', from);
      const std::string line = call.substr(from, end - from + 1);
      from = end + 1;
      if (line == "held by the main thread at the end\n") {
        last_seen = true;
        continue;
      }
      const int t = line[1] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(line, Line(t, next[t])) << "out of order or cut";
      ++next[t];
    }
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  EXPECT_TRUE(last_seen);
}

// Through the logger: only InfoBatched() lines wait; other lines, errors above all, go out at once,
// behind the lines their thread holds; Flush() writes the rest.
TEST(LineBatcherTest, LoggerHoldsOnlyBatchedInfoLines) {
  Writes out;
  Logger::Options o;
  o.disable_caller = true;
  o.disable_stacktrace = true;
  o.sink = out.sink();
  o.batch = LineBatcher::Options{.max_bytes = 1 << 16, .interval = 0ms};
  Logger logger(std::move(o));
  logger.InfoBatched("started call", {});
  logger.Info("plain info");
  ASSERT_EQ(out.Calls().size(), 1u);
  EXPECT_THAT(out.Calls()[0], ::testing::HasSubstr("\"msg\":\"started call\"}\n{"));
  EXPECT_THAT(out.Calls()[0], ::testing::EndsWith("\"msg\":\"plain info\"}\n"));
  logger.InfoBatched("finished call", {});
  EXPECT_EQ(out.Calls().size(), 1u);
  logger.Error("an error");
  ASSERT_EQ(out.Calls().size(), 2u);
  EXPECT_THAT(out.Calls()[1], ::testing::HasSubstr("finished call"));
  EXPECT_THAT(out.Calls()[1], ::testing::HasSubstr("an error"));
  logger.InfoBatched("at the stop", {{"n", std::int64_t{1}}});
  logger.Flush();
  ASSERT_EQ(out.Calls().size(), 3u);
  EXPECT_THAT(out.Calls()[2], ::testing::HasSubstr("\"msg\":\"at the stop\",\"n\":1}"));
}

}  // namespace
}  // namespace md::logging

// The token bucket's arithmetic and the paced writer, on a fake clock: no test sleeps.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_exchange.h"
#include "media/paced_writer.h"
#include "media/token_bucket.h"

namespace md::media {
namespace {

using namespace std::chrono_literals;
using TimePoint = TokenBucket::TimePoint;

// Checks how a byte budget turns into waits, and how the two writers spend that budget while
// sending a response. A bucket reads time through an injected function, Take answers with the
// delay owed, and the writers hand that delay to an injected wait. In most tests the wait moves
// the same fake time the bucket reads, so refill and waiting stay in step and totals come out
// exact. The fake response writer records pieces, status and failures for the assertions. The
// closing test leaves clock and wait at their defaults and measures real time.
constexpr std::int64_t kMiB = 1048576;

// The returned function holds a pointer to this object and reads now on each call, so a test can
// move time under a live bucket. The clock must therefore outlive the bucket and stay at the same
// address.
struct FakeClock {
  TimePoint now{std::chrono::seconds(1000)};
  TokenBucket::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(DownloadLimitRate, RejectsRatesThatCannotBuildABucket) {
  const double kTiny = 0.5 / kMiB;  // half a byte per second truncates to no capacity
  // NaN compares false with everything, so a plain "rate <= 0" test would let it through; infinity
  // is positive and needs its own refusal too.
  for (double bad : {0.0, -1.0, kTiny, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto st = ValidateDownloadLimitRate(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().Text().find("application.download_limit_rate must be positive and at "
                                     "least 1 byte/s, got "),
              std::string::npos);
  }
  EXPECT_EQ(ValidateDownloadLimitRate(0).error().Text(),
            "application.download_limit_rate must be positive and at least 1 byte/s, got 0");
  // 1.0 / kMiB is the smallest rate allowed. kMiB is a power of two, so the division is exact and
  // multiplying back gives 1 byte, not a value just below it that would truncate to 0.
  for (double good : {1.0, 0.5, 1.0 / kMiB, 1e6}) EXPECT_TRUE(ValidateDownloadLimitRate(good).ok());
}

TEST(TokenBucket, CapacityIsOneSecondTruncatedAndStartsFull) {
  FakeClock clock;
  auto bucket = TokenBucket::ForRate(1.5, clock.Fn());
  ASSERT_TRUE(bucket.ok());
  EXPECT_DOUBLE_EQ(bucket->Rate(), 1.5 * kMiB);
  EXPECT_EQ(bucket->Capacity(), 1572864);
  EXPECT_DOUBLE_EQ(bucket->Tokens(), 1572864);

  // The fraction is dropped from the capacity: 2.5 bytes/s gives a bucket of 2.
  auto odd = TokenBucket::ForRate(2.5 / kMiB, clock.Fn());  // 2.5 bytes/s
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->Capacity(), 2);
}

TEST(TokenBucket, WaitsForMissingTokensAndRefillsUpToCapacity) {
  FakeClock clock;
  // The constructor takes bytes per second and a capacity in bytes, unlike ForRate, which takes
  // MiB per second.
  TokenBucket bucket(1000.0, 1000, clock.Fn());  // 1000 bytes/s
  EXPECT_EQ(bucket.Take(600), 0ns);
  EXPECT_EQ(bucket.Take(400), 0ns);
  // Empty: 500 more tokens take half a second, and are owed meanwhile.
  EXPECT_EQ(bucket.Take(500), 500ms);
  // Take subtracts at once even when the tokens are not there, so the balance goes negative: 0 -
  // 500 = -500. The caller has to wait out the returned time, and a later Take queues behind that
  // debt.
  EXPECT_DOUBLE_EQ(bucket.Tokens(), -500);
  clock.now += 500ms;
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 0);
  clock.now += 250ms;
  // 250 ms at 1000 bytes/s refilled 250 tokens, so 100 are covered without a wait and 150 remain.
  EXPECT_EQ(bucket.Take(100), 0ns);
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 150);
  // A long pause fills the bucket only to its capacity.
  clock.now += 1h;
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 1000);
  EXPECT_EQ(bucket.Take(1000), 0ns);
  // The bucket was just emptied, so a single byte costs 1/1000 s.
  EXPECT_EQ(bucket.Take(1), 1ms);
}

// Runs WritePaced on a fake clock; the injected wait advances the clock and adds up.
struct PacedRun {
  FakeClock clock;
  fakes::FakeResponseWriter writer;
  std::chrono::nanoseconds waited{0};
  int waits = 0;

  Status Run(std::string body, double mib_per_second, Context ctx = {}) {
    auto bucket = TokenBucket::ForRate(mib_per_second, clock.Fn());
    EXPECT_TRUE(bucket.ok());
    // The captures live in the closure, not in the coroutine frame, so the WaitFn must outlive the
    // tasks it returns. It also points at this PacedRun, which must stay in place until RunSync is
    // done.
    WaitFn wait = [this](std::chrono::nanoseconds d) -> http::Task<void> {
      waited += d;
      ++waits;
      // Without this step the bucket would see no time pass, never refill, and ask for ever longer
      // waits as the debt grew.
      clock.now += d;
      co_return;
    };
    return fakes::RunSync(WritePaced(writer, std::move(body), std::move(bucket).value(),
                                     std::move(ctx), std::move(wait)));
  }
};

TEST(WritePaced, FirstSecondGoesOutAtOnceThenTheRate) {
  PacedRun run;
  std::string body(3 * kMiB, 'x');
  // One odd byte inside the first piece makes the comparison notice if that piece is swapped with
  // another; a uniform body would hide it.
  body[12345] = 'y';
  const std::string expected = body;
  ASSERT_TRUE(run.Run(std::move(body), 1.0).ok());
  EXPECT_EQ(run.writer.Body(), expected);
  EXPECT_EQ(run.writer.StatusCode(), 200);
  // 3 MiB / 64 KiB = 48 pieces. The full bucket covers the first 16, which leaves 32 that wait
  // 62.5 ms apiece, 2 s in total.
  EXPECT_EQ(run.writer.pieces.size(), 48u);  // 64 KiB pieces
  for (auto n : run.writer.pieces) EXPECT_EQ(n, kPacedChunkSize);
  // The first MiB needs no wait; the other two take two seconds.
  EXPECT_EQ(run.waits, 32);
  EXPECT_NEAR(std::chrono::duration<double>(run.waited).count(), 2.0, 1e-6);
}

// The bucket holds 1000 bytes, less than a normal chunk, so 2500 bytes go out as 1000, 1000 and
// 500. The waits are 0, 1 s and 0.5 s.
TEST(WritePaced, PiecesNeverExceedASmallBucket) {
  PacedRun run;
  ASSERT_TRUE(run.Run(std::string(2500, 'z'), 1000.0 / kMiB).ok());  // 1000 bytes/s
  ASSERT_EQ(run.writer.pieces.size(), 3u);
  EXPECT_EQ(run.writer.pieces[0], 1000u);
  EXPECT_EQ(run.writer.pieces[2], 500u);
  EXPECT_NEAR(std::chrono::duration<double>(run.waited).count(), 1.5, 1e-6);
}

TEST(WritePaced, StopsAtOnceWhenTheClientIsGone) {
  PacedRun run;
  // Two writes succeed and the third fails. All three fit in the initial 1 MiB, hence no waits.
  run.writer.fail_after_writes = 2;
  auto st = run.Run(std::string(4 * kMiB, 'x'), 1.0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write: broken pipe");
  EXPECT_EQ(run.writer.pieces.size(), 2u);
  EXPECT_EQ(run.writer.failed_writes, 1);  // no write after the failed one
  EXPECT_EQ(run.waits, 0);
}

TEST(WritePaced, StopsWhenTheRequestIsCancelled) {
  PacedRun run;
  auto signal = std::make_shared<CancelSignal>();
  // The cancel fires from inside a write. The 1 MiB body fits in the full bucket and needs no wait
  // at all, so the writer has to notice the cancel between writes.
  run.writer.on_write = [&](std::string_view) {
    if (run.writer.pieces.size() == 3) signal->Cancel();
  };
  auto st = run.Run(std::string(kMiB, 'x'), 1.0, Context{}.WithCancel(signal));
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(run.writer.pieces.size(), 3u);
}

TEST(WritePaced, EmptyBodySendsTheHeaderOnly) {
  PacedRun run;
  ASSERT_TRUE(run.Run("", 1.0).ok());
  EXPECT_TRUE(run.writer.Committed());
  EXPECT_EQ(run.writer.StatusCode(), 200);
  EXPECT_TRUE(run.writer.pieces.empty());
}

// A body that notes how much of the answer was written whenever its next piece is asked for.
class WatchedBody final : public domain::ObjectBody {
 public:
  WatchedBody(std::string content, std::size_t piece, const fakes::FakeResponseWriter& writer)
      : inner_(domain::NewMemoryBody(std::move(content), piece)), writer_(writer) {}
  http::Task<Result<std::string_view>> Next() override {
    // Noted before the inner body is asked, so the number shows what had gone out when this read
    // began.
    written_when_asked.push_back(writer_.Body().size());
    co_return co_await inner_->Next();
  }
  // The wish is recorded but not passed to inner_, so the pieces keep the size given to the
  // constructor whatever the writer prefers.
  void PreferPieceSize(std::size_t bytes) override { preferred.push_back(bytes); }
  std::vector<std::size_t> written_when_asked;
  std::vector<std::size_t> preferred;

 private:
  std::shared_ptr<domain::ObjectBody> inner_;
  const fakes::FakeResponseWriter& writer_;
};

TEST(WritePacedFrom, PacesAStoreBodyLikeAWholeOneAndReadsNoPieceAhead) {
  PacedRun run;
  const std::size_t piece = 256 * 1024;
  WatchedBody body(std::string(3 * kMiB, 's'), piece, run.writer);
  auto bucket = TokenBucket::ForRate(1.0, run.clock.Fn());
  ASSERT_TRUE(bucket.ok());
  WaitFn wait = [&run](std::chrono::nanoseconds d) -> http::Task<void> {
    run.waited += d;
    run.clock.now += d;
    co_return;
  };
  auto out = fakes::RunSync(
      WritePacedFrom(run.writer, body, std::move(bucket).value(), Context{}, std::move(wait)));
  ASSERT_TRUE(out.status.ok());
  EXPECT_FALSE(out.source_failed);
  EXPECT_EQ(out.written, 3 * kMiB);
  EXPECT_EQ(run.writer.Body(), std::string(3 * kMiB, 's'));
  for (auto n : run.writer.pieces) EXPECT_EQ(n, kPacedChunkSize);
  EXPECT_NEAR(std::chrono::duration<double>(run.waited).count(), 2.0, 1e-6);
  // Each piece is asked for only once the one before it was written.
  ASSERT_EQ(body.written_when_asked.size(), 13u);  // 12 pieces and the end
  // Read 0 happens with nothing written and read 12, which finds the end, with all 3 MiB written.
  // A writer that read ahead would show a smaller number at some index.
  for (std::size_t i = 0; i < body.written_when_asked.size(); ++i) {
    EXPECT_EQ(body.written_when_asked[i], i * piece);
  }
}

TEST(WritePacedFrom, AClientGoneStopsTheReadsAndAnEmptyBodySendsTheHeader) {
  PacedRun run;
  run.writer.fail_after_writes = 1;
  WatchedBody body(std::string(kMiB, 'x'), 64 * 1024, run.writer);
  auto out =
      fakes::RunSync(WritePacedFrom(run.writer, body, *TokenBucket::ForRate(1.0), Context{}));
  EXPECT_FALSE(out.status.ok());
  EXPECT_FALSE(out.source_failed);
  // The first piece is sent, the second is read and its write fails, and no third read follows.
  // source_failed stays false because the body itself did not fail.
  EXPECT_EQ(body.written_when_asked.size(), 2u);

  fakes::FakeResponseWriter empty_writer;
  WatchedBody empty("", 64 * 1024, empty_writer);
  auto done =
      fakes::RunSync(WritePacedFrom(empty_writer, empty, *TokenBucket::ForRate(1.0), Context{}));
  EXPECT_TRUE(done.status.ok());
  EXPECT_TRUE(empty_writer.Committed());
  EXPECT_EQ(empty_writer.StatusCode(), 200);
}

TEST(WritePacedFrom, AsksForPiecesOfASixteenthOfASecondWithinBounds) {
  // A sixteenth of a second at 1/16 MiB/s is 4 KiB, raised to the 64 KiB floor; at 2 MiB/s it is
  // 128 KiB; at 1e6 it is cut to kLargestStreamPiece.
  struct Case {
    double mib_per_second;
    std::size_t piece;
  } cases[] = {
      {1.0 / 16, 64 * 1024}, {1.0, 64 * 1024}, {2.0, 128 * 1024}, {1e6, kLargestStreamPiece}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mib_per_second);
    fakes::FakeResponseWriter writer;
    // The body arrives as one 1 MiB piece, so the size of the first write comes from the writer's
    // own splitting.
    WatchedBody body(std::string(kMiB, 'x'), kMiB, writer);
    auto bucket = TokenBucket::ForRate(c.mib_per_second);
    ASSERT_TRUE(bucket.ok());
    // The wait returns at once without moving any clock. Really waiting would take about 15 s for
    // the slowest row: 960 KiB beyond the full bucket at 64 KiB/s.
    auto out = fakes::RunSync(
        WritePacedFrom(writer, body, std::move(bucket).value(), Context{},
                       [](std::chrono::nanoseconds) -> http::Task<void> { co_return; }));
    ASSERT_TRUE(out.status.ok());
    // Comparing with a one-element vector also checks that the preference is stated exactly once.
    EXPECT_EQ(body.preferred, std::vector<std::size_t>{c.piece});
    // The writes follow the same size, or the bucket's capacity when that is smaller.
    const std::size_t capacity = static_cast<std::size_t>(c.mib_per_second * kMiB);
    EXPECT_EQ(writer.pieces.front(), std::min(c.piece, capacity));
  }
}

TEST(WritePaced, RealTimerPacesATinyRate) {
  // 64 KiB/s: 96 KiB leave in about half a second after the first 64 KiB.
  fakes::FakeResponseWriter writer;
  auto bucket = TokenBucket::ForRate(1.0 / 16);
  ASSERT_TRUE(bucket.ok());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fakes::RunSync(WritePaced(writer, std::string(96 * 1024, 'x'),
                                        std::move(bucket).value(), Context{}))
                  .ok());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under the computed 0.5 s, and the upper one is wide so that a
  // busy machine does not fail the test.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(writer.Body().size(), 96u * 1024);
}

}  // namespace
}  // namespace md::media

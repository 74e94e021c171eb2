// Frame steps that need no peer: client address, language, user identity, the per-client counter
// with its reset task, and the record file paths.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "api/media_handler.h"
#include "fakes/fake_exchange.h"
#include "media/download_counter.h"
#include "media/file_paths.h"
#include "media/frame.h"
#include "util/percent.h"

namespace md::media {
namespace {

// The record ID is appended to the link with no separator, so the configured link has to end in
// its own slash. Comparing the whole string also fixes the field order and the absence of spaces.
TEST(AuditRecordPayload, UsesTheConfiguredLink) {
  FrameDeps deps;
  deps.audit_video_link = "https://video.example/watch/";
  EXPECT_EQ(Frame(std::move(deps)).AuditRecordPayload("00000000-0000-0000-0000-000000000001"),
            R"({"record_id":"00000000-0000-0000-0000-000000000001",)"
            R"("url":"https://video.example/watch/00000000-0000-0000-0000-000000000001"})");
}

TEST(ClientAddress, ForwardedThenRealIpThenRemoteHost) {
  struct Case {
    const char* xff;
    const char* real_ip;
    const char* remote;
    const char* want;
  };
  // The forwarded list yields its first entry, trimmed, ahead of the real-IP header. A remote
  // address loses its port and brackets, but a bare IPv6 one must stay whole: cutting 2001:db8::1
  // at its last colon would leave 2001:db8:.
  const Case cases[] = {
      {"203.0.113.7, 10.0.0.2", "198.51.100.1", "10.0.0.1:5000", "203.0.113.7"},
      {"  203.0.113.7  ,10.0.0.2", "", "10.0.0.1:5000", "203.0.113.7"},
      {"203.0.113.9", "", "10.0.0.1:5000", "203.0.113.9"},
      {"", "198.51.100.1", "10.0.0.1:5000", "198.51.100.1"},
      {"", "", "10.0.0.1:5000", "10.0.0.1"},
      {"", "", "[2001:db8::1]:443", "2001:db8::1"},
      {"", "", "2001:db8::1", "2001:db8::1"},
      {"", "", "10.0.0.3", "10.0.0.3"},
  };
  for (const auto& c : cases) {
    http::Request req;
    // An empty column leaves its header unset, so these rows cover an absent header rather than an
    // empty one.
    if (*c.xff) req.headers.Set("X-Forwarded-For", c.xff);
    if (*c.real_ip) req.headers.Set("X-Real-Ip", c.real_ip);
    req.remote_addr = c.remote;
    EXPECT_EQ(ClientAddress(req), c.want) << c.xff << " | " << c.real_ip << " | " << c.remote;
    // From a peer that is not a trusted proxy the headers name nobody: the peer is the client.
    req.forwarded_trusted = false;
    // bare has the same peer and no forwarding headers, so equality shows that the headers had no
    // influence, whatever the row holds.
    http::Request bare;
    bare.remote_addr = c.remote;
    EXPECT_EQ(ClientAddress(req), ClientAddress(bare)) << c.xff << " | " << c.real_ip;
  }
}

TEST(Frame, EnglishOnlyForExactlyEnEN) {
  Frame frame(FrameDeps{.logger = logging::Logger::Discard()});
  // Near misses: the header is compared whole, without case folding, trimming or reading of
  // quality values, so "en-EN,en;q=0.9" is still answered in Russian. rq.lang keeps the text as
  // received.
  for (const char* lang : {"", "en", "en-US", "EN-EN", "ru-RU", "en-EN,en;q=0.9", "en-EN "}) {
    fakes::FakeExchange fx;
    if (*lang) fx.request.headers.Set("Accept-Language", lang);
    auto rq = frame.Begin(fx.ex, "GetFile");
    EXPECT_FALSE(rq.english) << lang;
    EXPECT_EQ(rq.lang, lang);
    EXPECT_EQ(rq.Text("ru", "en"), "ru");
  }
  fakes::FakeExchange fx;
  fx.request.headers.Set("Accept-Language", "en-EN");
  EXPECT_TRUE(frame.Begin(fx.ex, "GetFile").english);
}

TEST(Frame, UserIdentityIsTheCallersUuidValidOrNot) {
  Frame frame(FrameDeps{.logger = logging::Logger::Discard()});
  const auto id = *Uuid::Parse("0a1b2c3d-0000-4000-8000-000000000001");
  fakes::FakeExchange anonymous;
  EXPECT_TRUE(frame.Begin(anonymous.ex, "GetFile").user_id.IsNil());
  EXPECT_FALSE(frame.Begin(anonymous.ex, "GetFile").user.valid);
  fakes::FakeExchange valid;
  valid.ex.caller().user = NullUuid{id, true};
  EXPECT_EQ(frame.Begin(valid.ex, "GetFile").user_id, id);
  EXPECT_TRUE(frame.Begin(valid.ex, "GetFile").user.valid);
  fakes::FakeExchange marked_invalid;  // the UUID part counts even when not marked valid
  marked_invalid.ex.caller().user = NullUuid{id, false};
  EXPECT_EQ(frame.Begin(marked_invalid.ex, "GetFile").user_id, id);
  EXPECT_FALSE(frame.Begin(marked_invalid.ex, "GetFile").user.valid);
}

TEST(UsersDownloadsPerMinute, CountsPerKeyUntilReset) {
  UsersDownloadsPerMinute counter(3);
  // Calls 1 to 3 stay within the limit of 3; the fourth and fifth are refused but still add one,
  // hence the 5 below.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(counter.countPerMinute("10.0.0.1").ok());
  auto refused = counter.countPerMinute("10.0.0.1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "Too Many Requests");
  EXPECT_FALSE(counter.countPerMinute("10.0.0.1").ok());
  EXPECT_EQ(counter.Count("10.0.0.1"), 5);  // refusals count too
  EXPECT_TRUE(counter.countPerMinute("10.0.0.2").ok());
  counter.Reset();
  EXPECT_EQ(counter.Count("10.0.0.1"), 0);
  EXPECT_TRUE(counter.countPerMinute("10.0.0.1").ok());

  // With a limit of 0 the first call already counts 1, which is above it: zero refuses and does
  // not mean unlimited.
  UsersDownloadsPerMinute closed(0);
  EXPECT_FALSE(closed.countPerMinute("10.0.0.1").ok());
}

TEST(UsersDownloadsPerMinute, ConcurrentCountsAreExact) {
  UsersDownloadsPerMinute counter(1'000'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        (void)counter.countPerMinute("k");
        (void)counter.countPerMinute("10.0.0." + std::to_string(i % 200));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Count("k"), 4000);
  // Every client is counted once for the process, whichever lock it falls under.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(counter.Count("10.0.0." + std::to_string(i)), 20) << i;
  counter.Reset();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(counter.Count("10.0.0." + std::to_string(i)), 0) << i;
}

TEST(PeriodicTask, RunsAtOnceThenEveryPeriodAndStopsOnDestruction) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  {
    // task is declared before lock, so at the end of the block the mutex is released first and a
    // run waiting for it can finish while the task is being destroyed.
    PeriodicTask task(std::chrono::milliseconds(5), [&] {
      std::lock_guard lock(mu);
      ++runs;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // The wait gives up mu while it sleeps, which lets the callback count. Three runs at a 5 ms
    // period need about 10 ms; the 5 seconds only bound a failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return runs >= 3; }));
  }
  std::lock_guard lock(mu);
  const int after = runs;
  EXPECT_GE(after, 3);
}

TEST(PeriodicTask, DestructionDoesNotWaitForThePeriod) {
  std::atomic<int> runs{0};
  const auto start = std::chrono::steady_clock::now();
  {
    // The period is an hour, so finishing within 5 seconds means destruction cut the wait short,
    // and a count of exactly 1 means it started no extra run.
    PeriodicTask task(std::chrono::hours(1), [&] { ++runs; });
    while (runs.load() == 0) std::this_thread::yield();  // the first run happens at once
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(runs.load(), 1);
}

TEST(QueryUnescape, DecodesQueryComponents) {
  EXPECT_EQ(*QueryUnescape("previews%2F1.jpg"), "previews/1.jpg");
  EXPECT_EQ(*QueryUnescape("a+b%20c.json"), "a b c.json");
  EXPECT_EQ(*QueryUnescape("%e2%9C%93"), "\xe2\x9c\x93");
  EXPECT_EQ(*QueryUnescape(""), "");
  struct Bad {
    const char* in;
    const char* error;
  };
  // The message quotes at most three characters from the percent sign: "%zz" without the ending
  // that follows, and just "%4" or "%" where the input stops early.
  for (const Bad& b :
       {Bad{"bad%zz.json", "invalid URL escape \"%zz\""}, Bad{"x%4", "invalid URL escape \"%4\""},
        Bad{"x%", "invalid URL escape \"%\""}, Bad{"%g1.ts", "invalid URL escape \"%g1\""}}) {
    auto r = QueryUnescape(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().Text(), b.error);
  }
}

TEST(RecordFilePaths, EndingsAndContentTypes) {
  for (const char* ok :
       {"a.ts", "a.jpg", "a.jpeg", "a.png", "a.srt", "a.vtt", "a.json", "a.webp"}) {
    EXPECT_TRUE(HasRecordFileEnding(ok)) << ok;
  }
  // The ending must come last, with its dot and in lower case: "json" has no dot, "a.JSON" differs
  // in case and "a.ts.bak" ends in something else.
  for (const char* no : {"a%2Fb.txt", "a.m3u8", "a.key", "json", "a.JSON", "a.ts.bak"}) {
    EXPECT_FALSE(HasRecordFileEnding(no)) << no;
  }
  EXPECT_EQ(RecordFileContentType("x/y.ts"), "video/mp2t");
  EXPECT_EQ(RecordFileContentType("y.json"), "application/json");
  EXPECT_EQ(RecordFileContentType("y.jpg"), "image/jpeg");
  EXPECT_EQ(RecordFileContentType("y.jpeg"), "image/jpeg");
  EXPECT_EQ(RecordFileContentType("y.png"), "image/png");
  EXPECT_EQ(RecordFileContentType("y.srt"), "application/x-subrip");
  EXPECT_EQ(RecordFileContentType("y.webp"), "image/webp");
}

TEST(RecordFilePaths, KeysStayUnderTheRecordDirectory) {
  struct Case {
    const char* dir;
    const char* rel;
    const char* want;  // nullptr = refused
  };
  // Empty and "." elements are dropped, so "./a//b.json" becomes a/b.json, and a leading slash
  // does not escape the directory. An empty directory adds no slash, while "/" gives "/x.json".
  // "..json" is an ordinary name because the whole element must be "..".
  const Case cases[] = {
      {"records/r1", "previews/1.jpg", "records/r1/previews/1.jpg"},
      {"records/r1/", "./a//b.json", "records/r1/a/b.json"},
      {"records/r1", "/abs.json", "records/r1/abs.json"},
      {"records/r1", "../../x.json", nullptr},
      {"records/r1", "a/../../r2/x.json", nullptr},
      {"records/r1", "a/../b.json", nullptr},  // any ".." element is refused
      {"records/r1", "..", nullptr},
      {"records/r1", "..json", "records/r1/..json"},
      {"", "x.json", "x.json"},
      {"", "../x.json", nullptr},
      {"/", "x.json", "/x.json"},
  };
  for (const auto& c : cases) {
    auto key = KeyUnderDir(c.dir, c.rel);
    if (c.want == nullptr) {
      EXPECT_FALSE(key.has_value()) << c.dir << " + " << c.rel << " = " << key.value_or("");
    } else {
      // The placeholder turns an unexpected refusal into a readable mismatch instead of an access
      // to an empty optional.
      EXPECT_EQ(key.value_or("<refused>"), c.want) << c.dir << " + " << c.rel;
    }
  }
}

}  // namespace
}  // namespace md::media

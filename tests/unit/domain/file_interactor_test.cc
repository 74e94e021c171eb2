// The file interactor over an in-memory store and a fake cloud peer.

#include "domain/file_interactor.h"
#include "fakes/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_media_gate.h"
#include "fakes/fake_s3_repository.h"
#include "fakes/span_sink.h"

namespace md::domain {
namespace {

namespace asio = boost::asio;

using fakes::RunSync;

// The fakes are shared with files_, so a test can seed objects, inject a failure and read back the
// calls that the interactor made. Member order matters here: the log sink captures this and writes
// to mu_ and lines_, so both are declared before logger_, which makes them exist before the first
// line and outlast the logger_ member.
class FileInteractorTest : public ::testing::Test {
 protected:
  FileInteractorTest()
      : repo_(std::make_shared<fakes::FakeS3Repository>()),
        gate_(std::make_shared<fakes::FakeMediaGate>()),
        logger_(std::make_shared<logging::Logger>(
            logging::Logger::Options{.disable_stacktrace = true,
                                     .sink =
                                         [this](std::string_view line) {
                                           // The sink takes the same mutex as Lines(), so a line
                                           // may arrive from another thread while a test is
                                           // reading.
                                           std::lock_guard lock(mu_);
                                           lines_.emplace_back(line);
                                         }})),
        files_(nullptr, gate_, repo_, logger_) {}

  // Returns a copy, so callers walk the lines without holding the lock and a line logged meanwhile
  // cannot invalidate their iterators.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // All three parts must sit in one line. The logger name is matched whole because its closing
  // quote is included, while msg is only a prefix, so "PutObject error: boom" would also match a
  // longer message. The search runs over raw JSON text, so a msg with quotes or backslashes has to
  // be passed in its escaped form.
  bool Logged(const std::string& logger, const std::string& msg) {
    for (const auto& l : Lines()) {
      if (l.find("\"logger\":\"" + logger + "\"") != std::string::npos &&
          l.find("\"msg\":\"" + msg) != std::string::npos &&
          l.find("\"level\":\"error\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<fakes::FakeS3Repository> repo_;
  std::shared_ptr<fakes::FakeMediaGate> gate_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  logging::LoggerPtr logger_;
  FileInteractor files_;
  const Context ctx_;
};

TEST_F(FileInteractorTest, GetFileReadsTheJoinedCleanedKey) {
  repo_->Put("main", "a/b/seg1.ts", "0123");
  repo_->Put("main", "file.bin", "xy");
  repo_->Put("main", "rec/hls/x/seg2.ts", "s2");
  struct Case {
    std::string path, prefix, content, name;
  };
  const Case cases[] = {
      {"a/b/seg1.ts", "", "0123", "seg1.ts"},
      {"file.bin", "", "xy", "file.bin"},
      {"x/./y/../seg2.ts", "rec//hls/", "s2", "seg2.ts"},
      {"a//b/./seg1.ts", "", "0123", "seg1.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = RunSync(files_.GetFile(ctx_, c.path, c.prefix, "main"));
    ASSERT_TRUE(file.ok()) << file.error().Text();
    EXPECT_EQ(file->FileContent, c.content);
    EXPECT_EQ(file->FileName, c.name);
    EXPECT_EQ(file->FileSize, static_cast<std::int64_t>(c.content.size()));
  }
  EXPECT_EQ(repo_->Calls().at(2), "GetObject main/rec/hls/x/seg2.ts");
  EXPECT_EQ(repo_->Calls().back(), "GetObject main/a/b/seg1.ts");
}

TEST_F(FileInteractorTest, GetFileOfMissingObjectIsNotFoundThroughTheWrapping) {
  auto file = RunSync(files_.GetFile(ctx_, "a/none.ts", "", "main"));
  ASSERT_FALSE(file.ok());
  // Callers tell a missing object by the sentinel, which must survive the "S3 error" wrapping; the
  // text alone is not enough.
  EXPECT_TRUE(file.error().Is(ErrFileNotFound()));
  EXPECT_EQ(file.error().Text(), "S3 error: The specified key does not exist.: file not found");
  EXPECT_TRUE(Logged("s3Repository.GetObject", "The specified key does not exist."));

  // The counterpart: a failure in another bucket carries the same prefix but not the sentinel, so
  // it must not be taken for a missing file.
  auto unknown = RunSync(files_.GetFile(ctx_, "a.ts", "", "other"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "S3 error: Error");
  EXPECT_FALSE(unknown.error().Is(ErrFileNotFound()));
}

TEST_F(FileInteractorTest, CloudFileIsCopiedOnceAndThenReadLocally) {
  gate_->AddFile("rec/hls/720p/index.m3u8", "main", "#EXTM3U\n");
  // The fourth path argument has a doubled slash while the copy is stored under the cleaned key
  // with "cache/" in front. The second request spells the path cleanly and must find that same
  // copy.
  auto first = RunSync(files_.GetCloudFile(ctx_, "rec/hls/720p/index.m3u8",
                                           "rec//hls/720p/index.m3u8", "main", true));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->FileContent, "#EXTM3U\n");
  EXPECT_EQ(repo_->Get("main", "cache/rec/hls/720p/index.m3u8"), "#EXTM3U\n");

  auto second = RunSync(files_.GetCloudFile(ctx_, "rec/hls/720p/index.m3u8",
                                            "rec/hls/720p/index.m3u8", "main", true));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->FileContent, "#EXTM3U\n");
  EXPECT_EQ(second->FileName, "index.m3u8");
  EXPECT_EQ(gate_->Downloads(), 1);
  // The first three calls belong to the first request, which checks twice and then stores; its
  // content comes from the download, as no GetObject precedes the second request. The last two are
  // the second request, a check and a read. The whole list is compared, so an added or reordered
  // store call fails the test.
  EXPECT_EQ(repo_->Calls(), (std::vector<std::string>{
                                "CheckObjectExists main/cache/rec/hls/720p/index.m3u8",
                                "CheckObjectExists main/cache/rec/hls/720p/index.m3u8",
                                "PutObject main/cache/rec/hls/720p/index.m3u8",
                                "CheckObjectExists main/cache/rec/hls/720p/index.m3u8",
                                "GetObject main/cache/rec/hls/720p/index.m3u8",
                            }));
}

TEST_F(FileInteractorTest, WithoutTheFlagThePeerIsAlwaysAskedAndNothingStored) {
  gate_->AddFile("rec/s1.ts", "main", "seg");
  for (int i = 0; i < 2; ++i) {
    auto file = RunSync(files_.GetCloudFile(ctx_, "rec/s1.ts", "rec/s1.ts", "main", false));
    ASSERT_TRUE(file.ok());
  }
  EXPECT_EQ(gate_->Downloads(), 2);
  // With the flag off even the existence check is skipped, so the store sees no call at all.
  EXPECT_TRUE(repo_->Calls().empty());
}

// A failure at each step of GetCloudFile: what the request gets and what is logged.
TEST_F(FileInteractorTest, FailureAtEveryStepOfACloudFetch) {
  struct Case {
    const char* name;
    const char* failing;  // repository operation, or "peer"
    // Seeds the cached copy before the request, which is how the read step is reached without a
    // download.
    bool copy_exists;
    bool ok;
    const char* log;  // expected "GetCloudFile" line, "" for none
    // Counts attempts, not successes: the row where the peer fails still expects 1.
    int downloads;
  };
  const Case cases[] = {
      // The existence check failing is treated as "no copy": the peer serves the file.
      {"check fails", "CheckObjectExists", false, true, "CheckObjectExists error: boom", 1},
      {"copy unreadable", "GetObject", true, false, "", 0},
      {"peer fails", "peer", false, false,
       "DownloadCloudFile error: rpc error: code = Unavailable desc = rpc down", 1},
      {"store refuses the copy", "PutObject", false, true, "PutObject error: boom", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each row keep injected failures, stored copies and download counts from
    // leaking into the next one. The logger is shared, so its lines are cleared instead; otherwise
    // an earlier row's message could satisfy Logged.
    auto repo = std::make_shared<fakes::FakeS3Repository>();
    auto gate = std::make_shared<fakes::FakeMediaGate>();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    FileInteractor files(nullptr, gate, repo, logger_);
    gate->AddFile("rec/a.vtt", "main", "WEBVTT");
    if (c.copy_exists) repo->Put("main", "cache/rec/a.vtt", "WEBVTT");
    if (std::string(c.failing) == "peer") {
      gate->FailWith(Error::Grpc(GrpcCode::kUnavailable, "rpc down"));
    } else {
      repo->Fail(c.failing, Error("boom"));
    }

    auto file = RunSync(files.GetCloudFile(ctx_, "rec/a.vtt", "rec/a.vtt", "main", true));
    EXPECT_EQ(file.ok(), c.ok);
    EXPECT_EQ(gate->Downloads(), c.downloads);
    // When the store refuses the copy the request still succeeds with the downloaded content; only
    // the log shows the failure.
    if (file.ok()) {
      EXPECT_EQ(file->FileContent, "WEBVTT");
    }
    if (std::string(c.failing) == "peer") {
      EXPECT_EQ(file.error().Text(), "GRPC error: rpc error: code = Unavailable desc = rpc down");
      EXPECT_FALSE(file.error().Is(ErrFileNotFound()));
    }
    // An existing copy that cannot be read ends the request with an error: the peer is not tried
    // as a fallback, hence 0 downloads in that row.
    if (std::string(c.failing) == "GetObject") {
      EXPECT_EQ(file.error().Text(), "S3 error: boom");
    }
    // An empty string in the table skips the log check for that row.
    if (*c.log) {
      EXPECT_TRUE(Logged("GetCloudFile", c.log)) << c.log;
    }
  }
}

TEST_F(FileInteractorTest, NoPeerConfigured) {
  FileInteractor files(nullptr, nullptr, repo_, logger_);
  auto file = RunSync(files.GetCloudFile(ctx_, "rec/a.ts", "rec/a.ts", "main", false));
  ASSERT_FALSE(file.ok());
  // rfind with position 0 is a prefix test: it matches only at the start. The rest of the message
  // is left open.
  EXPECT_EQ(file.error().Text().rfind("GRPC error: ", 0), 0u);
}

TEST_F(FileInteractorTest, PresignJoinsDirectoryResolutionAndName) {
  auto url = RunSync(files_.GetPresignURL(ctx_, "rec/hls", "720p", "s1.ts", "main"));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "https://s3.test/main/rec/hls/720p/s1.ts?X-Amz-Expires=10");

  // Unlike GetFile, a presign failure comes back with its text as it was, without the "S3 error: "
  // prefix.
  repo_->Fail("GetPresignURL", Error("Error"));
  auto failed = RunSync(files_.GetPresignURL(ctx_, "rec/hls", "720p", "s1.ts", "main"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "Error");
}

// Notes the span of the context each store call is made in (all zero: none).
class SpanNotingRepository : public fakes::FakeS3Repository {
 public:
  std::vector<obs::SpanId> spans;
  Task<Result<std::string>> GetPresignURL(const Context& ctx, std::string key,
                                          std::string store_id) override {
    Note(ctx);
    return FakeS3Repository::GetPresignURL(std::move(ctx), std::move(key), std::move(store_id));
  }
  Task<Result<StoredObject>> GetObject(const Context& ctx, std::string key,
                                       std::string store_id) override {
    Note(ctx);
    return FakeS3Repository::GetObject(std::move(ctx), std::move(key), std::move(store_id));
  }

 private:
  void Note(const Context& ctx) {
    const obs::SpanContext* sc = obs::CurrentSpanContext(ctx);
    spans.push_back(sc ? sc->span_id : obs::SpanId{});
  }
};

TEST(FileInteractorSpans, StoreCallsRunInTheDomainSpanOnlyWhenTracingIsOn) {
  auto repo = std::make_shared<SpanNotingRepository>();
  repo->Put("main", "rec/hls/720p/s1.ts", "s1");
  FileInteractor files(nullptr, nullptr, repo, nullptr);
  const ReadRequest whole;
  struct Case {
    const char* span;
    std::function<bool(const Context&)> run;
  };
  const Case cases[] = {
      {"domain.GetFile",
       [&](const Context& c) {
         return RunSync(files.GetFile(c, "rec/hls/720p/s1.ts", "", "main")).ok();
       }},
      {"domain.GetFile",
       [&](const Context& c) {
         return RunSync(files.OpenFile(c, "s1.ts", "rec/hls/720p", "main", whole)).ok();
       }},
      {"domain.GetPresignURL",
       [&](const Context& c) {
         return RunSync(files.GetPresignURL(c, "rec/hls", "720p", "s1.ts", "main")).ok();
       }},
  };
  auto sink = std::make_shared<fakes::SpanSink>();
  for (const bool on : {false, true}) {
    std::optional<fakes::ScopedTracing> tracing;
    if (on) tracing.emplace(sink);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.span) + (on ? " on" : " off"));
      repo->spans.clear();
      sink->Take();  // the parent of the case before
      auto [parent_ctx, parent] = obs::StartSpan(Context(), "http", "GET", obs::SpanKind::kServer);
      ASSERT_TRUE(c.run(parent_ctx));
      ASSERT_EQ(repo->spans.size(), 1u);
      const auto spans = sink->Take();
      if (!on) {
        EXPECT_EQ(repo->spans[0], obs::SpanId{});
        EXPECT_TRUE(spans.empty());
        continue;
      }
      ASSERT_EQ(spans.size(), 1u);  // the parent has not ended yet
      EXPECT_EQ(spans[0].name, c.span);
      EXPECT_EQ(spans[0].scope, "domain");
      EXPECT_EQ(spans[0].span_id, repo->spans[0]);
      EXPECT_EQ(spans[0].parent_span_id, obs::CurrentSpanContext(parent_ctx)->span_id);
    }
  }
}

}  // namespace
}  // namespace md::domain

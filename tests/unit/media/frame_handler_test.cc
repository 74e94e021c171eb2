// Frame steps seen through the operations: the cached access check, the per-minute limit, the
// closing step's metric and warning line, and the operations of a later release.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "handler_fixture.h"

namespace md::media::testing {
namespace {

using namespace std::chrono_literals;

class FrameStepsTest : public HandlerTest {
 public:
  void Seed() override { file->Put(kStore, "rec/hls/720p.m3u8", "#EXTM3U"); }

  int Playlist(std::string lang = "", std::string ip = "") {
    auto fx = Request(M3u8Params(kRecordID, "720p.m3u8"), std::move(lang), std::move(ip));
    EXPECT_TRUE(Run(&Handler::GetM3u8, *fx).ok());
    last_message = fx->writer.StatusCode() == 200 ? "" : Message(*fx);
    return fx->writer.StatusCode();
  }
  std::string last_message;
};

TEST_F(FrameStepsTest, GrantIsCachedUnderTwoKeysWithTheirLifetimes) {
  user = *Uuid::Parse(kUserText);
  data->access = domain::RecordAccess{true, true};
  EXPECT_EQ(Playlist(), 200);
  ASSERT_EQ(data->record_access_calls.size(), 1u);
  EXPECT_EQ(data->record_access_calls[0].first, *user);

  const std::string key_access = std::string(kUserText) + kRecordID + "record";
  const std::string key_cloud = std::string(kRecordID) + "record";
  auto access = cache->GetWithExpiration(key_access);
  auto cloud = cache->GetWithExpiration(key_cloud);
  ASSERT_TRUE(access && cloud);
  EXPECT_EQ(std::any_cast<bool>(access->first), true);
  EXPECT_EQ(std::any_cast<bool>(cloud->first), true);
  const auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_ns));
  EXPECT_EQ(*access->second - now, 60s);
  EXPECT_EQ(*cloud->second - now, 180s);

  // Answered from the cache while requests follow within a minute: every grant renews.
  for (int i = 0; i < 3; ++i) {
    Advance(50s);
    EXPECT_EQ(Playlist(), 200);
  }
  EXPECT_EQ(data->record_access_calls.size(), 1u);
  // After a minute of silence the per-user entry is gone: asked again.
  Advance(61s);
  EXPECT_EQ(Playlist(), 200);
  EXPECT_EQ(data->record_access_calls.size(), 2u);
}

TEST_F(FrameStepsTest, RefusalsAndFailuresAreNotCached) {
  data->access = domain::RecordAccess{false, false};
  EXPECT_EQ(Playlist(), 403);
  EXPECT_EQ(Playlist(), 403);
  EXPECT_EQ(data->record_access_calls.size(), 2u);
  data->access = Error::Grpc(GrpcCode::kPermissionDenied, "no");
  EXPECT_EQ(Playlist("en-EN"), 403);
  EXPECT_EQ(last_message, "Forbidden");
  EXPECT_EQ(data->record_access_calls.size(), 3u);
  EXPECT_EQ(cache->ItemCount(), 0u);
  // Another user's grant is not this user's.
  data->access = domain::RecordAccess{true, false};
  EXPECT_EQ(Playlist(), 200);
  user = *Uuid::Parse(kUserText);
  data->access_by_user.insert_or_assign(kUserText, domain::RecordAccess{false, false});
  EXPECT_EQ(Playlist(), 403);
}

TEST_F(FrameStepsTest, PerMinuteLimitPerClientAddressIsAlwaysRussian) {
  limit = 3;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Playlist("en-EN", "203.0.113.1"), 200);
  EXPECT_EQ(Playlist("en-EN", "203.0.113.1"), 429);
  EXPECT_EQ(last_message, "Слишком много запросов");
  // Another address has its own count; one address is one count whoever calls.
  EXPECT_EQ(Playlist("", "203.0.113.2"), 200);
  user = *Uuid::Parse(kUserText);
  EXPECT_EQ(Playlist("", "203.0.113.1"), 429);
  // The next window counts from 1 again.
  H().Downloads().Reset();
  EXPECT_EQ(Playlist("en-EN", "203.0.113.1"), 200);
  EXPECT_EQ(H().Downloads().Count("203.0.113.1"), 1);
}

TEST_F(FrameStepsTest, ResetTaskStartsAFreshWindow) {
  limit = 1;
  HandlerOptions opts = options;
  opts.download_limit_rate = 1;
  opts.cache = cache;
  opts.counter_reset_period = 10ms;
  auto made = Handler::New(logging::Logger::Discard(), std::make_shared<const api::ErrorService>(),
                           file, 1, data, api, std::move(opts));
  ASSERT_TRUE(made.ok());
  auto& h = **made;
  EXPECT_TRUE(h.countPerMinute("k").ok());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (h.Downloads().Count("k") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(h.Downloads().Count("k"), 0);
  made.value().reset();  // stops and joins the reset thread
}

TEST_F(FrameStepsTest, ClosingStepRecordsOnceAndWarnsOnFailureOnly) {
  const auto before = Observations("GetFile");
  // Refused before the closing step is armed: nothing.
  auto bad = Request(M3u8Params("not-a-uuid", "720p.m3u8"));
  ASSERT_TRUE(Run(&Handler::GetM3u8, *bad).ok());
  EXPECT_EQ(Observations("GetFile"), before);
  // Success: one observation, no warning line.
  EXPECT_EQ(Playlist(), 200);
  EXPECT_EQ(Observations("GetFile"), before + 1);
  EXPECT_TRUE(LinesWith("Method 'GetFile' error").empty());
  // Failure after arming: one observation and exactly one warning line.
  data->access = domain::RecordAccess{false, false};
  Advance(61s);  // the grant above has expired
  EXPECT_EQ(Playlist(), 403);
  EXPECT_EQ(Observations("GetFile"), before + 2);
  auto warnings = LinesWith("Method 'GetFile' error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(std::string("request='") + kRecordID + "', response='{}', time='"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("\"level\":\"warn\""), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("Controller."), std::string::npos) << warnings[0];  // own logger
}

TEST_F(FrameStepsTest, LaterOperationsSayNotImplemented) {
  for (Op op : {&Handler::GetSpeechToTextVTT, &Handler::GetSpeechToTextJSON}) {
    auto fx = Request({{"record_id", kRecordID}});
    ASSERT_TRUE(Run(op, *fx).ok());
    EXPECT_EQ(fx->writer.StatusCode(), 501);
    EXPECT_EQ(Message(*fx), "not implemented");
  }
}

// A data interactor that breaks its contract by throwing.
class ThrowingData : public fakes::FakeData {
 public:
  domain::Task<Access> HasAccessToRecord(const Context&, Uuid, Uuid) override {
    throw std::runtime_error("boom");
    co_return access;
  }
};

TEST_F(FrameStepsTest, ExceptionBecomesAnInternalFailure) {
  data = std::make_shared<ThrowingData>();
  auto fx = Request(M3u8Params(kRecordID, "720p.m3u8"));
  auto st = Run(&Handler::GetM3u8, *fx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsInternal());
  EXPECT_NE(st.error().Text().find("boom"), std::string::npos);
  EXPECT_FALSE(fx->writer.Committed());
}

TEST(HandlerNew, RejectsADownloadRateThatCannotPace) {
  for (double rate : {0.0, -2.0, 1e-9}) {
    HandlerOptions opts;
    opts.download_limit_rate = rate;
    opts.cache = std::make_shared<domain::Cache>(std::chrono::minutes(5), std::chrono::seconds(0));
    auto made =
        Handler::New(logging::Logger::Discard(), std::make_shared<const api::ErrorService>(),
                     std::make_shared<fakes::FakeFile>(), 10, std::make_shared<fakes::FakeData>(),
                     std::make_shared<fakes::FakeApiAdapter>(), std::move(opts));
    ASSERT_FALSE(made.ok()) << rate;
    EXPECT_NE(made.error().Text().find("application.download_limit_rate must be positive"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace md::media::testing

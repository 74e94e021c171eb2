// The speech-to-text downloads on fakes: what a service test cannot see or wait for (the cache's
// hour on a fake clock, internal failures, the cloud branches' closing steps, the object keys).

#include "media/speech_to_text.h"

#include <gtest/gtest.h>

#include "fakes/fake_media_gate.h"
#include "handler_fixture.h"

namespace md::media::testing {
namespace {

// The ID of the record file row. It also forms the middle segment of the subtitle key, which one
// of the two routes leaves out.
constexpr const char* kFileID = "11111111-2222-4333-8444-555555555555";
constexpr const char* kDoc =
    R"({"data":[{"dttm_start":"00:00:01","dttm_end":"00:00:02","text":"hi","emotion_id":"joy"}]})";
// What kDoc converts to: the times get ".000" added, and the text is followed by a tab.
constexpr const char* kVtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhi\t\n";

class CountingPolicy : public domain::CgfsToolService {
 public:
  domain::Task<Result<bool>> GetEmotionEnabled(const Context&, Uuid) override {
    ++calls;
    co_return true;
  }
  int calls = 0;
};

class SpeechToTextTest : public HandlerTest {
 public:
  void Seed() override {
    subtitles = std::make_shared<SpeechToTextDownloads>();
    gate = std::make_shared<fakes::FakeMediaGate>();
    policy = std::make_shared<CountingPolicy>();
    options.hls_grpc_client = gate;
    options.cfgs_tool = policy;
    // The file data names where the subtitle document and the summary lie in the store. The tests
    // must put their documents under keys derived from this path.
    SetFileData(std::string(R"({"s3_id":"store1","path":"rec/hls","subtitles_json":"asr/)") +
                kFileID + R"(/doc.json","summary":"sum/summary.json"})");
    domain::Record record;
    record.ID = kRecordID;
    record.S3DirPath = kRecordDir;
    api->record = record;
    data->record = record;
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  std::unique_ptr<fakes::FakeExchange> Get(Op op, Params params) {
    auto fx = Request(std::move(params), "en-EN");
    EXPECT_TRUE(Run(op, *fx).ok());
    return fx;
  }
  static Params Route() { return {{"record_id", kRecordID}}; }

  std::shared_ptr<fakes::FakeMediaGate> gate;
  std::shared_ptr<CountingPolicy> policy;
};

TEST_F(SpeechToTextTest, ConvertedSubtitlesLiveOneHour) {
  const std::string key = std::string("asr/") + kFileID + "/doc.json";
  file->Put(kStore, key, kDoc);
  EXPECT_EQ(Get(&Handler::GetSpeechToTextVTT, Route())->writer.Body(), kVtt);
  // The stored document is replaced by an empty one, so the body tells whether the answer came
  // from the cache or was converted again.
  file->Put(kStore, key, R"({"data":[]})");
  Advance(std::chrono::seconds(3599));
  EXPECT_EQ(Get(&Handler::GetSpeechToTextVTT, Route())->writer.Body(), kVtt);
  // Now 3601 s have passed since the conversion. The read at 3599 s did not extend the entry;
  // otherwise the old text would still be served here.
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(Get(&Handler::GetSpeechToTextVTT, Route())->writer.Body(), "WEBVTT\n");
}

TEST_F(SpeechToTextTest, TheFileRouteReadsTheKeyWithoutTheRecordFileID) {
  // The segment with the row ID is dropped from the configured key: "asr/<id>/doc.json" is read as
  // "asr/doc.json".
  file->Put(kStore, "asr/doc.json", kDoc);
  auto fx = Get(&Handler::GetFile, FileParams(kRecordID, "speech_to_text.vtt"));
  EXPECT_EQ(fx->writer.StatusCode(), 200);
  EXPECT_EQ(fx->writer.Body(), kVtt);
  ASSERT_FALSE(file->calls.empty());
  EXPECT_EQ(file->calls.back().key, "asr/doc.json");
}

TEST_F(SpeechToTextTest, ATimeTheConverterDoesNotAcceptAbortsTheRequest) {
  // "00:01" has two fields where the converter needs three.
  file->Put(kStore, std::string("asr/") + kFileID + "/doc.json",
            R"({"data":[{"dttm_start":"00:01","dttm_end":"00:00:02","text":"x"}]})");
  auto fx = Request(Route());
  auto st = Run(&Handler::GetSpeechToTextJSON, *fx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsInternal());
  // Nothing was written, so the caller gets an internal error with no response started, unlike the
  // handler's usual error answers.
  EXPECT_FALSE(fx->writer.Committed());
}

TEST_F(SpeechToTextTest, CloudRecordsAreAskedOfTheCloudWithoutCacheLimitOrPolicy) {
  options.download_cloud_files = true;
  data->access_by_user.insert_or_assign(Uuid{}.String(),
                                        fakes::FakeData::Access(domain::RecordAccess{true, true}));
  gate->subtitles = std::pair<std::string, std::string>{"[{\"emotion_id\":\"\"}]", kVtt};
  gate->summary = std::string();
  limit = 1;  // one counted request: the record file route's below

  auto fx = Request(Route());
  fx->ex.caller().organization = *Uuid::Parse(kUserText);
  ASSERT_TRUE(Run(&Handler::GetSpeechToTextJSON, *fx).ok());
  EXPECT_EQ(fx->writer.StatusCode(), 200);
  EXPECT_EQ(fx->writer.Body(), "[{\"emotion_id\":\"\"}]");
  EXPECT_EQ(policy->calls, 0);
  // The JSON branch answers before the closing step is armed; the VTT branch after.
  EXPECT_EQ(Observations("GetFile"), 0);
  EXPECT_EQ(Get(&Handler::GetSpeechToTextVTT, Route())->writer.Body(), kVtt);
  EXPECT_EQ(Observations("GetFile"), 1);

  // An empty summary from the cloud is a missing one.
  auto summary = Get(&Handler::GetFile, FileParams(kRecordID, "summary.json"));
  EXPECT_EQ(summary->writer.StatusCode(), 404);
  EXPECT_TRUE(file->calls.empty());
  EXPECT_EQ(gate->Asked().size(), 3u);
}

}  // namespace
}  // namespace md::media::testing

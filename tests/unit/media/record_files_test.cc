// GetFile: its failure table, the HLS key, playlists through this route, plain files with their
// headers and keys, the refusal of paths that leave the record's directory, and what counts
// against the per-minute limit.

#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "util/hex.h"

namespace md::media::testing {
namespace {

// Seeds two key families. Plain files lie under records/r1/ and playlists under rec/hls/, so the
// key a test finds in file->calls also tells which directory GetFile resolved the path against.
class GetFileTest : public HandlerTest {
 public:
  void Seed() override {
    file->Put(kStore, "records/r1/previews/1.jpg", "JPEG");
    // The key holds a literal space. Both "a+b.json" and "a%20b.json" must decode to it, as
    // PlainFilesWithTheirHeaders checks.
    file->Put(kStore, "records/r1/a b.json", "{\"a\":1}");
    file->Put(kStore, "records/r1/seg.ts", "TS");
    file->Put(kStore, "rec/hls/master_playlist.m3u8", "#EXTM3U master");
    // 720p is the one variant put in the store, which is why asking for 1080p.m3u8 serves as the
    // "variant missing" case below.
    file->Put(kStore, "rec/hls/720p.m3u8", "#EXTM3U 720");
  }
};

TEST_F(GetFileTest, FailureTable) {
  const std::string id = kRecordID;
  const auto deny = [](HandlerTest& t) { t.data->access = domain::RecordAccess{false, false}; };
  const FailureCase cases[] = {
      {"record empty", FileParams("", "x.json"), "", {}, 400, "получение record_id из запроса"},
      {"record empty en",
       FileParams("", "x.json"),
       "en-EN",
       {},
       400,
       "get record_id query param from request"},
      {"record invalid",
       FileParams("x", "x.json"),
       "en-EN",
       {},
       400,
       "Неправильный запрос",
       "RecordID parsing"},
      {"path empty", FileParams(id, ""), "", {}, 400, "получение file_path из запроса"},
      {"path empty en",
       FileParams(id, ""),
       "en-EN",
       {},
       400,
       "get file_path query param from request"},
      {"no access to the key", FileParams(id, "enc.key"), "en-EN", deny, 403, "Forbidden"},
      {"no access to a playlist", FileParams(id, "master_playlist.m3u8"), "", deny, 403,
       "Запрещено"},
      {"no access to a file", FileParams(id, "previews%2F1.jpg"), "", deny, 403, "Запрещено"},
      {"access unavailable", FileParams(id, "x.json"), "en-EN",
       [](HandlerTest& t) { t.data->access = Error::Grpc(GrpcCode::kUnavailable, "x"); }, 406,
       "Not Acceptable"},
      {"access plain error", FileParams(id, "x.json"), "en-EN",
       [](HandlerTest& t) { t.data->access = Error("eof"); }, 500, "Internal Server Error"},
      {"record unavailable", FileParams(id, "x.json"), "en-EN",
       [](HandlerTest& t) { t.data->record = Error::Grpc(GrpcCode::kNotFound, "no record"); }, 400,
       "Неправильный запрос", "RecordID parsing"},
      {"record file data", FileParams(id, "x.json"), "en-EN",
       [](HandlerTest& t) { t.api->record_file = Error("down"); }, 500, "Internal Server Error"},
      {"key not hex", FileParams(id, "enc.key"), "",
       [](HandlerTest& t) { t.data->record->HlsEncKey = "0g"; }, 400, "Неправильный запрос",
       "DecodeString key"},
      {"master missing", FileParams(id, "master_playlist.m3u8"), "en-EN",
       [](HandlerTest& t) { t.file->files.clear(); }, 404, "Not Found"},
      {"variant missing", FileParams(id, "1080p.m3u8"), "en-EN", {}, 500, "Internal Server Error"},
      {"ending not accepted", FileParams(id, "a%2Fb.txt"), "", {}, 403, "Запрещено"},
      {"ending not accepted en", FileParams(id, "enc.key2"), "en-EN", {}, 403, "Forbidden"},
      {"bad escape",
       FileParams(id, "bad%zz.json"),
       "en-EN",
       {},
       400,
       "decoding file_path query param: invalid URL escape \"%zz\""},
      {"bad escape ru",
       FileParams(id, "bad%zz.json"),
       "",
       {},
       400,
       "декодирование параметра file_path: invalid URL escape \"%zz\""},
      {"leaves the directory", FileParams(id, "..%2F..%2Fx.json"), "en-EN", {}, 403, "Forbidden"},
      {"dot-dot inside", FileParams(id, "a%2F..%2F..%2Fr2%2Fx.json"), "", {}, 403, "Запрещено"},
      {"over the limit", FileParams(id, "previews%2F1.jpg"), "en-EN",
       [](HandlerTest& t) { t.limit = 0; }, 429, "Слишком много запросов"},
      {"file missing", FileParams(id, "nothing.json"), "en-EN", {}, 404, "Not Found"},
      {"store failure", FileParams(id, "seg.ts"), "en-EN",
       [](HandlerTest& t) { t.file->get_error = Error("timeout").Wrap("S3 error"); }, 500,
       "get file stream: S3 error: timeout"},
      {"cloud failure", FileParams(id, "seg.ts"), "",
       [](HandlerTest& t) {
         t.options.download_cloud_files = true;
         t.data->access = domain::RecordAccess{true, true};
       },
       500, "получение потока байтов из файла: GRPC error: no such file on the cloud"},
      {"subtitles not yet offered",
       FileParams(id, "speech_to_text.vtt"),
       "",
       {},
       501,
       "not implemented"},
      {"summary not yet offered",
       FileParams(id, "x%2Fsummary.json"),
       "",
       {},
       501,
       "not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFailure(&Handler::GetFile, c);
    if (c.status == 403) {
      for (const auto& call : file->calls) {
        EXPECT_TRUE(call.op != "GetFile" && call.op != "OpenFile") << call.key;
      }
    }
    if (std::string_view(c.name).ends_with("failure")) {
      // A failed fetch is told once, by the warning line of the closing step.
      const auto told = LinesWith("timeout").size() + LinesWith("no such file").size();
      EXPECT_EQ(told, 1u);
      EXPECT_EQ(LinesWith("\"level\":\"warn\"").size(), 1u);
    }
  }
}

// The table compares status, message and path. This test adds the message inside
// validation_errors, which must be the text of the underlying error.
TEST_F(GetFileTest, ValidationMessagesCarryTheCause) {
  data->record = Error::Grpc(GrpcCode::kNotFound, "no record");
  auto fx = Request(FileParams(kRecordID, "x.json"));
  // A 400 still gives an ok status from Run, because the handler has written the whole answer
  // itself. A failed status is kept for requests that could not be answered properly.
  ASSERT_TRUE(Run(&Handler::GetFile, *fx).ok());
  const auto body = Body(*fx);
  const auto& v = body.at("validation_errors").as_array().at(0).as_object();
  // The expected text is built from an equal Error, so a change in how gRPC errors are worded does
  // not break the test.
  EXPECT_EQ(v.at("message").as_string(), Error::Grpc(GrpcCode::kNotFound, "no record").Text());

  // The fake record still holds the NotFound error from above. A value must be back in place
  // before HlsEncKey can be set through it.
  Reset();
  data->record->HlsEncKey = "zz";
  auto key = Request(FileParams(kRecordID, "enc.key"));
  ASSERT_TRUE(Run(&Handler::GetFile, *key).ok());
  const auto key_body = Body(*key);
  const auto& kv = key_body.at("validation_errors").as_array().at(0).as_object();
  EXPECT_EQ(kv.at("message").as_string(), HexDecode("zz").error().Text());
}

TEST_F(GetFileTest, HlsKeyIsTheDecodedBytes) {
  auto fx = Request(FileParams(kRecordID, "enc.key"));
  ASSERT_TRUE(Run(&Handler::GetFile, *fx).ok());
  EXPECT_EQ(fx->writer.StatusCode(), 200);
  EXPECT_EQ(fx->writer.SentHeader().Get("Content-Type"), "application/octet-stream");
  // The length of 16 is required. The key starts with a zero byte, so the constructor that takes
  // just a pointer would stop there and compare against an empty string.
  EXPECT_EQ(fx->writer.Body(), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"
                                           "\x0c\x0d\x0e\x0f",
                                           16));
  // The key goes out without the Filename header that plain files carry.
  EXPECT_FALSE(fx->writer.SentHeader().Has("Filename"));

  Reset();
  // An empty key is valid hex for zero bytes, so it gives 200 with an empty body and not the 400
  // that "0g" gets.
  data->record->HlsEncKey = "";
  auto empty = Request(FileParams(kRecordID, "enc.key"));
  ASSERT_TRUE(Run(&Handler::GetFile, *empty).ok());
  EXPECT_EQ(empty->writer.StatusCode(), 200);
  EXPECT_EQ(empty->writer.Body(), "");
}

TEST_F(GetFileTest, PlainFilesWithTheirHeaders) {
  // The path is escaped as it stands in the query, while key and filename are expected after
  // decoding. For "previews%2F1.jpg" the key is records/r1/previews/1.jpg, and the filename is its
  // last segment, 1.jpg.
  struct Case {
    const char* path;
    const char* key;
    const char* filename;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"previews%2F1.jpg", "records/r1/previews/1.jpg", "1.jpg", "image/jpeg", "JPEG"},
      {"a+b.json", "records/r1/a b.json", "a b.json", "application/json", "{\"a\":1}"},
      {"a%20b.json", "records/r1/a b.json", "a b.json", "application/json", "{\"a\":1}"},
      {"seg.ts", "records/r1/seg.ts", "seg.ts", "video/mp2t", "TS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The size check below expects one store call per case, so calls from the previous round must
    // be dropped.
    file->calls.clear();
    auto fx = Request(FileParams(kRecordID, c.path));
    ASSERT_TRUE(Run(&Handler::GetFile, *fx).ok());
    EXPECT_EQ(fx->writer.StatusCode(), 200);
    EXPECT_EQ(fx->writer.Body(), c.body);
    const auto& h = fx->writer.SentHeader();
    EXPECT_EQ(h.Get("Filename"), c.filename);
    // The length is that of the stored body: 4 for "JPEG", 7 for the JSON object and 2 for "TS".
    EXPECT_EQ(h.Get("Content-Length"), std::to_string(std::string_view(c.body).size()));
    EXPECT_EQ(h.Get("Content-Type"), c.type);
    ASSERT_EQ(file->calls.size(), 1u);
    EXPECT_EQ(file->calls[0].key, c.key);
    EXPECT_EQ(file->calls[0].store_id, kStore);
  }
}

TEST_F(GetFileTest, PlaylistsThroughThisRoute) {
  // Playlists are looked up under rec/hls/, the record file's path, and not under records/r1/
  // where plain files live.
  auto master = Request(FileParams(kRecordID, "master_playlist.m3u8"));
  ASSERT_TRUE(Run(&Handler::GetFile, *master).ok());
  EXPECT_EQ(master->writer.Body(), "#EXTM3U master");
  EXPECT_EQ(master->writer.SentHeader().Get("Content-Type"), "application/vnd.apple.mpegurl");
  auto variant = Request(FileParams(kRecordID, "720p.m3u8"));
  ASSERT_TRUE(Run(&Handler::GetFile, *variant).ok());
  EXPECT_EQ(variant->writer.Body(), "#EXTM3U 720");
  // Undecoded: the escaped name is looked up as it is, directly under Path.
  auto escaped = Request(FileParams(kRecordID, "..%2F720p.m3u8"));
  ASSERT_TRUE(Run(&Handler::GetFile, *escaped).ok());
  // As the name is not decoded, "..%2F" does not climb a directory. It is one more variant that
  // does not exist, hence 500. The same prefix on a plain file is decoded and refused with 403.
  EXPECT_EQ(escaped->writer.StatusCode(), 500);
  EXPECT_EQ(file->calls.back().key, "rec/hls/..%2F720p.m3u8");
}

TEST_F(GetFileTest, CloudRecordFilesKeepALocalCopy) {
  options.download_cloud_files = true;
  data->access = domain::RecordAccess{true, true};
  file->PutCloud("records/r1/previews/1.jpg", "CLOUD-JPEG");
  auto fx = Request(FileParams(kRecordID, "previews%2F1.jpg"));
  ASSERT_TRUE(Run(&Handler::GetFile, *fx).ok());
  EXPECT_EQ(fx->writer.Body(), "CLOUD-JPEG");
  ASSERT_EQ(file->calls.size(), 1u);
  EXPECT_EQ(file->calls[0].op, "GetCloudFile");
  EXPECT_EQ(file->calls[0].cache_name, "records/r1/previews/1.jpg");
  EXPECT_TRUE(file->calls[0].use_local_copy);
}

TEST_F(GetFileTest, KeyAndPlaylistsDoNotCountAgainstTheLimit) {
  limit = 1;
  // Four requests pass under a limit of 1, with enc.key asked twice. Had one of them been counted,
  // the seg.ts request after the loop would already get 429.
  for (const char* path : {"enc.key", "master_playlist.m3u8", "720p.m3u8", "enc.key"}) {
    auto fx = Request(FileParams(kRecordID, path));
    ASSERT_TRUE(Run(&Handler::GetFile, *fx).ok());
    EXPECT_EQ(fx->writer.StatusCode(), 200) << path;
  }
  auto first = Request(FileParams(kRecordID, "seg.ts"));
  ASSERT_TRUE(Run(&Handler::GetFile, *first).ok());
  EXPECT_EQ(first->writer.StatusCode(), 200);
  auto second = Request(FileParams(kRecordID, "seg.ts"));
  ASSERT_TRUE(Run(&Handler::GetFile, *second).ok());
  EXPECT_EQ(second->writer.StatusCode(), 429);
}

// A subtitle implementation that records what GetFile hands it.
class RecordingSubtitles : public NotImplementedSubtitleDownloads {
 public:
  Task<Result<Outcome>> getSubtitlesVTT(const Frame&, RequestInfo&, const RecordTarget& target,
                                        std::string_view user_agent) override {
    seen = "vtt " + target.record.ID + " " + target.file.row.ID.String() +
           (target.on_cloud ? " cloud" : " local") + " " + std::string(user_agent);
    co_return Outcome{Document{.bytes = "WEBVTT\n", .type = "text/vtt; charset=utf-8"}};
  }
  Task<Result<Outcome>> getSummaryJSON(const Frame&, RequestInfo&, const RecordTarget& target,
                                       std::string_view) override {
    seen = "summary " + target.record.ID;
    co_return Outcome{Document{.bytes = "{}", .type = "application/json; charset=utf-8"}};
  }
  std::string seen;
};

TEST_F(GetFileTest, SubtitlesAndSummaryAreHandedOver) {
  auto recording = std::make_shared<RecordingSubtitles>();
  subtitles = recording;
  data->access = domain::RecordAccess{true, true};
  auto vtt = Request(FileParams(kRecordID, "whatever.vtt"));
  vtt->request.headers.Set("User-Agent", "player/1");
  ASSERT_TRUE(Run(&Handler::GetFile, *vtt).ok());
  EXPECT_EQ(vtt->writer.Body(), "WEBVTT\n");
  EXPECT_EQ(vtt->writer.SentHeader().Get("Content-Type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(recording->seen, std::string("vtt ") + kRecordID +
                                 " 11111111-2222-4333-8444-555555555555 cloud player/1");
  auto summary = Request(FileParams(kRecordID, "summary.json"));
  ASSERT_TRUE(Run(&Handler::GetFile, *summary).ok());
  EXPECT_EQ(summary->writer.Body(), "{}");
  EXPECT_EQ(recording->seen, std::string("summary ") + kRecordID);
  EXPECT_TRUE(file->calls.empty());
}

}  // namespace
}  // namespace md::media::testing

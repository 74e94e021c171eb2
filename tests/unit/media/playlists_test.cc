// GetM3u8: its failure table, the stored bytes of both playlist kinds, and the cloud fetch with
// its local-copy rule.

#include <gtest/gtest.h>

#include "handler_fixture.h"

namespace md::media::testing {
namespace {

// Runs Handler::GetM3u8 against the fixture's fakes and checks the answer, the storage calls and
// the log. Seed stores one master and one variant playlist; a test then changes the access answer,
// the record's file data, the options or the writer, builds a request with Request and passes it
// to Run or CheckFailure. The fake file store logs its calls, which is how the tests tell a local
// read from a cloud fetch and see the local-copy flag.
constexpr const char* kMaster =
    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=1280x720\n720p.m3u8\n";
// The key URI is relative. Since the body is compared byte for byte, a handler that rewrote such
// URIs would fail the test.
constexpr const char* kVariant = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\"\n";

class GetM3u8Test : public HandlerTest {
 public:
  void Seed() override {
    file->Put(kStore, "rec/hls/master_playlist.m3u8", kMaster);
    file->Put(kStore, "rec/hls/720p.m3u8", kVariant);
  }
};

TEST_F(GetM3u8Test, FailureTable) {
  const std::string id = kRecordID;
  const FailureCase cases[] = {
      {"record empty", M3u8Params("", "master_playlist.m3u8"), "", {}, 404, "Запись не найдена"},
      {"record empty en", M3u8Params("", "x.m3u8"), "en-EN", {}, 404, "Record is not found"},
      {"record invalid", M3u8Params("r-1", "x.m3u8"), "", {}, 404, "Запись не валидный"},
      {"record invalid en", M3u8Params("r-1", "x.m3u8"), "en-EN", {}, 404, "Record is not valid"},
      {"name empty", M3u8Params(id, ""), "", {}, 404, "Нет названия файла"},
      {"name empty en", M3u8Params(id, ""), "en-EN", {}, 404, "File name not found"},
      {"not a playlist", M3u8Params(id, "playlist.txt"), "", {}, 404, "Файл не найден"},
      {"not a playlist en", M3u8Params(id, "playlist.txt"), "en-EN", {}, 404, "File not found"},
      {"bare .m3u8 missing", M3u8Params(id, ".m3u8"), "en-EN", {}, 500, "Internal Server Error"},
      {"variant missing", M3u8Params(id, "1080p.m3u8"), "", {}, 500, "Внутренняя ошибка сервера"},
      {"master missing", M3u8Params(id, "master_playlist.m3u8"), "en-EN",
       [](HandlerTest& t) { t.file->files.clear(); }, 404, "Not Found"},
      {"no access", M3u8Params(id, "master_playlist.m3u8"), "en-EN",
       [](HandlerTest& t) {
         t.data->access = domain::RecordAccess{false, false};
       },
       403, "Forbidden"},
      {"no access ru", M3u8Params(id, "720p.m3u8"), "",
       [](HandlerTest& t) {
         t.data->access = domain::RecordAccess{false, false};
       },
       403, "Запрещено"},
      {"access unauthenticated", M3u8Params(id, "720p.m3u8"), "en-EN",
       [](HandlerTest& t) { t.data->access = Error::Grpc(GrpcCode::kUnauthenticated, "x"); }, 401,
       "Unauthorized"},
      {"access unavailable", M3u8Params(id, "720p.m3u8"), "",
       [](HandlerTest& t) { t.data->access = Error::Grpc(GrpcCode::kUnavailable, "x"); }, 406, ""},
      {"record file data", M3u8Params(id, "master_playlist.m3u8"), "",
       [](HandlerTest& t) { t.api->record_file = Error("down"); }, 500,
       "Внутренняя ошибка сервера"},
      {"over the limit", M3u8Params(id, "master_playlist.m3u8"), "en-EN",
       [](HandlerTest& t) { t.limit = 0; }, 429, "Слишком много запросов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFailure(&Handler::GetM3u8, c);
  }
}

TEST_F(GetM3u8Test, ServesStoredPlaylistsByteForByte) {
  struct Case {
    const char* name;
    const char* key;
    const char* body;
  };
  for (const Case& c : {Case{"master_playlist.m3u8", "rec/hls/master_playlist.m3u8", kMaster},
                        Case{"720p.m3u8", "rec/hls/720p.m3u8", kVariant}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so the first case's call would otherwise be counted in the
    // second.
    file->calls.clear();
    auto fx = Request(M3u8Params(kRecordID, c.name));
    ASSERT_TRUE(Run(&Handler::GetM3u8, *fx).ok());
    EXPECT_EQ(fx->writer.StatusCode(), 200);
    EXPECT_EQ(fx->writer.Body(), c.body);
    EXPECT_EQ(fx->writer.SentHeader().Get("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_FALSE(fx->writer.SentHeader().Has("Filename"));
    ASSERT_EQ(file->calls.size(), 1u);
    // The request carries just the file name; the key adds the record's directory, so "720p.m3u8"
    // is read as "rec/hls/720p.m3u8".
    EXPECT_EQ(file->calls[0].key, c.key);
    EXPECT_EQ(file->calls[0].store_id, kStore);
  }
}

TEST_F(GetM3u8Test, CloudMasterKeepsALocalCopyOnlyWhen1080pIsDone) {
  struct Case {
    const char* file_data;
    const char* name;
    bool use_local_copy;
  };
  const Case cases[] = {
      {R"({"s3_id":"store1","path":"rec/hls","1080":{"status":"done"}})", "master_playlist.m3u8",
       true},
      {R"({"s3_id":"store1","path":"rec/hls","1080":{"status":"processing"}})",
       "master_playlist.m3u8", false},
      {R"({"s3_id":"store1","path":"rec/hls"})", "master_playlist.m3u8", false},
      {R"({"s3_id":"store1","path":"rec/hls"})", "720p.m3u8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.file_data);
    Reset();
    options.download_cloud_files = true;
    data->access = domain::RecordAccess{true, true};
    SetFileData(c.file_data);
    file->PutCloud(std::string("rec/hls/") + c.name, "CLOUD");
    auto fx = Request(M3u8Params(kRecordID, c.name));
    ASSERT_TRUE(Run(&Handler::GetM3u8, *fx).ok());
    EXPECT_EQ(fx->writer.Body(), "CLOUD");
    ASSERT_EQ(file->calls.size(), 1u);
    EXPECT_EQ(file->calls[0].op, "GetCloudFile");
    EXPECT_EQ(file->calls[0].cache_name, file->calls[0].key);
    EXPECT_EQ(file->calls[0].use_local_copy, c.use_local_copy);
  }
}

TEST_F(GetM3u8Test, CloudRecordOnAnInstanceWithoutCloudClientReadsTheLocalStore) {
  data->access = domain::RecordAccess{true, true};
  auto fx = Request(M3u8Params(kRecordID, "master_playlist.m3u8"));
  ASSERT_TRUE(Run(&Handler::GetM3u8, *fx).ok());
  EXPECT_EQ(fx->writer.Body(), kMaster);
  EXPECT_EQ(file->calls.at(0).op, "GetFile");
}

TEST_F(GetM3u8Test, FailedWriteIsReturned) {
  auto fx = Request(M3u8Params(kRecordID, "720p.m3u8"));
  // Zero makes the very first write fail.
  fx->writer.fail_after_writes = 0;
  auto st = Run(&Handler::GetM3u8, *fx);
  ASSERT_FALSE(st.ok());
  // The write error is both returned and logged, in exactly one line, under the name
  // GetRecordFile.
  EXPECT_EQ(LinesWith("GetRecordFile with err: write: broken pipe").size(), 1u);
}

}  // namespace
}  // namespace md::media::testing

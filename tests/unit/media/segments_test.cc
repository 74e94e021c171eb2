// GetTs: its failure table, proxy and redirect delivery, and the cached is-on-cloud flag.

#include <gtest/gtest.h>

#include "handler_fixture.h"

namespace md::media::testing {
namespace {

using namespace std::chrono_literals;

// Seeds one segment whose key is the record file's path, then the resolution, then the segment
// name. Tests that need another object put it in themselves or rely on its absence.
class GetTsTest : public HandlerTest {
 public:
  void Seed() override { file->Put(kStore, "rec/hls/720p/segment_001.ts", "TS-BYTES-720"); }
};

TEST_F(GetTsTest, FailureTable) {
  const std::string id = kRecordID;
  // The rows also fix the order of the checks. The first one has a bad resolution, a bad record ID
  // and a refused ending at once, and the resolution wins. An empty record_id is 404 here, while
  // GetFile answers 400 for it.
  const FailureCase cases[] = {
      {"resolution before anything",
       TsParams("720", "not-a-uuid", "x.m3u8"),
       "",
       {},
       404,
       "Не верное качество записи"},
      {"resolution en", TsParams("720P", id, "a.ts"), "en-EN", {}, 404, "Invalid resolution"},
      {"record empty", TsParams("720p", "", "a.ts"), "", {}, 404, "получение record_id из запроса"},
      {"record empty en",
       TsParams("720p", "", "a.ts"),
       "en-EN",
       {},
       404,
       "get record_id query param from request"},
      {"ts empty",
       TsParams("720p", id, ""),
       "en-EN",
       {},
       400,
       "get file_path query param from request"},
      {"ts playlist", TsParams("720p", id, "index.m3u8"), "", {}, 403, "Запрещено"},
      {"ts key", TsParams("720p", id, "enc.key"), "en-EN", {}, 403, "Forbidden"},
      {"record not uuid",
       TsParams("720p", "nope", "a.ts"),
       "en-EN",
       {},
       400,
       "Неправильный запрос",
       "RecordID parsing"},
      {"cloud question unavailable", TsParams("720p", id, "segment_001.ts"), "en-EN",
       [](HandlerTest& t) { t.data->access = Error::Grpc(GrpcCode::kUnavailable, "down"); }, 406,
       "Not Acceptable"},
      {"cloud question invalid", TsParams("720p", id, "segment_001.ts"), "",
       [](HandlerTest& t) { t.data->access = Error::Grpc(GrpcCode::kInvalidArgument, "bad"); }, 400,
       "Неправильный запрос"},
      {"cloud question plain error", TsParams("720p", id, "segment_001.ts"), "",
       [](HandlerTest& t) { t.data->access = Error("socket closed"); }, 500,
       "Внутренняя ошибка сервера"},
      {"record file data", TsParams("720p", id, "segment_001.ts"), "",
       [](HandlerTest& t) { t.api->record_file = Error::Grpc(GrpcCode::kNotFound, "none"); }, 500,
       "Внутренняя ошибка сервера"},
      {"segment missing", TsParams("720p", id, "segment_404.ts"), "en-EN", {}, 404, "Not Found"},
      {"store failure", TsParams("720p", id, "segment_001.ts"), "en-EN",
       [](HandlerTest& t) { t.file->get_error = Error("connection reset").Wrap("S3 error"); }, 500,
       "get file stream: S3 error: connection reset"},
      {"store failure ru", TsParams("720p", id, "segment_001.ts"), "",
       [](HandlerTest& t) { t.file->get_error = Error("connection reset"); }, 500,
       "получение потока байтов из файла: connection reset"},
      {"presign failure", TsParams("720p", id, "segment_001.ts"), "en-EN",
       [](HandlerTest& t) {
         // Presigning happens in redirect mode, so without this line the prepared presign error
         // would not be reached and the segment would be streamed with 200.
         t.options.delivery_mode = DeliveryMode::kRedirect;
         t.file->presign_error = Error("Error");
       },
       500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = CheckFailure(&Handler::GetTs, c);
    // One row, "record not uuid", has a validation path. The "nope" below repeats the ID of that
    // row, so another row with a validation path would need its own expected text.
    if (!c.validation_path.empty()) {
      const auto body = Body(*fx);
      const auto& v = body.at("validation_errors").as_array().at(0).as_object();
      EXPECT_EQ(v.at("message").as_string(), Uuid::Parse("nope").error().Text());
    }
    // Picks the Russian resolution row by its message. A wrong resolution must be refused before
    // the record file row is asked for.
    if (c.status == 404 && c.message == "Не верное качество записи") {
      EXPECT_TRUE(api->record_file_calls.empty());
    }
  }
}

TEST_F(GetTsTest, ProxyModeStreamsTheSegment) {
  auto fx = Request(TsParams("720p", kRecordID, "segment_001.ts"));
  ASSERT_TRUE(Run(&Handler::GetTs, *fx).ok());
  EXPECT_EQ(fx->writer.StatusCode(), 200);
  EXPECT_EQ(fx->writer.Body(), "TS-BYTES-720");
  const auto& h = fx->writer.SentHeader();
  // GetTs sends a generic type, whereas GetFile answers video/mp2t for a .ts file.
  EXPECT_EQ(h.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(h.Get("Filename"), "segment_001.ts");
  // "TS-BYTES-720" is 12 bytes long.
  EXPECT_EQ(h.Get("Content-Length"), "12");
  ASSERT_EQ(file->calls.size(), 1u);
  EXPECT_EQ(file->calls[0].op, "OpenFile");
  EXPECT_EQ(file->calls[0].key, "rec/hls/720p/segment_001.ts");
  EXPECT_EQ(file->calls[0].store_id, kStore);
  // The flag was asked as the all-zero user.
  ASSERT_EQ(data->record_access_calls.size(), 1u);
  EXPECT_TRUE(data->record_access_calls[0].first.IsNil());
}

// How the store's answer to the request's read becomes the answer: the status, its headers and
// body, and what was asked of the store (the fake store decides as a real one does).
TEST_F(GetTsTest, RangesValidatorsAndHeadBecomeTheAnswer) {
  const std::string etag = file->etag;
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, content_range, content_length;
    int reads;  // OpenFile calls
  };
  const Case cases[] = {
      {"whole", "GET", {}, 200, "TS-BYTES-720", "", "12", 1},
      {"range", "GET", {{"Range", "bytes=3-7"}}, 206, "BYTES", "bytes 3-7/12", "5", 1},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "720", "bytes 9-11/12", "3", 1},
      {"several: whole", "GET", {{"Range", "bytes=0-1,4-5"}}, 200, "TS-BYTES-720", "", "12", 1},
      {"unsatisfiable", "GET", {{"Range", "bytes=12-"}}, 416, "", "bytes */12", "", 1},
      {"if-range holds",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", etag}},
       206,
       "TS",
       "bytes 0-1/12",
       "2",
       1},
      {"if-range stale: the whole, asked again",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}},
       200,
       "TS-BYTES-720",
       "",
       "12",
       2},
      {"not modified", "GET", {{"If-None-Match", etag}}, 304, "", "", "", 1},
      {"weak tag not modified", "GET", {{"If-None-Match", "W/" + etag}}, 304, "", "", "", 1},
      {"tag list: compared on a HEAD first",
       "GET",
       {{"If-None-Match", "\"a\", " + etag}},
       304,
       "",
       "",
       "",
       1},
      {"tag list, none matches: HEAD then GET",
       "GET",
       {{"If-None-Match", "\"a\", \"b\""}},
       200,
       "TS-BYTES-720",
       "",
       "12",
       2},
      {"head", "HEAD", {}, 200, "", "", "12", 1},
      {"head range", "HEAD", {{"Range", "bytes=2-3"}}, 206, "", "bytes 2-3/12", "2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file->calls.clear();
    file->reads.clear();
    auto fx = Request(TsParams("720p", kRecordID, "segment_001.ts"));
    fx->request.method = c.method;
    for (const auto& [name, value] : c.headers) fx->request.headers.Set(name, value);
    ASSERT_TRUE(Run(&Handler::GetTs, *fx).ok());
    EXPECT_EQ(fx->writer.StatusCode(), c.status);
    const auto& h = fx->writer.SentHeader();
    if (c.status != 416) {
      EXPECT_EQ(fx->writer.Body(), c.body);
    }
    EXPECT_EQ(h.Get("Content-Range"), c.content_range);
    if (!c.content_length.empty()) {
      EXPECT_EQ(h.Get("Content-Length"), c.content_length);
    }
    EXPECT_EQ(h.Get("Accept-Ranges"), "bytes");
    if (c.status != 416) {
      EXPECT_EQ(h.Get("ETag"), etag);
      EXPECT_EQ(h.Get("Cache-Control"), "public, max-age=31536000, immutable");
    } else {
      EXPECT_EQ(h.Get("Cache-Control"), "no-store");
    }
    ASSERT_EQ(static_cast<int>(file->reads.size()), c.reads);
    // A HEAD never asks the store for a body.
    if (c.method == "HEAD") {
      EXPECT_TRUE(file->reads[0].head);
    }
  }
}

TEST_F(GetTsTest, RefusedCloudQuestionStillServesFromTheLocalStore) {
  // Permission denied is treated as "not on the cloud" and the request goes on. Other errors end
  // it: unavailable gives 406, an invalid argument 400 and a plain error 500.
  data->access = Error::Grpc(GrpcCode::kPermissionDenied, "denied");
  options.download_cloud_files = true;
  auto fx = Request(TsParams("720p", kRecordID, "segment_001.ts"));
  ASSERT_TRUE(Run(&Handler::GetTs, *fx).ok());
  EXPECT_EQ(fx->writer.StatusCode(), 200);
  EXPECT_EQ(file->calls.at(0).op, "OpenFile");
  // The refusal is cached as a plain false, under the record ID with "record" appended and no
  // separator between them.
  EXPECT_EQ(cache->GetAs<bool>(std::string(kRecordID) + "record"), false);
}

TEST_F(GetTsTest, CloudRecordComesFromTheCloudWithoutLocalCopy) {
  data->access = domain::RecordAccess{false, true};  // has-access is not consulted here
  options.download_cloud_files = true;
  file->PutCloud("rec/hls/1080p/s7.ts", "CLOUD-TS");
  auto fx = Request(TsParams("1080p", kRecordID, "s7.ts"));
  ASSERT_TRUE(Run(&Handler::GetTs, *fx).ok());
  EXPECT_EQ(fx->writer.Body(), "CLOUD-TS");
  ASSERT_EQ(file->calls.size(), 1u);
  EXPECT_EQ(file->calls[0].op, "GetCloudFile");
  EXPECT_EQ(file->calls[0].key, "rec/hls/1080p/s7.ts");
  EXPECT_EQ(file->calls[0].cache_name, "rec/hls/1080p/s7.ts");
  EXPECT_FALSE(file->calls[0].use_local_copy);
}

TEST_F(GetTsTest, RedirectModeAnswers302ToThePresignedUrl) {
  options.delivery_mode = DeliveryMode::kRedirect;
  for (int round = 0; round < 2; ++round) {  // the mode holds for every request
    data->access = domain::RecordAccess{true, true};
    options.download_cloud_files = true;
    file->calls.clear();
    auto fx = Request(TsParams("480p", kRecordID, "s1.ts"));
    ASSERT_TRUE(Run(&Handler::GetTs, *fx).ok());
    EXPECT_EQ(fx->writer.StatusCode(), 302);
    EXPECT_EQ(fx->writer.SentHeader().Get("Location"),
              "http://store.test/store1/rec/hls/480p/s1.ts?X-Amz-Expires=10");
    ASSERT_EQ(file->calls.size(), 1u);  // the cloud instance is never asked
    EXPECT_EQ(file->calls[0].op, "GetPresignURL");
    EXPECT_TRUE(fx->writer.Body().empty());
  }
}

TEST_F(GetTsTest, CloudFlagIsCachedAndRenewedOnEveryRequest) {
  // Sends one request for the same record each time, so the count of access calls shows whether
  // the flag came from the cache.
  auto get = [&] {
    auto fx = Request(TsParams("720p", kRecordID, "segment_001.ts"));
    EXPECT_TRUE(Run(&Handler::GetTs, *fx).ok());
    EXPECT_EQ(fx->writer.StatusCode(), 200);
  };
  get();
  EXPECT_EQ(data->record_access_calls.size(), 1u);
  // Requests 170 s apart keep the entry alive far beyond its 180 s lifetime.
  for (int i = 0; i < 4; ++i) {
    // Four steps make 680 s in all. If a read did not renew the entry, it would have expired at
    // 340 s, in the second round, and the access question would be asked again.
    Advance(170s);
    get();
  }
  EXPECT_EQ(data->record_access_calls.size(), 1u);
  // 181 s of silence: asked again.
  Advance(181s);
  get();
  EXPECT_EQ(data->record_access_calls.size(), 2u);
  // The record file row is asked on every request.
  EXPECT_EQ(api->record_file_calls.size(), 6u);
}

TEST_F(GetTsTest, PerMinuteLimitIsRussianAndLogged) {
  limit = 1;
  auto first = Request(TsParams("720p", kRecordID, "segment_001.ts"), "en-EN");
  ASSERT_TRUE(Run(&Handler::GetTs, *first).ok());
  EXPECT_EQ(first->writer.StatusCode(), 200);
  auto second = Request(TsParams("720p", kRecordID, "segment_001.ts"), "en-EN");
  ASSERT_TRUE(Run(&Handler::GetTs, *second).ok());
  EXPECT_EQ(second->writer.StatusCode(), 429);
  // The message stays Russian although both requests ask for English.
  EXPECT_EQ(Message(*second), "Слишком много запросов");
  EXPECT_EQ(LinesWith("countPerMinute with err: Too Many Requests").size(), 1u);
}

TEST_F(GetTsTest, ClientGoneWhileStreamingReturnsTheWriteError) {
  // 300 KiB is sent in pieces of 64 KiB, so it takes five writes, and a failure on the second
  // falls in the middle of the body.
  file->Put(kStore, "rec/hls/720p/big.ts", std::string(300 * 1024, 'b'));
  auto fx = Request(TsParams("720p", kRecordID, "big.ts"));
  // The first write succeeds and the next one fails, as when a client closes the connection
  // partway.
  fx->writer.fail_after_writes = 1;
  auto st = Run(&Handler::GetTs, *fx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(fx->writer.pieces.size(), 1u);
  // A single failed write shows that the handler stops at the first error and does not push the
  // remaining pieces at a closed connection.
  EXPECT_EQ(fx->writer.failed_writes, 1);
}

TEST_F(GetTsTest, StoreFailingMidwayCutsTheAnswerAndFailingAtOnceAnswers500) {
  file->Put(kStore, "rec/hls/720p/big.ts", std::string(300 * 1024, 'b'));
  logging::Logger::Options log_options;
  // Writes into the fixture's own lines under its mutex, so LinesWith also finds what this
  // separate logger prints.
  log_options.sink = [this](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  // The request's own logger, as the request logger middleware leaves it in the context.
  auto request_log = std::make_shared<const logging::Logger>(std::move(log_options))
                         ->With({logging::F("X-Request-ID", "req-7")});

  // Two pieces are read before the body fails, which gives the 131072 bytes (2 x 65536) named in
  // the log line below.
  file->body_fails_after = 2;
  auto cut = Request(TsParams("720p", kRecordID, "big.ts"));
  // The logger must be in the context before Run. Finding "req-7" in the line then proves that the
  // failure went through the request's logger.
  cut->ex.SetCtx(logging::ContextWithLogger(cut->ex.Ctx(), request_log));
  auto st = Run(&Handler::GetTs, *cut);
  // An error after the header went out: the session closes the connection without a clean end.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(cut->writer.StatusCode(), 200);
  // The header already promised all 307200 bytes when the read failed, so the status can no longer
  // change and the short body has to end as an error.
  EXPECT_EQ(cut->writer.SentHeader().Get("Content-Length"), std::to_string(300 * 1024));
  EXPECT_EQ(cut->writer.Body().size(), 2u * 64 * 1024);
  const auto told = LinesWith("store read failed after 131072 of 307200 bytes");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("req-7"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("unexpected EOF"), std::string::npos) << told[0];

  // Now the first read fails, before anything is sent, so the handler can still answer with a
  // proper 500.
  file->body_fails_after = 0;
  auto at_once = Request(TsParams("720p", kRecordID, "big.ts"), "en-EN");
  ASSERT_TRUE(Run(&Handler::GetTs, *at_once).ok());
  EXPECT_EQ(at_once->writer.StatusCode(), 500);
  // rfind with position 0 matches at the start alone, so this is a prefix check. The rest of the
  // text, from the fake's GET error, is left open.
  EXPECT_EQ(Message(*at_once).rfind("get file stream: S3 error: GET ", 0), 0u) << Message(*at_once);
  // Headers meant for the file must not go out with the error answer.
  EXPECT_FALSE(at_once->writer.SentHeader().Has("Filename"));
}

}  // namespace
}  // namespace md::media::testing

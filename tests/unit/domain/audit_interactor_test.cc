#include "domain/audit_interactor.h"

#include <gtest/gtest.h>

#include <optional>

#include "fakes/run.h"

namespace md::domain {
namespace {

using fakes::RunSync;

TEST(RecordPayloadTest, JoinsTheRecordIdToTheLink) {
  struct Case {
    const char* link;
    const char* id;
    const char* payload;
  } cases[] = {
      {"https://video.example/records", "r1",
       R"({"record_id":"r1","url":"https://video.example/records/r1"})"},
      {"https://video.example/records/", "r1",
       R"({"record_id":"r1","url":"https://video.example/records/r1"})"},
      {"https://video.example", "r1", R"({"record_id":"r1","url":"https://video.example/r1"})"},
      {"https://video.example/a/./b/..//c/", "r1",
       R"({"record_id":"r1","url":"https://video.example/a/c/r1"})"},
      {"https://video.example/../x", "r1",
       R"({"record_id":"r1","url":"https://video.example/x/r1"})"},
      {"https://video.example/v?x=1&y=2#top", "r1",
       R"({"record_id":"r1","url":"https://video.example/v/r1?x=1\u0026y=2#top"})"},
      {"https://video.example/v", "a<b>&c",
       R"({"record_id":"a\u003cb\u003e\u0026c","url":"https://video.example/v/a%3Cb%3E\u0026c"})"},
      {"records", "r1", R"({"record_id":"r1","url":"records/r1"})"},
      {"", "r1", R"({"record_id":"r1","url":"r1"})"},
      {"http://[::1", "r1", R"({"record_id":"r1","url":""})"},
      {"https://video.example/%zz", "r1", R"({"record_id":"r1","url":""})"},
      {"https://video.example/v", "q\"\\\n\x01\xe2\x80\xa8\xff",
       R"({"record_id":"q\"\\\n\u0001\u2028\ufffd","url":"https://video.example/v/q%22%5C%0A%01%E2%80%A8%FF"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordPayload(c.link, c.id), c.payload) << c.link << " + " << c.id;
  }
}

TEST(AuditHeaderTest, CarriesOnlyTheUserAgent) {
  EXPECT_EQ(AuditHeader("curl/8.0"), (Headers{{"user-agent", "curl/8.0"}}));
  EXPECT_EQ(AuditHeader(""), (Headers{{"user-agent", ""}}));
}

class RecordingAuditService : public AuditService {
 public:
  Task<Status> Hit(const Context&, std::string event, std::string payload, Headers headers,
                   std::string user_id, std::string user_ip) override {
    calls.push_back(event + "|" + payload + "|" + headers["user-agent"] + "|" + user_id + "|" +
                    user_ip);
    if (fail) co_return *fail;
    co_return Ok();
  }
  std::vector<std::string> calls;
  std::optional<Error> fail;
};

TEST(AuditInteractorTest, SendsTheMessageAndLogsFailures) {
  auto service = std::make_shared<RecordingAuditService>();
  auto lines = std::make_shared<std::vector<std::string>>();
  logging::Logger::Options opts;
  // The sink holds its own reference to the vector, so the lines stay valid for as long as the
  // logger keeps the sink.
  opts.sink = [lines](std::string_view l) { lines->emplace_back(l); };
  auto audit = NewAuditInteractor(service, std::make_shared<logging::Logger>(std::move(opts)));

  auto ok =
      RunSync(audit->SendAuditMessage(Context(), "zelt_summary_downloaded", "{}", AuditHeader("ua"),
                                      "00000000-0000-0000-0000-000000000000", "10.1.2.3"));
  EXPECT_TRUE(ok.ok());
  ASSERT_EQ(service->calls.size(), 1u);
  EXPECT_EQ(service->calls[0],
            "zelt_summary_downloaded|{}|ua|00000000-0000-0000-0000-000000000000|10.1.2.3");
  EXPECT_TRUE(lines->empty());

  // The interactor shares this service object, so setting the error now changes the outcome of its
  // next call.
  service->fail = Error::Grpc(GrpcCode::kUnavailable, "down");
  auto failed = RunSync(audit->SendAuditMessage(Context(), "e", "", {}, "u", "ip"));
  ASSERT_FALSE(failed.ok());
  // The status code must survive the trip through the interactor, not just the message text.
  EXPECT_EQ(failed.error().Grpc(), GrpcCode::kUnavailable);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE(lines->front().find("Hit error rpc error: code = Unavailable desc = down"),
            std::string::npos);
  EXPECT_NE(lines->front().find("domain - Audit"), std::string::npos);
}

}  // namespace
}  // namespace md::domain

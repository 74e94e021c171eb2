#pragma once
// A media Handler over fakes: files in memory, canned peer answers, a cache on a fake clock, a
// logger whose lines are kept, and helpers to run one request and read its JSON error body.

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/media_handler.h"
#include "domain/cache.h"
#include "fakes/fake_api_adapter.h"
#include "fakes/fake_data.h"
#include "fakes/fake_exchange.h"
#include "fakes/fake_file.h"
#include "logging/logger.h"
#include "media/handler.h"
#include "obs/metrics.h"

namespace md::media::testing {

using Params = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kRecordID = "5b0d7c1e-9a52-4c55-9d0f-0f4c1b2a3d4e";
inline constexpr const char* kUserText = "0a1b2c3d-0000-4000-8000-000000000001";
// This value and kHlsPath are repeated as literals in the JSON that Init() passes to
// SetFileData(), so they have to change together.
inline constexpr const char* kStore = "store1";
inline constexpr const char* kHlsPath = "rec/hls";
inline constexpr const char* kRecordDir = "records/r1";

class HandlerTest : public ::testing::Test {
 public:
  void SetUp() override { Init(); }

  // Fresh fakes, cache, configuration and handler, as at the start of a test (for table rows).
  void Reset() {
    file = std::make_shared<fakes::FakeFile>();
    data = std::make_shared<fakes::FakeData>();
    api = std::make_shared<fakes::FakeApiAdapter>();
    // The clock reads now_ns through this, so Advance() takes effect on the existing cache without
    // rebuilding it. now_ns itself is not set back by Reset().
    cache = std::make_shared<domain::Cache>(std::chrono::minutes(5), std::chrono::nanoseconds(0),
                                            [this] { return now_ns; });
    options = HandlerOptions{};
    // A new registry makes Observations() count from zero again; Init() registers the histogram on
    // it and renews options.request_time to match.
    registry = std::make_shared<prometheus::Registry>();
    limit = 1000;
    user.reset();
    subtitles.reset();
    handler.reset();
    // Held until Reset() returns, so also during Init() and Seed(). A Seed() that logged through
    // the sink or called LinesWith() would lock this non-recursive mutex twice.
    std::lock_guard lock(mu);
    lines.clear();
    Init();
  }

  // Per-suite seed data on top of Init.
  virtual void Seed() {}

  void Init() {
    if (!registry) registry = std::make_shared<prometheus::Registry>();
    options.request_time = obs::RegisterMetrics(*registry).value();
    options.delivery_mode = DeliveryMode::kProxy;
    options.download_limit_rate = 1;
    options.download_cloud_files = false;
    SetFileData(R"({"s3_id":"store1","path":"rec/hls","1080":{"status":"done"}})");
    domain::Record record;
    record.ID = kRecordID;
    record.S3DirPath = kRecordDir;
    record.HlsEncKey = "000102030405060708090a0b0c0d0e0f";
    data->record = record;
    // Runs last so that a suite's data replaces the defaults above, as the sprites suite does with
    // the record's file data.
    Seed();
  }

  void SetFileData(std::string json) {
    domain::RecordFile row;
    row.ID = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
    row.RecordID = *Uuid::Parse(kRecordID);
    row.FileData = std::move(json);
    api->record_file = row;
  }

  // Created on first use, after the test has made its settings. Cache, subtitles and the reset
  // period are written over the copied options, so values a test puts there are ignored.
  Handler& H() {
    if (!handler) {
      logging::Logger::Options options;
      options.level = logging::Level::kDebug;
      // The view is copied into an owned string because lines is read long after the logging call
      // has returned.
      options.sink = [this](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      };
      HandlerOptions opts = this->options;
      opts.cache = cache;
      opts.counter_reset_period = std::chrono::nanoseconds(0);
      opts.subtitles = subtitles;
      auto made = Handler::New(std::make_shared<const logging::Logger>(std::move(options)),
                               std::make_shared<const api::ErrorService>(), file, limit, data, api,
                               std::move(opts));
      // EXPECT is needed here: ASSERT returns without a value, which a function returning a
      // reference does not allow.
      EXPECT_TRUE(made.ok()) << made.error().Text();
      handler = std::move(made).value();
    }
    return *handler;
  }

  // A request of `lang` ("" = no header) from `ip` (X-Forwarded-For; "" = the remote address).
  std::unique_ptr<fakes::FakeExchange> Request(Params params, std::string lang = "",
                                               std::string ip = "") {
    auto fx = std::make_unique<fakes::FakeExchange>(std::move(params));
    if (!lang.empty()) fx->request.headers.Set("Accept-Language", lang);
    if (!ip.empty()) fx->request.headers.Set("X-Forwarded-For", ip);
    if (user) fx->ex.caller().user = NullUuid{*user, true};
    return fx;
  }

  using Op = api::MediaHandler::Task (Handler::*)(http::Exchange&);
  Status Run(Op op, fakes::FakeExchange& fx) { return fakes::RunSync((H().*op)(fx.ex)); }

  // One row of an operation's failure table: the request, a set-up, the answer's status (also its
  // body's code) and message, and the path of the first validation error ("" = not checked).
  struct FailureCase {
    const char* name;
    Params params;
    std::string lang;
    std::function<void(HandlerTest&)> setup;
    int status;
    std::string message;
    std::string validation_path = "";
  };

  // Runs the row on a fresh handler and checks its answer; returns the exchange for more checks.
  std::unique_ptr<fakes::FakeExchange> CheckFailure(Op op, const FailureCase& c) {
    // The order matters: setup has to change the new fakes, and it must do so before Run() builds
    // the handler from them.
    Reset();
    if (c.setup) c.setup(*this);
    auto fx = Request(c.params, c.lang);
    // A refused request is still a successful run: the failure is in the written answer, not in
    // the returned status.
    EXPECT_TRUE(Run(op, *fx).ok());
    EXPECT_EQ(fx->writer.StatusCode(), c.status);
    const auto body = Body(*fx);
    EXPECT_EQ(body.at("code").as_int64(), c.status);
    EXPECT_EQ(body.at("message").as_string(), c.message);
    if (!c.validation_path.empty()) {
      const auto& v = body.at("validation_errors").as_array().at(0).as_object();
      EXPECT_EQ(v.at("path").as_string(), c.validation_path);
    }
    return fx;
  }

  static Params TsParams(std::string resolution, std::string record, std::string ts) {
    return {{"resolution", std::move(resolution)},
            {"record_id", std::move(record)},
            {"ts_file", std::move(ts)}};
  }
  static Params M3u8Params(std::string record, std::string name) {
    return {{"record_id", std::move(record)}, {"m3u8_file", std::move(name)}};
  }
  static Params FileParams(std::string record, std::string path) {
    return {{"record_id", std::move(record)}, {"file_path", std::move(path)}};
  }

  // Parsing throws if the body is not JSON, which fails the test. The object is returned by value
  // because the parsed document is a temporary.
  static boost::json::object Body(const fakes::FakeExchange& fx) {
    return boost::json::parse(fx.writer.Body()).as_object();
  }
  static std::string Message(const fakes::FakeExchange& fx) {
    auto body = Body(fx);
    return std::string(body.at("message").as_string());
  }

  std::vector<std::string> LinesWith(std::string_view text) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Observations of the request-duration histogram under `label` so far.
  std::int64_t Observations(std::string_view label) const {
    const std::string text =
        prometheus::TextSerializer().Serialize(obs::CollectRegistry(*registry));
    const std::string needle =
        std::string(obs::kRequestTimeName) + "_count{request=\"" + std::string(label) + "\"} ";
    const auto pos = text.find(needle);
    if (pos == std::string::npos) return 0;
    return std::stoll(text.substr(pos + needle.size()));
  }

  void Advance(std::chrono::seconds s) { now_ns += std::chrono::nanoseconds(s).count(); }

  HandlerOptions options;  // the delivery settings; collaborators are set by H()
  std::shared_ptr<prometheus::Registry> registry;  // the request-duration histogram's
  std::int64_t limit = 1000;
  std::optional<Uuid> user;
  std::shared_ptr<fakes::FakeFile> file = std::make_shared<fakes::FakeFile>();
  std::shared_ptr<fakes::FakeData> data = std::make_shared<fakes::FakeData>();
  std::shared_ptr<fakes::FakeApiAdapter> api = std::make_shared<fakes::FakeApiAdapter>();
  std::shared_ptr<SubtitleDownloads> subtitles;
  // Declared before cache, whose clock reads it, since members are initialised in declaration
  // order.
  std::int64_t now_ns = 1'700'000'000'000'000'000;
  std::shared_ptr<domain::Cache> cache = std::make_shared<domain::Cache>(
      std::chrono::minutes(5), std::chrono::nanoseconds(0), [this] { return now_ns; });
  std::shared_ptr<Handler> handler;
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace md::media::testing

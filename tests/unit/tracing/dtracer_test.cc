#include "tracing/dtracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "otlp_trace.pb.h"
#include "tracing/otlp_exporter.h"

namespace md::tracing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
namespace otlp = opentelemetry::proto::collector::trace::v1;

TEST(NewConfig, FillsDefaultsAndAppendsTags) {
  auto c =
      NewConfig("media-delivery", "1.2.3", "collector", {WithTags({{"service.version", "1.2.3"}})});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AgentPort, 4317);
  EXPECT_EQ(c->MaxQueueSize, 2048);
  EXPECT_EQ(c->MaxExportBatchSize, 512);
  EXPECT_EQ(c->BatchTimeout, std::chrono::seconds(5));
  EXPECT_EQ(c->ExportTimeout, std::chrono::seconds(30));
  EXPECT_FALSE(c->TLS.has_value());
  EXPECT_THAT(c->Tags,
              ElementsAre(Pair("service.environment", "1.2.3"), Pair("service.version", "1.2.3")));
}

TEST(NewConfig, ValidatesInOrder) {
  struct Case {
    const char* service;
    const char* env;
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {"", "", "", "validating config: empty service name"},
      {"svc", "", "", "validating config: empty environment"},
      {"svc", "env", "", "validating config: empty host"},
  };
  for (const auto& c : cases) {
    auto cfg = NewConfig(c.service, c.env, c.host);
    ASSERT_FALSE(cfg) << c.error;
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
}

TEST(NewDTracer, AMalformedCollectorAddressFails) {
  auto cfg = NewConfig("svc", "env", "bad host/x");
  ASSERT_TRUE(cfg);
  auto t = NewDTracer(Context::Background(), *cfg, obs::TraceIdRatioBased(1));
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), ::testing::StartsWith("creating gRPC connection to collector: "));
  EXPECT_EQ(obs::GlobalTracerProvider(), nullptr);
}

class Capture : public obs::SpanExporter {
 public:
  Status Export(std::vector<obs::SpanData>& spans, std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    for (auto& s : spans) names.push_back(s.name);
    return Ok();
  }
  void Shutdown() override {}
  std::mutex mu;
  std::vector<std::string> names;
};

TEST(NewDTracer, InstallsTheProviderUntilShutdownWhichFlushes) {
  auto cfg = NewConfig("svc", "env", "127.0.0.1");
  ASSERT_TRUE(cfg);
  auto capture = std::make_shared<Capture>();
  auto t = NewDTracer(Context::Background(), *cfg, obs::TraceIdRatioBased(1),
                      {[&](ProviderSettings& s) { s.exporter = capture; }});
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->Name(), "svc");
  EXPECT_TRUE(obs::PropagationEnabled());
  { auto [ctx, span] = obs::TraceFunc(Context::Background(), "domain.GetFile"); }
  ASSERT_TRUE((*t)->Shutdown(Context::Background()).ok());
  EXPECT_THAT(capture->names, ElementsAre("domain.GetFile"));
  EXPECT_EQ(obs::GlobalTracerProvider(), nullptr);
  EXPECT_FALSE(obs::PropagationEnabled());
  auto [ctx, span] = obs::TraceFunc(Context::Background(), "domain.GetFile");
  EXPECT_FALSE(span.Recording());
}

TEST(EncodeExportRequest, WritesTheOtlpSchema) {
  obs::SpanData root;
  root.scope = "http";
  root.name = "GET /x";
  root.kind = obs::SpanKind::kServer;
  root.trace_id.fill(0x11);
  root.span_id.fill(0x22);
  root.start_unix_nano = 1000;
  root.end_unix_nano = 2000;
  root.attributes = {{"http.status_code", std::int64_t{500}}, {"http.method", std::string("GET")}};
  root.status = obs::SpanStatus::kError;
  root.status_message = "boom";
  obs::SpanData child = root;
  child.scope = "domain";
  child.name = "domain.GetFile";
  child.kind = obs::SpanKind::kInternal;
  child.span_id.fill(0x33);
  child.parent_span_id = root.span_id;
  child.attributes.clear();
  child.status = obs::SpanStatus::kUnset;
  child.trace_state = "k=v";

  otlp::ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(EncodeExportRequest(
      {{"service.environment", "1.2.3"}, {"service.name", "svc"}}, {root, child})));
  ASSERT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  ASSERT_EQ(rs.resource().attributes_size(), 2);
  EXPECT_EQ(rs.resource().attributes(1).key(), "service.name");
  EXPECT_EQ(rs.resource().attributes(1).value().string_value(), "svc");
  ASSERT_EQ(rs.scope_spans_size(), 2);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "http");
  EXPECT_EQ(rs.scope_spans(1).scope().name(), "domain");
  const auto& s = rs.scope_spans(0).spans(0);
  EXPECT_EQ(s.trace_id(), std::string(16, '\x11'));
  EXPECT_EQ(s.span_id(), std::string(8, '\x22'));
  EXPECT_TRUE(s.parent_span_id().empty());
  EXPECT_EQ(s.kind(), otlp::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(s.start_time_unix_nano(), 1000u);
  EXPECT_EQ(s.end_time_unix_nano(), 2000u);
  EXPECT_EQ(s.attributes(0).value().int_value(), 500);
  EXPECT_EQ(s.attributes(1).value().string_value(), "GET");
  EXPECT_EQ(s.status().code(), otlp::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(s.status().message(), "boom");
  const auto& c = rs.scope_spans(1).spans(0);
  EXPECT_EQ(c.parent_span_id(), std::string(8, '\x22'));
  EXPECT_EQ(c.trace_state(), "k=v");
  EXPECT_EQ(c.kind(), otlp::Span::SPAN_KIND_INTERNAL);
  EXPECT_FALSE(c.has_status());
}

}  // namespace
}  // namespace md::tracing

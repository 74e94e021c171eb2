#include "obs/tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace md::obs {
namespace {

TraceId TraceIdWithLow(std::uint64_t low) {
  TraceId id{};
  // It also keeps the ID from being all zeros, and so invalid, when low is 0.
  id[0] = 0xab;  // the high half plays no part in the decision
  // Writes low with its highest byte first into bytes 8 to 15: 1 sets only id[15] to 1, and 1 <<
  // 63 sets only id[8] to 0x80.
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(low >> (8 * i));
  return id;
}

TEST(TraceIdRatioBased, DecidesByTheLowEightBytes) {
  struct Case {
    double fraction;
    std::uint64_t low;
    bool sampled;
  };
  const Case cases[] = {
      {0, 0, false},                   // 0 keeps none, not even the smallest ID
      {-1, 0, false},                  // below 0 is 0
      {1, ~0ULL, true},                // 1 keeps all
      {2, ~0ULL, true},                // above 1 is 1
      {0.5, (1ULL << 63) - 1, true},   // (x >> 1) = 2^62 - 1 < 2^62
      {0.5, 1ULL << 63, false},        // (x >> 1) = 2^62, not below the bound
      {0.25, (1ULL << 62) - 1, true},  // 2^61 - 1 < 2^61
      {0.25, 1ULL << 62, false},
  };
  for (const auto& c : cases) {
    // The bound is the fraction times 2^63, compared with the low half shifted right by one. For
    // 0.25 it is 2^61, so 2^62 - 1 passes and 2^62 does not.
    EXPECT_EQ(TraceIdRatioBased(c.fraction)->ShouldSample(nullptr, TraceIdWithLow(c.low)),
              c.sampled)
        << "fraction " << c.fraction << " low " << c.low;
  }
}

TEST(TraceIdRatioBased, KeepsAboutTheShareOfRandomTraces) {
  auto sampler = TraceIdRatioBased(0.25);
  // No processor is needed, since only the sampled flag of the returned context is looked at.
  TracerProvider provider(sampler, nullptr);
  int kept = 0;
  for (int i = 0; i < 8000; ++i) {
    if (provider.Start(nullptr, "t", "s", SpanKind::kInternal).first.sampled) ++kept;
  }
  // The standard deviation is the root of 8000 * 0.25 * 0.75, about 39, so a margin of 250 is more
  // than six of them and chance hardly ever fails the test.
  EXPECT_NEAR(kept, 2000, 250);
}

TEST(ParentBased, FollowsTheParentAndAsksTheRootOnlyForRoots) {
  SpanContext sampled;
  sampled.trace_id = TraceIdWithLow(~0ULL);
  // A span ID of all zeros would make the context invalid, and the sampler would then treat it as
  // no parent.
  sampled.span_id[7] = 1;
  sampled.sampled = true;
  SpanContext unsampled = sampled;
  unsampled.sampled = false;
  const TraceId id = TraceIdWithLow(0);

  auto none = ParentBased(TraceIdRatioBased(0));
  auto all = ParentBased(TraceIdRatioBased(1));
  // Here and on the next line the root sampler would decide the opposite of the parent's flag, so
  // the result shows which of them was followed.
  EXPECT_TRUE(none->ShouldSample(&sampled, id));
  EXPECT_FALSE(all->ShouldSample(&unsampled, id));
  EXPECT_FALSE(none->ShouldSample(nullptr, id));
  EXPECT_TRUE(all->ShouldSample(nullptr, id));
  SpanContext invalid;  // all-zero IDs: as if there were no parent
  EXPECT_TRUE(all->ShouldSample(&invalid, id));
}

TEST(TraceParent, ParsesValidHeadersAndRefusesInvalidOnes) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string span = "00f067aa0ba902b7";
  struct Case {
    std::string header;
    bool valid;
    bool sampled;
  };
  // One row takes a digit from the trace ID and adds one to the span ID: the total length stays
  // right, and only the position of the dash gives it away.
  const Case cases[] = {
      {"00-" + trace + "-" + span + "-01", true, true},
      {"00-" + trace + "-" + span + "-00", true, false},
      {"00-" + trace + "-" + span + "-09", true, true},            // other flag bits ignored
      {"01-" + trace + "-" + span + "-01", true, true},            // a later version
      {"01-" + trace + "-" + span + "-01-what-ever", true, true},  // ... may add fields
      {"01-" + trace + "-" + span + "-01what", false, false},
      {"00-" + trace + "-" + span + "-01-extra", false, false},  // version 00 is exact
      {"ff-" + trace + "-" + span + "-01", false, false},        // forbidden version
      {"00-" + std::string(32, '0') + "-" + span + "-01", false, false},
      {"00-" + trace + "-" + std::string(16, '0') + "-01", false, false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + span + "-01", false, false},  // upper case
      {"00-" + trace + "-" + span + "-0g", false, false},
      {"00_" + trace + "-" + span + "-01", false, false},
      {"00-" + trace + "-" + span + "-1", false, false},
      {"0-" + trace + "-" + span + "-01", false, false},
      {"00-" + trace.substr(1) + "-0" + span + "-01", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto sc = ParseTraceParent(c.header, "vendor=1");
    ASSERT_EQ(sc.has_value(), c.valid) << c.header;
    if (!sc) continue;
    EXPECT_EQ(sc->sampled, c.sampled) << c.header;
    EXPECT_TRUE(sc->remote);
    EXPECT_EQ(sc->trace_state, "vendor=1");
    // Formatting does not repeat the input: it writes version 00 and only the sampled bit. Flags
    // 09 come back as 01, and the additional fields of a later version are gone.
    EXPECT_EQ(FormatTraceParent(*sc), "00-" + trace + "-" + span + (c.sampled ? "-01" : "-00"));
  }
}

// Keeps spans in the order in which they ended, which the tests rely on when they index into the
// list. The lock lets spans end on several threads.
class Collect : public SpanProcessor {
 public:
  void OnEnd(SpanData span) override {
    std::lock_guard lock(mu);
    spans.push_back(std::move(span));
  }
  Status Shutdown(std::chrono::nanoseconds) override { return Ok(); }
  std::mutex mu;
  std::vector<SpanData> spans;
};

// Installs a provider for one test and takes it away again.
class Installed : public ::testing::Test {
 protected:
  // The ratio decides only for traces that start here; with a valid parent, ParentBased takes over
  // the parent's flag.
  void Install(double ratio) {
    SetTracerProvider(
        std::make_shared<TracerProvider>(ParentBased(TraceIdRatioBased(ratio)), collect));
    SetPropagation(true);
  }
  // Without this reset the NoProvider test would find a provider if it ran later in the same
  // process.
  void TearDown() override {
    SetTracerProvider(nullptr);
    SetPropagation(false);
  }
  std::shared_ptr<Collect> collect = std::make_shared<Collect>();
};

TEST_F(Installed, ChildSpansShareTheTraceAndLinkToTheirParent) {
  Install(1);
  const std::string parent_tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  Context remote = ExtractTraceContext(Context::Background(), parent_tp, "k=v");
  {
    // The block ends both spans by destroying them. Destruction runs in reverse order, child
    // before server, which is why the child is spans[0] below.
    auto [server_ctx, server] = StartSpan(remote, "http", "GET /x", SpanKind::kServer);
    auto [child_ctx, child] = TraceFunc(server_ctx, "domain.GetRecord");
    // The stale entry must be replaced, not joined by a second one. It is removed and the new
    // headers are appended, so x-request-id moves to the front and three entries remain.
    Metadata md{{"traceparent", "stale"}, {"x-request-id", "r"}};
    InjectTraceContext(child_ctx, md);
    ASSERT_EQ(md.size(), 3u);
    EXPECT_EQ(md[0].first, "x-request-id");
    EXPECT_EQ(md[1].first, "traceparent");
    EXPECT_EQ(md[1].second, FormatTraceParent(*CurrentSpanContext(child_ctx)));
    // The trace state came in with the remote header and has passed through both spans unchanged.
    EXPECT_EQ(md[2], (std::pair<std::string, std::string>{"tracestate", "k=v"}));
  }
  ASSERT_EQ(collect->spans.size(), 2u);
  const SpanData& child = collect->spans[0];
  const SpanData& server = collect->spans[1];
  const auto parent = ParseTraceParent(parent_tp);
  EXPECT_EQ(server.trace_id, parent->trace_id);
  // The parent is the remote span from the header, although that span was never recorded in this
  // process.
  EXPECT_EQ(server.parent_span_id, parent->span_id);
  EXPECT_EQ(server.kind, SpanKind::kServer);
  EXPECT_EQ(child.trace_id, parent->trace_id);
  EXPECT_EQ(child.parent_span_id, server.span_id);
  EXPECT_NE(child.span_id, server.span_id);
  // The scope is the part of the span name before the dot; the name itself stays whole.
  EXPECT_EQ(child.scope, "domain");
  EXPECT_EQ(child.name, "domain.GetRecord");
  EXPECT_LE(server.start_unix_nano, child.start_unix_nano);
  EXPECT_LE(child.end_unix_nano, server.end_unix_nano);
}

TEST_F(Installed, AnUnsampledParentIsPropagatedButNotRecorded) {
  Install(1);
  Context remote = ExtractTraceContext(
      Context::Background(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", "");
  // The ratio of 1 would record this trace if it were a root, but the parent's flag 00 wins.
  auto [ctx, span] = TraceFunc(remote, "domain.GetFile");
  EXPECT_FALSE(span.Recording());
  Metadata md;
  InjectTraceContext(ctx, md);
  // Only traceparent is written: an empty trace state adds no entry.
  ASSERT_EQ(md.size(), 1u);
  // The trace ID goes on with the flag still 00, so the next service can keep to the same
  // decision. Which span ID is sent is left open here.
  EXPECT_THAT(md[0].second, ::testing::StartsWith("00-4bf92f3577b34da6a3ce929d0e0e4736-"));
  EXPECT_THAT(md[0].second, ::testing::EndsWith("-00"));
  // Ending a span that does not record hands nothing to the processor.
  span.End();
  EXPECT_TRUE(collect->spans.empty());
}

TEST_F(Installed, SuppressedContextsOpenNoSpan) {
  Install(1);
  auto [ctx, span] = StartSpan(WithoutTracing(Context::Background()), "grpc-client", "x/y");
  EXPECT_FALSE(span.Recording());
  // Unlike an unsampled parent, a suppressed context carries no span context at all, so there is
  // nothing to pass on.
  EXPECT_EQ(CurrentSpanContext(ctx), nullptr);
}

// Where no span opens, the scope hands on the caller's very context (no copy); where one opens,
// a child context carrying it, the span ending with the scope.
TEST_F(Installed, AScopedSpanLendsTheParentUnlessASpanOpens) {
  const Context plain = Context::Background().WithValue("k", 1);
  const Context suppressed = WithoutTracing(plain);
  {
    const ScopedSpan off(plain, "domain", "domain.GetFile");
    EXPECT_EQ(&off.Ctx(), &plain);
  }
  Install(1);
  {
    const ScopedSpan quiet(suppressed, "domain", "domain.GetFile");
    EXPECT_EQ(&quiet.Ctx(), &suppressed);
  }
  EXPECT_TRUE(collect->spans.empty());
  {
    auto [server_ctx, server] = StartSpan(plain, "http", "GET /x", SpanKind::kServer);
    ScopedSpan on(server_ctx, "grpc-client", "api.Api/GetRecord", SpanKind::kClient);
    EXPECT_NE(&on.Ctx(), &server_ctx);
    EXPECT_TRUE(on.OpenSpan().Recording());
    ASSERT_NE(on.Ctx().Get<int>("k"), nullptr);  // the child keeps the parent's values
    EXPECT_EQ(CurrentSpanContext(on.Ctx())->trace_id, CurrentSpanContext(server_ctx)->trace_id);
    EXPECT_NE(CurrentSpanContext(on.Ctx())->span_id, CurrentSpanContext(server_ctx)->span_id);
  }
  ASSERT_EQ(collect->spans.size(), 2u);
  EXPECT_EQ(collect->spans[0].scope, "grpc-client");
  EXPECT_EQ(collect->spans[0].name, "api.Api/GetRecord");
  EXPECT_EQ(collect->spans[0].kind, SpanKind::kClient);
  EXPECT_EQ(collect->spans[0].parent_span_id, collect->spans[1].span_id);
}

TEST(NoProvider, SpansAreNoOpsAndNothingIsPropagated) {
  // The header is valid and sampled, so the empty result comes from the missing setup and not from
  // the parser.
  Context in = ExtractTraceContext(Context::Background(),
                                   "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "");
  EXPECT_EQ(CurrentSpanContext(in), nullptr);
  auto [ctx, span] = TraceFunc(in, "domain.GetFile");
  EXPECT_FALSE(span.Recording());
  Metadata md;
  InjectTraceContext(ctx, md);
  EXPECT_TRUE(md.empty());
}

}  // namespace
}  // namespace md::obs

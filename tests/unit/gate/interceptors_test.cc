#include "gate/interceptors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/run.h"
#include "gate/service.h"

namespace md::gate {
namespace {

// The sink keeps a pointer to this object, so a Captured must stay where it was built; a copy
// would go on logging into the original. Lines are appended without a lock and read only after
// RunChain has returned.
struct Captured {
  std::vector<std::string> lines;
  logging::LoggerPtr logger;
  Captured() {
    logging::Logger::Options o;
    o.sink = [this](std::string_view line) { lines.emplace_back(line); };
    logger = std::make_shared<const logging::Logger>(std::move(o));
  }
};

// Runs the production chain (recovery, then metadata propagation) around `method` with `incoming`.
Status RunChain(const logging::LoggerPtr& log, Metadata incoming, UnaryHandler method) {
  auto handler =
      ChainUnaryInterceptors({recoverIntercept(log), ContextPropagationUnaryServerInterceptor()},
                             CallInfo{"/media_gate.MediaGate/GetSummary"}, std::move(method));
  // RunSync blocks until the handler has finished, so the test handlers can capture locals by
  // reference.
  return fakes::RunSync(handler(Context::Background().WithIncomingMetadata(std::move(incoming))));
}

TEST(Interceptors, OrgIdIsCopiedAndFollowedByItsCanonicalForm) {
  Captured c;
  Metadata seen_out;
  bool called = false;
  auto st = RunChain(c.logger,
                     {{"x-request-id", "r1"}, {"org-id", "A1B2C3D4-0000-4000-8000-00000000000F"}},
                     [&](Context ctx) -> Task<Status> {
                       called = true;
                       seen_out = ctx.OutgoingMetadata();
                       co_return Ok();
                     });
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(called);
  // Metadata may repeat a key. The original org-id stays as sent and the lower-case form is added
  // after it, and the other incoming entries are forwarded too.
  EXPECT_EQ(seen_out, (Metadata{{"x-request-id", "r1"},
                                {"org-id", "A1B2C3D4-0000-4000-8000-00000000000F"},
                                {"org-id", "a1b2c3d4-0000-4000-8000-00000000000f"}}));
}

TEST(Interceptors, WithoutOrgIdTheContextPassesUnchanged) {
  Captured c;
  // Filled beforehand so that an empty result proves the handler ran and overwrote it. It also
  // shows that x-request-id is not forwarded when org-id is missing.
  Metadata seen_out{{"sentinel", "x"}};
  auto st = RunChain(c.logger, {{"x-request-id", "r1"}}, [&](Context ctx) -> Task<Status> {
    seen_out = ctx.OutgoingMetadata();
    co_return Error::Grpc(GrpcCode::kNotFound, "subtitles not found");
  });
  EXPECT_TRUE(seen_out.empty());
  // A normal error passes through unchanged, with nothing logged.
  EXPECT_EQ(StatusOf(st), std::make_pair(GrpcCode::kNotFound, std::string("subtitles not found")));
  EXPECT_TRUE(c.lines.empty());
}

TEST(Interceptors, FailuresInsideBecomePanicRecoveredWithOneStackLine) {
  struct Case {
    const char* name;
    Metadata incoming;
    UnaryHandler method;
    const char* fault;
  };
  // Three sources of failure: the propagation step, since that row's handler would return Ok, an
  // exception from the handler, and an internal error that is returned, not thrown.
  const std::vector<Case> cases = {
      {"bad org-id",
       {{"org-id", "not-a-uuid"}},
       [](Context) -> Task<Status> { co_return Ok(); },
       "ORG-ID not-a-uuid"},
      {"exception",
       {},
       [](Context) -> Task<Status> {
         // The unreachable co_return below makes this lambda a coroutine. Without it the throw
         // would happen in the plain call, not inside the awaited task.
         throw std::out_of_range("index 3 out of range");
         co_return Ok();
       },
       "index 3 out of range"},
      {"internal error",
       {},
       [](Context) -> Task<Status> {
         co_return Error::Internal("subtitle time \"1:2\" is not hours:minutes:seconds");
       },
       "is not hours:minutes:seconds"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured c;
    auto st = RunChain(c.logger, tc.incoming, tc.method);
    // The caller gets only the fixed text; the actual fault appears in the log line alone.
    EXPECT_EQ(StatusOf(st), std::make_pair(GrpcCode::kInternal, std::string("panic recovered")));
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_NE(c.lines[0].find("panic recovered:"), std::string::npos) << c.lines[0];
    EXPECT_NE(c.lines[0].find(tc.fault), std::string::npos) << c.lines[0];
    EXPECT_NE(c.lines[0].find("\"stack_trace\""), std::string::npos) << c.lines[0];
  }
}

TEST(StatusOf, KeepsStatusErrorsAndReportsOthersAsUnknown) {
  EXPECT_EQ(StatusOf(Ok()).first, GrpcCode::kOk);
  EXPECT_EQ(StatusOf(Error("invalid record id")),
            std::make_pair(GrpcCode::kUnknown, std::string("invalid record id")));
  EXPECT_EQ(StatusOf(Error::Grpc(GrpcCode::kNotFound, "record x not found")),
            std::make_pair(GrpcCode::kNotFound, std::string("record x not found")));
  // Wrapping keeps the code but changes the message: a bare status gives just "down", a wrapped
  // one the full text with its prefixes.
  EXPECT_EQ(StatusOf(Error::Grpc(GrpcCode::kUnavailable, "down").Wrap("GRPC error")),
            std::make_pair(GrpcCode::kUnavailable,
                           std::string("GRPC error: rpc error: code = Unavailable desc = down")));
}

}  // namespace
}  // namespace md::gate

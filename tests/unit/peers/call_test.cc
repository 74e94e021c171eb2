// Connections and the coroutine call bridge, seen through the video API adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "fakes/fake_peer_server.h"
#include "peer_test_util.h"
#include "peers/api_video.h"
#include "peers/connection.h"

namespace md::peers {
namespace {

using md::fakes::RunSync;
using md::testing::ClientFor;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace pb = ::api_video;

const char kRecord[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

Uuid RecordId() {
  return *Uuid::Parse(kRecord);
}

// Logging is discarded, as these tests look at results and timing only. EXPECT does not stop the
// helper, so a failed creation is reported and the dereference is still reached.
std::shared_ptr<ApiVideoClient> Client(const ClientOptions& cfg) {
  auto c = ApiVideoClient::NewClient(cfg, logging::Logger::Discard());
  EXPECT_TRUE(c.ok());
  return *c;
}

// Illegal pairs are left out one by one and do not fail the call: a key with a space and a value
// with a line break vanish while their neighbours arrive.
TEST(CallTest, OutgoingMetadataArrivesInLowerCaseAndIllegalPairsAreDropped) {
  fakes::FakePeerServer peer;
  peer.Script().Answer("GetRecord", pb::GetRecordResponse{});
  auto api = Client(ClientFor({peer.Address()}));
  Context ctx = Context().WithOutgoingMetadata({{"X-Request-Id", "req-1"},
                                                {"org-id", "o1"},
                                                {"org-id", "o2"},
                                                {"bad value", "x"},
                                                {"x-multi-line", "a\nb"}});
  auto r = RunSync(api->GetRecord(ctx, "r"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto md = peer.Script().LastMetadata();
  ASSERT_EQ(md.count("x-request-id"), 1u);
  EXPECT_EQ(md.find("x-request-id")->second, "req-1");
  // A key may occur more than once. The range keeps the values in the order of arrival, so the
  // comparison also checks that o1 stays before o2.
  auto [from, to] = md.equal_range("org-id");
  std::vector<std::string> orgs;
  for (auto it = from; it != to; ++it) orgs.push_back(it->second);
  EXPECT_EQ(orgs, (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(md.count("bad value"), 0u);
  EXPECT_EQ(md.count("x-multi-line"), 0u);
}

// The calls of one connection share its header compression: every call's own fields and path
// still arrive as that call sent them.
TEST(CallTest, EachCallOnOneConnectionCarriesItsOwnFields) {
  fakes::FakePeerServer peer;
  peer.Script().Answer("GetRecord", pb::GetRecordResponse{});
  peer.Script().Answer("HasAccessToRecord", pb::HasAccessToRecordResponse{});
  auto api = Client(ClientFor({peer.Address()}));
  boost::asio::io_context ioc;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "req-" + std::to_string(i);
    Context ctx = Context().WithOutgoingMetadata({{"x-request-id", id}});
    if (i % 2 == 0) {
      auto r = md::fakes::RunOn(ioc, api->GetRecord(ctx, "r"));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(peer.Script().Count("GetRecord"), i / 2 + 1);
    } else {
      auto r = md::fakes::RunOn(ioc, api->HasAccessToRecord(ctx, Uuid{}, RecordId()));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(peer.Script().Count("HasAccessToRecord"), i / 2 + 1);
    }
    auto md = peer.Script().LastMetadata();
    ASSERT_EQ(md.count("x-request-id"), 1u) << i;
    EXPECT_EQ(md.find("x-request-id")->second, id);
  }
}

// The limit of 300 ms comes from the client options; the context has no deadline of its own.
TEST(CallTest, RequestTimeoutTurnsASilentPeerIntoDeadlineExceeded) {
  fakes::FakePeerServer peer;
  peer.Script().Silence("HasAccessToRecord");
  auto api = Client(ClientFor({peer.Address()}, milliseconds(300)));
  const auto start = Clock::now();
  auto r = RunSync(api->HasAccessToRecord(Context(), Uuid{}, RecordId()));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Grpc(), GrpcCode::kDeadlineExceeded);
  // The lower bound leaves 20 ms for timer inaccuracy, the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, milliseconds(280));
  EXPECT_LT(took, milliseconds(3000));
}

TEST(CallTest, WithoutALimitTheCallWaitsForTheCallerAndEndsWhenCancelled) {
  fakes::FakePeerServer peer;
  peer.Script().Silence("GetRecord");
  auto api = Client(ClientFor({peer.Address()}, milliseconds(300)));
  auto cancel = std::make_shared<CancelSignal>();
  boost::asio::io_context ioc;
  std::optional<Result<domain::Record>> out;
  const Context cancellable = Context().WithCancel(cancel);  // lent to the call: outlives it
  boost::asio::co_spawn(ioc, md::fakes::Into(api->GetRecord(cancellable, "r"), &out),
                        boost::asio::detached);
  ioc.run_for(milliseconds(700));  // over twice requestTimeOut
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(peer.Script().Count("GetRecord"), 1);
  const auto cancelled_at = Clock::now();
  cancel->Cancel();
  ioc.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().Grpc(), GrpcCode::kCancelled);
  EXPECT_LT(Clock::now() - cancelled_at, milliseconds(2000));
}

TEST(CallTest, ContextDeadlineAndEarlierCancellationAreHonoured) {
  fakes::FakePeerServer peer;
  peer.Script().Silence("GetRecord");
  auto api = Client(ClientFor({peer.Address()}));

  // The configured default limit plays no part here: the caller's own deadline of 200 ms ends the
  // call.
  auto r = RunSync(api->GetRecord(Context().WithDeadline(Clock::now() + milliseconds(200)), "r"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Grpc(), GrpcCode::kDeadlineExceeded);

  // The signal fires before the call starts, so a client that only listened for later
  // cancellations would hang on the silent peer.
  auto cancel = std::make_shared<CancelSignal>();
  cancel->Cancel();
  const auto start = Clock::now();
  auto c = RunSync(api->GetRecord(Context().WithCancel(cancel), "r"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Grpc(), GrpcCode::kCancelled);
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

// The calls of one connection ending by their deadline, by their caller's cancellation or
// answered; then its io_context runs out of work soon after, long before the answered calls'
// own 5 s deadline.
TEST(CallTest, CallsOfOneConnectionEndByDeadlineCancellationOrAnswer) {
  fakes::FakePeerServer peer;
  peer.Script().Silence("HasAccessToRecord");  // under the adapter's limit
  peer.Script().Silence("GetRecord");          // no limit: ends when cancelled
  pb::GetRecordSpritesResponse sprites;
  sprites.set_spritess3path("sprites/s.jpg");
  peer.Script().Answer("GetRecordSprites", sprites);
  auto api = Client(ClientFor({peer.Address()}, milliseconds(200)));

  boost::asio::io_context ioc;
  auto cancel = std::make_shared<CancelSignal>();
  const Context far = Context().WithDeadline(Clock::now() + std::chrono::seconds(5));
  const Context plain;
  const Context cancellable = Context().WithCancel(cancel);
  constexpr int kEach = 6;
  std::vector<std::optional<Result<domain::RecordAccess>>> timed(kEach);
  std::vector<std::optional<Result<domain::Record>>> cancelled(kEach);
  std::vector<std::optional<Result<std::string>>> answered(kEach);
  for (int i = 0; i < kEach; ++i) {
    boost::asio::co_spawn(
        ioc, md::fakes::Into(api->HasAccessToRecord(plain, Uuid{}, RecordId()), &timed[i]),
        boost::asio::detached);
    boost::asio::co_spawn(ioc, md::fakes::Into(api->GetRecord(cancellable, "r"), &cancelled[i]),
                          boost::asio::detached);
    boost::asio::co_spawn(ioc,
                          md::fakes::Into(api->GetRecordSprites(far, RecordId(), {}), &answered[i]),
                          boost::asio::detached);
  }
  boost::asio::steady_timer raise(ioc, milliseconds(300));
  raise.async_wait([&](boost::system::error_code) { cancel->Cancel(); });
  const auto start = Clock::now();
  ioc.run();
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(timed[i] && !timed[i]->ok());
    EXPECT_EQ(timed[i]->error().Grpc(), GrpcCode::kDeadlineExceeded);
    ASSERT_TRUE(cancelled[i] && !cancelled[i]->ok());
    EXPECT_EQ(cancelled[i]->error().Grpc(), GrpcCode::kCancelled);
    ASSERT_TRUE(answered[i].has_value());
    ASSERT_TRUE(answered[i]->ok()) << answered[i]->error().Text();
    EXPECT_EQ(**answered[i], "sprites/s.jpg");
  }
}

TEST(CallTest, CompletionResumesOnTheCallersExecutor) {
  fakes::FakePeerServer peer;
  peer.Script().Answer("GetRecord", pb::GetRecordResponse{});
  auto api = Client(ClientFor({peer.Address()}));
  boost::asio::io_context ioc;
  std::thread::id resumed_on;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        // Repeats the call so that later completions are covered too; resumed_on keeps the thread
        // of the last one.
        for (int i = 0; i < 3; ++i) {
          auto r = co_await api->GetRecord(Context(), "r");
          EXPECT_TRUE(r.ok());
          resumed_on = std::this_thread::get_id();
        }
      },
      boost::asio::detached);
  std::thread runner([&] { ioc.run(); });
  // Must be read before join(), after which the thread object no longer has an id. The join also
  // makes it correct to read resumed_on from the test thread.
  const auto runner_id = runner.get_id();
  runner.join();
  EXPECT_EQ(resumed_on, runner_id);
}

TEST(CallTest, TwoHostsReceiveAlternateCalls) {
  fakes::FakePeerServer a, b;
  pb::GetRecordResponse from_a, from_b;
  from_a.set_record_id("a");
  from_b.set_record_id("b");
  a.Script().Answer("GetRecord", from_a);
  b.Script().Answer("GetRecord", from_b);
  auto api = Client(ClientFor({a.Address(), b.Address()}));
  std::string order;
  for (int i = 0; i < 6; ++i) {
    auto r = RunSync(api->GetRecord(Context(), "r"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    order += r->ID;
  }
  // Which host comes first is left open; only the strict alternation is required, so six calls
  // give three to each.
  EXPECT_TRUE(order == "ababab" || order == "bababa") << order;
  EXPECT_EQ(a.Script().Count("GetRecord"), 3);
  EXPECT_EQ(b.Script().Count("GetRecord"), 3);
}

TEST(CallTest, AHostInFailureIsPassedOverWhileAnotherWorks) {
  fakes::FakePeerServer a;
  a.Script().Answer("GetRecord", pb::GetRecordResponse{});
  // Port 1 on loopback refuses connections.
  auto api = Client(ClientFor({"127.0.0.1:1", a.Address()}));
  int failures = 0;
  // Adds 1 for a failed call and 0 for a good one.
  for (int i = 0; i < 6; ++i) failures += RunSync(api->GetRecord(Context(), "r")).ok() ? 0 : 1;
  // With at most one failure out of six, at least five calls must have reached the live host,
  // which the next check confirms.
  EXPECT_LE(failures, 1);  // only the first try of the dead host fails
  EXPECT_GE(a.Script().Count("GetRecord"), 5);
}

TEST(CallTest, NoHostsMeansEveryCallIsUnavailable) {
  auto api = Client(ClientFor({}));
  auto r = RunSync(api->GetRecord(Context(), "r"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Grpc(), GrpcCode::kUnavailable);
  // The token lookup runs on a fresh context, so it is checked separately: it too must fail and
  // not wait for a host.
  auto u = RunSync(api->GetUserIDByToken(Context(), "t"));
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Grpc(), GrpcCode::kUnavailable);
}

// Creating a client succeeds even when nothing listens at the address; the problem appears only as
// the result of a call.
TEST(CallTest, CreationDoesNotWaitForAnAbsentPeer) {
  const auto start = Clock::now();
  auto api = Client(ClientFor({"127.0.0.1:1"}));
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  auto r = RunSync(api->GetRecord(Context(), "r"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Grpc(), GrpcCode::kUnavailable);
}

TEST(CallTest, ManyConcurrentCallsOnOneExecutor) {
  fakes::FakePeerServer peer;
  pb::GetRecordResponse answer;
  answer.set_record_id("x");
  peer.Script().Answer("GetRecord", answer);
  auto api = Client(ClientFor({peer.Address()}));
  boost::asio::io_context ioc;
  // A plain int is enough, because a single thread runs the io_context and the coroutines never
  // run in parallel.
  int ok = 0;
  for (int i = 0; i < 64; ++i) {
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await api->GetRecord(Context(), "r");
          // The id is read only after ok() was true; a failed result adds 0.
          ok += r.ok() && r->ID == "x" ? 1 : 0;
        },
        boost::asio::detached);
  }
  ioc.run();
  EXPECT_EQ(ok, 64);
}

}  // namespace
}  // namespace md::peers

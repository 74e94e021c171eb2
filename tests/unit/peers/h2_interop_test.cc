// The HTTP/2 client against real grpc++ servers on loopback: large answers, deadlines, server-side
// cancellation and shutdown, restarts, limits, metadata, and peers that do not speak at all.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "fakes/fake_peer_server.h"
#include "peer_test_util.h"
#include "peers/api_video.h"
#include "peers/call.h"
#include "peers/connection.h"
#include "peers/media_gate.h"

namespace md::peers {
namespace {

namespace asio = boost::asio;
namespace pb = ::api_video;
using md::fakes::RunSync;
using md::testing::ClientFor;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A video API whose GetRecord runs `behaviour` on a thread of its own, so that it may take its
// time, finish, cancel or stay silent; the server can be stopped and started again on its port.
class ScriptedApi : public pb::Api::CallbackService {
 public:
  using Behaviour = std::function<void(grpc::CallbackServerContext*, const pb::GetRecordRequest*,
                                       pb::GetRecordResponse*, grpc::ServerUnaryReactor*)>;
  explicit ScriptedApi(Behaviour b) : behaviour_(std::move(b)) {}

  // Runs on a gRPC thread and returns at once; the call stays open until the behaviour finishes
  // the reactor.
  grpc::ServerUnaryReactor* GetRecord(grpc::CallbackServerContext* ctx,
                                      const pb::GetRecordRequest* req,
                                      pb::GetRecordResponse* resp) override {
    {
      // Calls can arrive on several gRPC threads while the test thread reads the list.
      std::lock_guard lock(mu_);
      deadlines_.push_back(ctx->deadline());
    }
    auto* reactor = ctx->DefaultReactor();
    // The thread is detached and works on pointers owned by the call. They are valid until the
    // reactor is finished, so a behaviour must do that exactly once and touch none of them
    // afterwards.
    std::thread([=, this] { behaviour_(ctx, req, resp, reactor); }).detach();
    return reactor;
  }
  std::chrono::system_clock::time_point LastDeadline() const {
    std::lock_guard lock(mu_);
    // Needs at least one earlier call, as back() on an empty list is undefined.
    return deadlines_.back();
  }

 private:
  Behaviour behaviour_;
  mutable std::mutex mu_;
  std::vector<std::chrono::system_clock::time_point> deadlines_;
};

// Owns one grpc++ server on loopback. The service is only referenced, so it must outlive this
// object; the tests declare it first.
class Server {
 public:
  // Port 0 lets the system choose a free port, which BuildAndStart stores in port_. A test that
  // restarts a server passes the old port to get the same address again.
  explicit Server(grpc::Service* service, int port = 0, int max_streams = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &port_);
    if (max_streams > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, max_streams);
    // -1 lifts the limit on the size of outgoing messages.
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    // BuildAndStart returns null when it cannot start, for example because the port is taken.
    if (!server_) throw std::runtime_error("server did not start");
  }
  // Does nothing after an explicit Stop, since server_ is already empty by then.
  ~Server() { Stop(milliseconds(0)); }
  // Calls still open when the grace period ends are cancelled. Wait then returns once the handlers
  // are done, so the server is destroyed only after that.
  void Stop(milliseconds grace) {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + grace);
    server_->Wait();
    server_.reset();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

std::shared_ptr<Connection> Conn(const ClientOptions& options) {
  auto c = New(options);
  EXPECT_TRUE(c.ok());
  return *c;
}

// Makes one call and blocks until it ends. Without a timeout or a deadline in the context, only
// the peer's reaction ends it.
Result<pb::GetRecordResponse> GetRecord(Connection& conn, Context ctx = Context(),
                                        Timeout timeout = std::nullopt) {
  pb::GetRecordRequest req;
  req.set_record_id("r");
  return RunSync(
      Unary<pb::GetRecordResponse>(std::move(ctx), timeout, conn, "/api_video.Api/GetRecord", req));
}

// Runs `n` GetRecord calls at once on one io_context, then `between` while they are in flight.
std::vector<Result<pb::GetRecordResponse>> Concurrent(Connection& conn, int n,
                                                      std::function<void()> between = {}) {
  asio::io_context ioc;
  std::vector<std::optional<Result<pb::GetRecordResponse>>> out(n);
  const Context ctx;  // lent to every call: outlives them
  for (int i = 0; i < n; ++i) {
    pb::GetRecordRequest req;
    req.set_record_id(std::to_string(i));
    asio::co_spawn(ioc,
                   fakes::Into(Unary<pb::GetRecordResponse>(ctx, std::nullopt, conn,
                                                            "/api_video.Api/GetRecord", req),
                               &out[i]),
                   asio::detached);
  }
  std::thread side;
  if (between) side = std::thread(between);
  ioc.run();
  if (side.joinable()) side.join();
  std::vector<Result<pb::GetRecordResponse>> results;
  for (auto& o : out) results.push_back(std::move(*o));
  return results;
}

void AnswerAfter(milliseconds delay, const pb::GetRecordRequest* req, pb::GetRecordResponse* resp,
                 grpc::ServerUnaryReactor* reactor) {
  std::this_thread::sleep_for(delay);
  resp->set_record_id(req->record_id());
  // Has to come last: after Finish the request and response may be gone.
  reactor->Finish(grpc::Status::OK);
}

TEST(H2InteropTest, HundredMebibyteAnswer) {
  fakes::FakePeerServer peer;
  ::media_gate::DownloadCloudFileResponse answer;
  std::string content(100u << 20, '\0');
  // Marks the start of each 4096-byte block with the block number cut to one char, so block 1 gets
  // 1 and block 256 gets 0 again. Lost or shifted blocks would then break the comparison.
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
  answer.set_file_content(content);
  answer.set_file_size(static_cast<std::int64_t>(content.size()));
  peer.Script().Answer("DownloadCloudFile", answer);
  auto gate = *MediaGateClient::NewClient(ClientFor({peer.Address()}), logging::Logger::Discard());
  auto file = RunSync(gate->DownloadCloudFile(Context(), "a/b", "s3"));
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ(file->FileSize, static_cast<std::int64_t>(content.size()));
  // A plain EXPECT_TRUE, because EXPECT_EQ would print both contents on a failure.
  EXPECT_TRUE(file->FileContent == content);
}

TEST(H2InteropTest, MessageSizeLimitsBothWays) {
  fakes::FakePeerServer peer;
  pb::GetRecordResponse big;
  big.set_s3_dir_path(std::string(4096, 'x'));
  peer.Script().Answer("GetRecord", big);
  auto options = ClientFor({peer.Address()});
  // The 4096-byte path in the answer exceeds this limit and the 2048-byte id below exceeds the
  // send limit, so either direction is tested alone.
  options.transport.max_receive_message_size = 1024;
  options.transport.max_send_message_size = 1024;
  auto conn = Conn(options);
  auto r = GetRecord(*conn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Grpc(), GrpcCode::kResourceExhausted);

  pb::GetRecordRequest req;
  req.set_record_id(std::string(2048, 'r'));
  auto sent = RunSync(Unary<pb::GetRecordResponse>(Context(), std::nullopt, *conn,
                                                   "/api_video.Api/GetRecord", req));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Grpc(), GrpcCode::kResourceExhausted);
  // Still 1, from the first call: the oversized request was stopped on the client side and never
  // reached the peer.
  EXPECT_EQ(peer.Script().Count("GetRecord"), 1);
  // The connection is still good for calls within the limits.
  peer.Script().Answer("GetRecord", pb::GetRecordResponse{});
  EXPECT_TRUE(GetRecord(*conn).ok());
}

TEST(H2InteropTest, ServerSeesTheDeadlineAndEndsTheCallWhenItPasses) {
  ScriptedApi api([](auto*, auto* req, auto* resp, auto* reactor) {
    // The server answers far later than the 400 ms the client allows, so the call can only end by
    // its deadline.
    AnswerAfter(milliseconds(1500), req, resp, reactor);
  });
  Server server(&api);
  auto conn = Conn(ClientFor({server.Address()}));
  // Taken from the system clock, as the server reports its deadline on that clock.
  const auto sent_at = std::chrono::system_clock::now();
  auto r = GetRecord(*conn, Context(), milliseconds(400));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Grpc(), GrpcCode::kDeadlineExceeded);
  // The client sends a remaining time and the server turns it into a deadline of its own. The
  // window of 300 to 500 ms around the requested 400 allows for transit and scheduling.
  const auto seen = api.LastDeadline() - sent_at;
  EXPECT_GT(seen, milliseconds(300));
  EXPECT_LT(seen, milliseconds(500));
}

TEST(H2InteropTest, StatusesFromTheServer) {
  fakes::FakePeerServer peer;
  auto conn = Conn(ClientFor({peer.Address()}));
  struct Case {
    grpc::Status status;
    GrpcCode code;
    std::string message;
  } cases[] = {
      // grpc-message travels percent-encoded.
      {grpc::Status(grpc::StatusCode::NOT_FOUND, "нет записи: 100%\tdone"), GrpcCode::kNotFound,
       "нет записи: 100%\tdone"},
      {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, ""), GrpcCode::kUnauthenticated, ""},
  };
  for (const auto& c : cases) {
    peer.Script().Fail("GetRecord", c.status);
    auto r = GetRecord(*conn);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Grpc(), c.code);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // An unknown method is answered by the server's own trailers-only Unimplemented.
  pb::GetRecordRequest req;
  // The path is passed as plain text, so a method that the service does not have can be called
  // without a stub.
  auto missing = RunSync(Unary<pb::GetRecordResponse>(Context(), std::nullopt, *conn,
                                                      "/api_video.Api/NoSuchMethod", req));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Grpc(), GrpcCode::kUnimplemented);
}

TEST(H2InteropTest, ServerThatCancelsTheCall) {
  ScriptedApi api([](grpc::CallbackServerContext* ctx, auto*, auto*, auto* reactor) {
    std::this_thread::sleep_for(milliseconds(50));
    ctx->TryCancel();
    // The reactor must be finished even after TryCancel, or the server would keep waiting for the
    // call when it stops.
    reactor->Finish(grpc::Status::CANCELLED);
  });
  Server server(&api);
  auto conn = Conn(ClientFor({server.Address()}));
  auto r = GetRecord(*conn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Grpc(), GrpcCode::kCancelled);
}

TEST(H2InteropTest, BinaryMetadataArrivesDecoded) {
  fakes::FakePeerServer peer;
  peer.Script().Answer("GetRecord", pb::GetRecordResponse{});
  auto conn = Conn(ClientFor({peer.Address()}));
  // Four raw bytes and six characters of text. The length is given because the leading zero byte
  // would otherwise end the string at once.
  const std::string bytes("\0\x01\xfe\xff trace", 10);
  auto r = GetRecord(
      *conn, Context().WithOutgoingMetadata({{"Trace-Bin", bytes}, {"x-request-id", "req-7"}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto md = peer.Script().LastMetadata();
  ASSERT_EQ(md.count("trace-bin"), 1u);
  // The peer sees the original bytes, so the encoding used for the transfer is invisible to both
  // sides; the key has become lower case.
  EXPECT_EQ(md.find("trace-bin")->second, bytes);
  EXPECT_EQ(md.find("x-request-id")->second, "req-7");
}

TEST(H2InteropTest, ServerLimitOnConcurrentStreams) {
  ScriptedApi api([](auto*, auto* req, auto* resp, auto* reactor) {
    AnswerAfter(milliseconds(100), req, resp, reactor);
  });
  // Allows two streams at a time against twelve calls of 100 ms. Calls over the limit must wait
  // for a free stream and then succeed, not fail.
  Server server(&api, 0, 2);
  auto conn = Conn(ClientFor({server.Address()}));
  auto results = Concurrent(*conn, 12);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error().Text();
    EXPECT_EQ(results[i]->record_id(), std::to_string(i));
  }
}

TEST(H2InteropTest, GracefulStopFinishesTheCallsInFlight) {
  ScriptedApi api([](auto*, auto* req, auto* resp, auto* reactor) {
    AnswerAfter(milliseconds(300), req, resp, reactor);
  });
  Server server(&api);
  auto conn = Conn(ClientFor({server.Address()}));
  ASSERT_TRUE(GetRecord(*conn).ok());  // the connection stands
  auto results = Concurrent(*conn, 8, [&] {
    // At 100 ms the calls have been sent and their answers, due after 300 ms, are still open. The
    // grace of 3000 ms leaves them enough time to finish.
    std::this_thread::sleep_for(milliseconds(100));
    server.Stop(milliseconds(3000));
  });
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error().Text();
    EXPECT_EQ(results[i]->record_id(), std::to_string(i));
  }
  // Nothing listens on the port any more, so a new call must fail as unavailable and not hang on
  // the old connection.
  auto after = GetRecord(*conn);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Grpc(), GrpcCode::kUnavailable);
}

TEST(H2InteropTest, CallsSucceedAgainAfterTheServerRestarts) {
  ScriptedApi api([](auto*, auto* req, auto* resp, auto* reactor) {
    AnswerAfter(milliseconds(0), req, resp, reactor);
  });
  auto options = ClientFor({});
  // A short first backoff lets the client try the host again well within the five seconds allowed
  // below.
  options.transport.backoff_initial = milliseconds(100);
  auto server = std::make_unique<Server>(&api);
  const int port = server->Port();
  // Filled in only now, because the port is not known before the server has started.
  options.hosts = {server->Address()};
  auto conn = Conn(options);
  // One io_context for the whole test, as an I/O thread of the service has.
  asio::io_context ioc;
  auto call = [&] {
    pb::GetRecordRequest req;
    return fakes::RunOn(ioc, Unary<pb::GetRecordResponse>(Context(), std::nullopt, *conn,
                                                          "/api_video.Api/GetRecord", req));
  };
  ASSERT_TRUE(call().ok());
  server->Stop(milliseconds(0));
  server.reset();
  // Uses the io_context that held the working connection, so the client has to notice that this
  // connection is dead.
  auto down = call();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Grpc(), GrpcCode::kUnavailable);

  // Must take the same port, because the client knows only the address it was created with.
  server = std::make_unique<Server>(&api, port);
  const auto until = Clock::now() + std::chrono::seconds(5);
  Result<pb::GetRecordResponse> r = Error("not tried");
  // Calls made before the client has reconnected may still fail, so the test polls every 50 ms and
  // asks only that one succeeds in time.
  while (Clock::now() < until) {
    r = call();
    if (r.ok()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(r.ok()) << r.error().Text();
}

// Accepts TCP connections on loopback and never sends a byte.
class MutePeer {
 public:
  // The first accept is started before the thread, so that run() finds work and does not return at
  // once.
  MutePeer() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~MutePeer() {
    // An accept is always pending, so run() would not return on its own and the join would hang
    // without this stop.
    ioc_.stop();
    thread_.join();
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      // Keeps the socket open. Letting it go would close the connection, and the client would see
      // a disconnect instead of silence.
      held_.push_back(std::move(s));
      Accept();
    });
  }
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::thread thread_;
};

TEST(H2InteropTest, MutePeerEndsByDeadlineAndKeepaliveMarksItFailed) {
  MutePeer mute;
  fakes::FakePeerServer good;
  good.Script().Answer("GetRecord", pb::GetRecordResponse{});
  auto options = ClientFor({mute.Address(), good.Address()});
  options.transport.keepalive_time = milliseconds(200);
  options.transport.keepalive_timeout = milliseconds(200);
  auto conn = Conn(options);

  asio::io_context ioc;
  std::optional<Result<pb::GetRecordResponse>> first;
  pb::GetRecordRequest req;
  const Context ctx;
  const auto start = Clock::now();
  asio::co_spawn(ioc,
                 fakes::Into(Unary<pb::GetRecordResponse>(ctx, milliseconds(300), *conn,
                                                          "/api_video.Api/GetRecord", req),
                             &first),
                 asio::detached);
  // Runs until the call ended and the keepalive gave up on the mute host.
  ioc.run();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->ok());
  EXPECT_EQ(first->error().Grpc(), GrpcCode::kDeadlineExceeded);
  EXPECT_LT(Clock::now() - start, milliseconds(3000));

  // The mute host is now passed over: every call reaches the good one.
  for (int i = 0; i < 4; ++i) {
    auto r = GetRecord(*conn);
    EXPECT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(good.Script().Count("GetRecord"), 4);
}

TEST(H2InteropTest, EachIoThreadKeepsItsOwnConnection) {
  fakes::FakePeerServer peer;
  pb::GetRecordResponse answer;
  answer.set_record_id("x");
  peer.Script().Answer("GetRecord", answer);
  auto conn = Conn(ClientFor({peer.Address()}));
  // Atomic because both threads count into it.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      // Each thread has an io_context of its own that no other thread runs, while conn is shared
      // by both. That makes the test cover the use of one Connection from two threads at once.
      asio::io_context ioc(1);
      for (int i = 0; i < 50; ++i) {
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
              pb::GetRecordRequest req;
              auto r = co_await Unary<pb::GetRecordResponse>(Context(), std::nullopt, *conn,
                                                             "/api_video.Api/GetRecord", req);
              if (r.ok() && r->record_id() == "x") ++ok;
            },
            asio::detached);
      }
      // Starts the 50 spawned calls and returns when they are done, so the references they hold to
      // locals of this thread stay valid.
      ioc.run();
    });
  }
  for (auto& t : threads) t.join();
  // Two threads with 50 calls each; a single lost or mixed-up answer would lower the sum.
  EXPECT_EQ(ok.load(), 100);
}

}  // namespace
}  // namespace md::peers

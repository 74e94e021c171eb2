#include "http/listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "test_cert.h"

namespace md::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A server on a loopback port, served by a pool of two threads (or `threads`) for the life of the
// fixture.
class Served {
 public:
  explicit Served(HandlerFunc h, ServerLimits limits = {}, std::optional<TlsPair> tls = {},
                  std::size_t threads = 2)
      : runtime_(threads), listener_(runtime_, std::move(h), Options(limits, std::move(tls))) {
    open_ = listener_.Open();
    if (open_.ok()) serving_ = std::async(std::launch::async, [this] { return listener_.Serve(); });
  }
  ~Served() {
    listener_.Close();
    if (serving_.valid()) serving_.wait();
    runtime_.Stop();
  }
  const Status& OpenStatus() const { return open_; }
  std::uint16_t Port() const { return listener_.Port(); }
  Listener& Get() { return listener_; }

 private:
  static ListenerOptions Options(ServerLimits limits, std::optional<TlsPair> tls) {
    ListenerOptions o;
    o.host = "127.0.0.1";
    o.limits = limits;
    o.tls = std::move(tls);
    return o;
  }
  Runtime runtime_;
  Listener listener_;
  Status open_;
  std::future<Status> serving_;
};

// A blocking client; reads give up after five seconds so a broken server fails the test.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw.data(), raw.size())); }
  bhttp::response<bhttp::string_body> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    if (head) p.skip(true);
    bhttp::read(socket_, buffer_, p);
    return p.release();
  }
  // Everything until the server closes.
  std::string ReadToEnd() {
    std::string out = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    char buf[4096];
    boost::system::error_code ec;
    while (true) {
      const auto n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    closed_by_peer_ = ec == asio::error::eof || ec == asio::error::connection_reset;
    return out;
  }
  bool ClosedByPeer() const { return closed_by_peer_; }
  tcp::socket& Socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool closed_by_peer_ = false;
};

// Waits until `done` holds, for at most five seconds.
template <class Done>
bool Eventually(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

HandlerFunc Echo() {
  return [](Exchange& ex) -> Task<Status> {
    std::string body = ex.Req().method + " " + ex.Req().target + " " + ex.Req().body;
    co_return co_await ex.Blob(200, "text/plain", body);
  };
}

TEST(Listener, KeepsTheConnectionAliveBetweenRequests) {
  Served s(Echo());
  ASSERT_TRUE(s.OpenStatus().ok());
  Client c(s.Port());
  // Two pipelined requests, then one more after the answers.
  c.Send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "3\r\n\r\nxyz");
  auto r1 = c.Read();
  auto r2 = c.Read();
  EXPECT_EQ(r1.body(), "GET /a ");
  EXPECT_EQ(r1[bhttp::field::content_length], "7");
  EXPECT_FALSE(r1[bhttp::field::date].empty());
  EXPECT_EQ(r2.body(), "POST /b xyz");
  c.Send("HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r3 = c.Read(true);
  EXPECT_EQ(r3.result_int(), 200);
  EXPECT_EQ(r3[bhttp::field::content_length], "8");  // the length a GET would have
  c.Send("GET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r4 = c.Read();
  EXPECT_EQ(r4.body(), "GET /d ");
  c.ReadToEnd();
  EXPECT_TRUE(c.ClosedByPeer());
}

// A kept-alive connection outlives its listener: closed and gone, the listener leaves the waiting
// connection its handler and peer, and the next request is served as the first one was.
// The handler sees the head as it was sent: every field in order (repeated names too, an empty
// value, a long one), a chunked body with the trailer's field after the head's, and a pipelined
// request behind it with only its own fields, whose bytes shared the first one's read.
TEST(Listener, TheRequestHeadReachesTheHandlerAsSent) {
  Served s([](Exchange& ex) -> Task<Status> {
    std::string text = ex.Req().method + " " + ex.Req().target + "\n";
    for (const auto& [name, value] : ex.Req().headers.All()) {
      text += std::string(name) + "=" + std::string(value) + "\n";
    }
    text += "body=" + ex.Req().body;
    co_return co_await ex.Blob(200, "text/plain", text);
  });
  ASSERT_TRUE(s.OpenStatus().ok());
  Client c(s.Port());
  const std::string long_value(3000, 'v');
  c.Send(
      "POST /a?x=1 HTTP/1.1\r\nHost: x\r\nX-Twice: one\r\nx-twice: two\r\nX-Empty:\r\n"
      "X-Long: " +
      long_value +
      "\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: y\r\n\r\n");
  auto first = c.Read();
  EXPECT_EQ(first.body(), "POST /a?x=1\nHost=x\nX-Twice=one\nx-twice=two\nX-Empty=\nX-Long=" +
                              long_value + "\nTransfer-Encoding=chunked\nX-Trailer=t\nbody=abcde");
  auto second = c.Read();
  EXPECT_EQ(second.body(), "GET /b\nHost=y\nbody=");
}

TEST(Listener, KeptAliveConnectionOutlivesItsListener) {
  Runtime runtime(1);
  ListenerOptions o;
  o.host = "127.0.0.1";
  auto listener = std::make_unique<Listener>(
      runtime,
      [](Exchange& ex) -> Task<Status> {
        co_return co_await ex.Blob(200, "text/plain", ex.Req().target + " " + ex.Req().remote_addr);
      },
      o);
  ASSERT_TRUE(listener->Open().ok());
  auto serving = std::async(std::launch::async, [&] { return listener->Serve(); });
  Client c(listener->Port());
  const std::string peer = "127.0.0.1:" + std::to_string(c.Socket().local_endpoint().port());
  c.Send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/before " + peer);

  listener->Close();
  serving.wait();
  listener.reset();
  c.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/after " + peer);
  runtime.Stop();
}

TEST(Listener, StreamsChunkedWithoutContentLength) {
  Served s([](Exchange& ex) -> Task<Status> {
    co_await ex.Res().WriteHeader(206);
    for (const char* piece : {"one,", "two,", "three"}) {
      if (auto st = co_await ex.Res().Write(piece); !st.ok()) co_return st;
    }
    co_return Ok();
  });
  Client c(s.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 206);
  EXPECT_TRUE(r.chunked());
  EXPECT_EQ(r.body(), "one,two,three");
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // still alive after the last chunk
  EXPECT_EQ(c.Read().body(), "one,two,three");
}

TEST(Listener, MalformedOrOversizedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  Served s(Echo());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    Client client(s.Port());
    client.Send(c.request);
    const std::string answer = client.ReadToEnd();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // The server is still serving.
  Client ok(s.Port());
  ok.Send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.Read().body(), "GET /fine ");
}

// A request whose body's extent two parsers could read differently is refused and its connection
// closed, so that nothing after it runs as a request of its own.
TEST(Listener, AmbiguousFramingIsRefusedAndClosed) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::string> heads = {
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
      "chunked\r\n\r\n0\r\n\r\n",
      "POST /a HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  Served s(Echo());
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    Client client(s.Port());
    client.Send(head + smuggled);
    const std::string answer = client.ReadToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << answer;
    EXPECT_EQ(answer.find("/smuggled"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // Plain chunked framing, in any letter case, is read as before.
  for (const std::string coding : {"chunked", "Chunked", " chunked "}) {
    Client client(s.Port());
    client.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:" + coding +
                "\r\n\r\n3\r\nxyz\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(client.Read().body(), "POST /c xyz") << coding;
    EXPECT_EQ(client.Read().body(), "GET /smuggled ") << coding;
  }
}

TEST(Listener, ClientGoneMidResponseCancelsTheRequest) {
  std::promise<std::pair<bool, bool>> seen;  // (a write failed, the signal was raised)
  Served s([&](Exchange& ex) -> Task<Status> {
    const std::string piece(256 * 1024, 'x');
    co_await ex.Res().WriteHeader(200);
    bool failed = false;
    for (int i = 0; i < 4096 && !failed; ++i) failed = !(co_await ex.Res().Write(piece)).ok();
    auto signal = ex.Ctx().Cancellation();
    seen.set_value({failed, signal && signal->Cancelled()});
    co_return Ok();
  });
  {
    Client c(s.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[1024];
    c.Socket().read_some(asio::buffer(buf));
    linger l{1, 0};  // reset on close, as a client killed mid-transfer does
    setsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::pair<bool, bool>{true, true}));
}

// A handler that waits (as on a slow peer) sees its context cancelled when the client goes away
// before any answer, and not while the client waits.
TEST(Listener, ClientGoneWhileTheHandlerWaitsCancelsTheRequest) {
  for (const bool leave : {true, false}) {
    std::promise<bool> cancelled;
    Served s([&](Exchange& ex) -> Task<Status> {
      auto signal = ex.Ctx().Cancellation();
      for (int i = 0; i < 50 && !signal->Cancelled(); ++i) co_await Sleep(10ms);
      cancelled.set_value(signal->Cancelled());
      co_return co_await ex.Blob(200, "text/plain", "late");
    });
    Client c(s.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    if (leave) c.Socket().close();
    auto f = cancelled.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "leave=" << leave;
    EXPECT_EQ(f.get(), leave) << "leave=" << leave;
    if (!leave) {
      EXPECT_EQ(c.Read().body(), "late");
    }
  }
}

TEST(Listener, PacedTransferOutlivesTheTimeouts) {
  ServerLimits limits;
  limits.idle_timeout = 150ms;
  limits.write_timeout = 150ms;
  Served s(
      [](Exchange& ex) -> Task<Status> {
        for (int i = 0; i < 6; ++i) {
          co_await Sleep(60ms);
          if (auto st = co_await ex.Res().Write("tick;"); !st.ok()) co_return st;
        }
        co_return Ok();
      },
      limits);
  Client c(s.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "tick;tick;tick;tick;tick;tick;");
  // An idle keep-alive connection is closed after the idle time.
  const auto start = std::chrono::steady_clock::now();
  c.ReadToEnd();
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Between requests a connection first waits in its coroutine, then parked: its next request is
// served whether it comes at once or after a pause, and its writes keep their own time limit
// either way (a client that stops reading fails the handler's write, not the server).
TEST(Listener, KeptAliveConnectionIsServedAfterAnyPause) {
  std::promise<std::string> stalled;
  ServerLimits limits;
  limits.write_timeout = 200ms;
  Served s(
      [&](Exchange& ex) -> Task<Status> {
        if (ex.Req().target != "/big") co_return co_await ex.Blob(200, "text/plain", "small");
        const std::string piece(1024 * 1024, 'x');
        Status st = Ok();
        for (int i = 0; i < 64 && st.ok(); ++i) st = co_await ex.Res().Write(piece);
        stalled.set_value(st.ok() ? "ok" : st.error().Text());
        co_return st;
      },
      limits, {}, 1);
  Client c(s.Port());
  for (const auto pause : {0ms, 20ms, 300ms, 0ms, 250ms}) {
    std::this_thread::sleep_for(pause);
    c.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "small") << "after " << pause.count() << " ms";
  }
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  auto f = stalled.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "http: write: The socket was closed due to a timeout");
}

// A request's cancellation is its own: one still held after its request (as by work the handler
// left running) is never handed to the next request of the connection.
TEST(Listener, HeldCancellationIsNotSharedWithTheNextRequest) {
  std::vector<std::shared_ptr<CancelSignal>> held;
  Served s(
      [&](Exchange& ex) -> Task<Status> {
        auto signal = ex.Ctx().Cancellation();
        const bool fresh = std::find(held.begin(), held.end(), signal) == held.end();
        if (ex.Req().target == "/keep") held.push_back(signal);
        co_return co_await ex.Blob(200, "text/plain", fresh ? "fresh" : "shared");
      },
      {}, {}, 1);
  Client c(s.Port());
  for (const char* target : {"/keep", "/other", "/keep", "/other"}) {
    c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "fresh") << target;
  }
}

// An answer the socket takes only in part at once arrives whole and in order, its head and body
// picked up where the first send left them, and the connection serves on.
TEST(Listener, AnAnswerTakenInPartsArrivesWhole) {
  std::string body(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  ServerLimits limits;
  limits.write_slice = 16 * 1024 * 1024;  // one piece, tried at once before any wait
  Served s(
      [&](Exchange& ex) -> Task<Status> {
        if (ex.Req().target == "/small") co_return co_await ex.Blob(200, "text/plain", "small");
        co_return co_await ex.Blob(200, "application/octet-stream", body);
      },
      limits, {}, 1);
  Client c(s.Port());
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the socket fills before the client reads
  const auto big = c.Read();
  EXPECT_EQ(big[bhttp::field::content_length], std::to_string(body.size()));
  EXPECT_TRUE(big.body() == body);
  c.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "small");
}

// A slow header is cut at the header limit (408 when its request line came, silence otherwise),
// however steadily its bytes trickle in; between requests the longer idle limit applies.
TEST(Listener, HeaderDeadlineIsApartFromTheIdleTimeout) {
  ServerLimits limits;
  limits.header_timeout = 300ms;
  limits.idle_timeout = 5s;
  Served s(Echo(), limits);

  Client trickle(s.Port());
  const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  trickle.Send(head);
  boost::system::error_code ec;
  for (int i = 0; i < 20 && !ec; ++i) {
    std::this_thread::sleep_for(50ms);
    asio::write(trickle.Socket(), asio::buffer("a", 1), ec);
  }
  const std::string answer = trickle.ReadToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout")) << answer;
  EXPECT_TRUE(trickle.ClosedByPeer());

  Client partial_line(s.Port());
  partial_line.Send("GET /never-ending-line");
  EXPECT_EQ(partial_line.ReadToEnd(), "");
  EXPECT_TRUE(partial_line.ClosedByPeer());

  Client keep(s.Port());
  keep.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(keep.Read().body(), "GET /one ");
  std::this_thread::sleep_for(600ms);  // idle for twice the header limit
  keep.Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(keep.Read().body(), "GET /two ");
}

// At the connection limit the listener stops accepting: a newcomer waits in the backlog while the
// open connections are served, and is served as soon as one of them closes.
TEST(Listener, WaitsAtTheConnectionLimit) {
  ServerLimits limits;
  limits.max_connections = 2;
  Served s(Echo(), limits);
  Client first(s.Port());
  first.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(first.Read().body(), "GET /1 ");
  auto second = std::make_unique<Client>(s.Port());
  second->Send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(second->Read().body(), "GET /2 ");

  Client waiting(s.Port());  // the kernel completes the handshake; the server has not accepted
  waiting.Send("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
  pollfd unanswered{waiting.Socket().native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&unanswered, 1, 300), 0);

  first.Send("GET /1b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(first.Read().body(), "GET /1b ");
  second.reset();
  EXPECT_EQ(waiting.Read().body(), "GET /3 ");
}

// Every thread accepts on a socket of its own and serves what it accepted; the limit still holds
// for the process: loops of four threads accepting at once never open more than it.
TEST(Listener, EveryThreadAcceptsAndTheLimitHoldsForTheProcess) {
  std::mutex mu;
  std::set<std::thread::id> serving_threads;
  HandlerFunc noting = [&](Exchange& ex) -> Task<Status> {
    {
      std::lock_guard lock(mu);
      serving_threads.insert(std::this_thread::get_id());
    }
    co_return co_await ex.Blob(200, "text/plain", "ok");
  };
  {
    Served s(noting, {}, {}, 4);
    // New connections come from new ports: the kernel spreads them over the four sockets.
    for (int i = 0; i < 64; ++i) {
      Client c(s.Port());
      c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(c.Read().body(), "ok");
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(serving_threads.size(), 4u);
  }

  ServerLimits limits;
  limits.max_connections = 3;
  Served s(Echo(), limits, {}, 4);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<Client>(s.Port()));
    clients.back()->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.Get().OpenConnections(), 3u);
  // Answered: exactly as many as the limit; each one that closes lets one more in.
  std::size_t served = 0;
  while (!clients.empty()) {
    std::vector<pollfd> polls;
    for (auto& c : clients) polls.push_back({c->Socket().native_handle(), POLLIN, 0});
    ASSERT_GT(::poll(polls.data(), polls.size(), 5000), 0) << served << " served";
    std::size_t readable = 0;
    for (std::size_t i = polls.size(); i-- > 0;) {
      if (!(polls[i].revents & POLLIN)) continue;
      ++readable;
      EXPECT_TRUE(clients[i]->Read().body().starts_with("GET /"));
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      ++served;
    }
    EXPECT_LE(readable, 3u);
    EXPECT_LE(s.Get().OpenConnections(), 3u);
  }
  EXPECT_EQ(served, 10u);
  EXPECT_TRUE(Eventually([&] { return s.Get().OpenConnections() == 0; }));
}

TEST(Listener, ServesTlsFromPemText) {
  Served s(Echo(), {}, TlsPair{testing::kTestCertPem, testing::kTestKeyPem});
  ASSERT_TRUE(s.OpenStatus().ok()) << s.OpenStatus().error().Text();
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.Port()});
  stream.handshake(asio::ssl::stream_base::client);
  for (int i = 0; i < 2; ++i) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/tls", 11);
    req.set(bhttp::field::host, "localhost");
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    EXPECT_EQ(res.body(), "GET /tls ");
  }
}

// The TLS path has no parking lot: its connections wait for their next request in a coroutine.
TEST(Listener, DrainClosesWaitingTlsConnectionsAndLetsAnswersFinish) {
  Served s(
      [](Exchange& ex) -> Task<Status> {
        if (ex.Req().target == "/slow") co_await Sleep(500ms);
        co_return co_await ex.Blob(200, "text/plain", ex.Req().target);
      },
      {}, TlsPair{testing::kTestCertPem, testing::kTestKeyPem});
  ASSERT_TRUE(s.OpenStatus().ok()) << s.OpenStatus().error().Text();
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  auto connect = [&] {
    auto stream = std::make_unique<beast::ssl_stream<tcp::socket>>(io, ctx);
    stream->next_layer().connect({asio::ip::make_address("127.0.0.1"), s.Port()});
    stream->handshake(asio::ssl::stream_base::client);
    return stream;
  };
  auto get = [](beast::ssl_stream<tcp::socket>& stream, const char* target) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "localhost");
    bhttp::write(stream, req);
  };
  beast::flat_buffer idle_buf, busy_buf;
  auto idle = connect();
  get(*idle, "/first");
  bhttp::response<bhttp::string_body> first;
  bhttp::read(*idle, idle_buf, first);
  ASSERT_FALSE(first.need_eof());
  auto busy = connect();
  get(*busy, "/slow");
  ASSERT_TRUE(Eventually([&] { return s.Get().InFlight() == 1; }));

  s.Get().Drain();
  // The waiting connection is closed without an answer...
  bhttp::response<bhttp::string_body> none;
  boost::system::error_code ec;
  bhttp::read(*idle, idle_buf, none, ec);
  EXPECT_TRUE(ec) << "a waiting TLS connection got an answer";
  // ...the busy one gets its answer, announced as the last, and is closed after it.
  bhttp::response<bhttp::string_body> slow;
  bhttp::read(*busy, busy_buf, slow);
  EXPECT_EQ(slow.body(), "/slow");
  EXPECT_TRUE(slow.need_eof());
  EXPECT_TRUE(Eventually([&] { return s.Get().OpenConnections() == 0; }));
  EXPECT_EQ(s.Get().InFlight(), 0u);
  // New connections are refused.
  tcp::socket late(io);
  late.connect({asio::ip::make_address("127.0.0.1"), s.Port()}, ec);
  EXPECT_TRUE(ec);
}

TEST(Listener, InvalidTlsMaterialOrBusyPortFailsTheStart) {
  Runtime rt(1);
  ListenerOptions bad;
  bad.host = "127.0.0.1";
  bad.tls = TlsPair{"not a certificate", testing::kTestKeyPem};
  Listener l1(rt, Echo(), bad);
  EXPECT_FALSE(l1.Open().ok());

  ListenerOptions first;
  first.host = "127.0.0.1";
  Listener l2(rt, Echo(), first);
  ASSERT_TRUE(l2.Open().ok());
  ListenerOptions same = first;
  same.port = l2.Port();
  Listener l3(rt, Echo(), same);
  auto st = l3.Open();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("bind"), std::string::npos) << st.error().Text();
}

// Every connection may hold its socket, a store connection and a pipe: the cap leaves that much
// for each, and the process's own descriptors besides.
TEST(Listener, DefaultCapLeavesEachConnectionItsDescriptors) {
  struct Case {
    std::size_t limit;
    std::size_t threads;
    std::size_t cap;
  };
  for (const Case c : {Case{256, 1, 42}, Case{256, 15, 35}, Case{256, 64, 32}, Case{1024, 15, 200},
                       Case{65536, 15, 15072}, Case{std::size_t{1} << 20, 64, 260832},
                       Case{64, 1, 8}, Case{4, 1, 1}}) {
    EXPECT_EQ(DefaultMaxConnections(c.limit, c.threads), c.cap) << c.limit << " " << c.threads;
  }
}

}  // namespace
}  // namespace md::http

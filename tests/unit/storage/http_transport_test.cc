// The transport against a scripted loopback server: a kept-alive connection the server closed,
// answers cut off or stalled midway, and S3 error answers.

#include "storage/http_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/run.h"
#include "storage/s3_api.h"
#include "util/splice.h"

namespace md::storage {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using md::fakes::RunOn;
using namespace std::chrono_literals;

// Errors arrive as the first element of a tuple instead of being thrown, so a script can treat a
// closed socket as an ordinary end.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Serves each accepted connection with `script(socket, index)`.
class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&, int)>;

  // Port 0 lets the system pick a free port, which Host() then reports. The accept loop is only
  // queued here and moves on while a test runs the io_context. Its coroutines use this object, so
  // the server must exist whenever the context runs.
  ScriptedServer(asio::io_context& ioc, Script script)
      : acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    asio::co_spawn(ioc, Accept(), asio::detached);
  }

  std::string Host() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int Accepted() const { return accepted_; }
  void Close() { acceptor_.close(); }

  // Reads one request head (and no body: the scripts only see GET and HEAD).
  static asio::awaitable<bool> ReadRequest(tcp::socket& sock, std::string& buf) {
    // The read may take in more than the head. Only the n bytes up to and including the blank line
    // are dropped, so the rest stays in buf for the next call; use one buf for the whole
    // connection. False means the connection ended or failed before a full head came.
    auto [ec, n] =
        co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", kUse);
    if (ec) co_return false;
    buf.erase(0, n);
    co_return true;
  }
  // Taking the text by value keeps the bytes alive in the coroutine until the write is done. A
  // write error is not reported, so a client that has gone away does not fail the script.
  static asio::awaitable<void> Write(tcp::socket& sock, std::string text) {
    co_await asio::async_write(sock, asio::buffer(text), kUse);
  }
  static asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kUse);
  }

 private:
  // The socket lives in this coroutine while the script borrows it. Returning from the script is
  // what closes the connection, so a bare co_return there means "hang up". The error_code
  // overloads keep a socket the client has already closed from throwing.
  asio::awaitable<void> Serve(tcp::socket sock, int index) {
    co_await script_(sock, index);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kUse);
      // Close() makes the pending accept fail, which ends the loop.
      if (ec) co_return;
      // The old value of the counter is passed on: the first connection gets index 0, and
      // Accepted() is 1 from then on. Each connection runs in its own coroutine, so a script that
      // sleeps does not hold up the next accept.
      asio::co_spawn(acceptor_.get_executor(), Serve(std::move(sock), accepted_++), asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  Script script_;
  int accepted_ = 0;
};

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The status holds both code and reason: Reply("200 OK", "ok") gives exactly the bytes of kOk.
std::string Reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A result's error text, "" when it succeeded.
template <class T>
std::string ErrorText(const Result<T>& result) {
  return result.ok() ? std::string() : result.error().Text();
}

// A whole read cut off after the answer's head arrived.
template <class T>
bool CutAfterHead(const Result<T>& result) {
  return ErrorText(result).find("unexpected EOF: ") != std::string::npos;
}

HttpRequest Get(std::string target) {
  return HttpRequest{"GET", std::move(target), {}, {}};
}

TEST(HttpTransport, ClosedKeptAliveConnectionIsReplacedOnce) {
  asio::io_context ioc;
  // Connection 0 answers once, then takes the next request and closes without a byte, as a
  // server does whose keep-alive timer fired just as the request arrived.
  ScriptedServer server(ioc, [](tcp::socket& s, int index) -> asio::awaitable<void> {
    std::string buf;
    if (!co_await ScriptedServer::ReadRequest(s, buf)) co_return;
    if (index == 0) {
      co_await ScriptedServer::Write(s, kOk);
      co_await ScriptedServer::ReadRequest(s, buf);
      co_return;
    }
    co_await ScriptedServer::Write(s, kOk);
  });
  HttpTransport transport(TransportOptions{server.Host()});

  auto first = RunOn(ioc, transport.Exchange(Get("/a"), std::nullopt));
  ASSERT_TRUE(first.ok()) << ErrorText(first);
  auto second = RunOn(ioc, transport.Exchange(Get("/b"), std::nullopt));
  ASSERT_TRUE(second.ok()) << ErrorText(second);
  EXPECT_EQ(second->response.body, "ok");
  EXPECT_EQ(transport.OpenedCount(), 2u);
  transport.CloseIdle();
}

// The request as the server reads it: the default Host and User-Agent (a header of the request
// replaces its default), the headers in the order given, a length for a body, and each header on
// a line of its own even when a value carries a line break.
TEST(HttpTransport, RequestHeadsAreWrittenOneHeaderALine) {
  asio::io_context ioc;
  std::vector<std::string> seen;
  ScriptedServer server(ioc, [&](tcp::socket& s, int) -> asio::awaitable<void> {
    for (;;) {
      std::string buf;
      auto [ec, n] =
          co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kUse);
      if (ec) co_return;
      std::string head = buf.substr(0, n);
      buf.erase(0, n);
      if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
        const std::size_t len = std::stoul(head.substr(at + 16));
        if (buf.size() < len) {
          auto [bec, bn] = co_await asio::async_read(
              s, asio::dynamic_buffer(buf), asio::transfer_exactly(len - buf.size()), kUse);
          if (bec) co_return;
        }
        head += buf.substr(0, len);
      }
      seen.push_back(std::move(head));
      co_await ScriptedServer::Write(s, kOk);
    }
  });
  HttpTransport transport(TransportOptions{server.Host()});

  HttpRequest get = Get("/media/a%20b?x=1");
  get.headers = {{"Range", "bytes=0-1"}, {"X-Note", "one\r\nInjected: yes"}};
  ASSERT_TRUE(RunOn(ioc, transport.Exchange(get, std::nullopt)).ok());
  HttpRequest put{"PUT", "/media/k", {{"Host", "store.example"}, {"Content-Length", "99"}}, "body"};
  ASSERT_TRUE(RunOn(ioc, transport.Exchange(put, std::nullopt)).ok());
  HttpRequest empty_put{"PUT", "/media/e", {}, ""};
  ASSERT_TRUE(RunOn(ioc, transport.Exchange(empty_put, std::nullopt)).ok());
  // A request prepared once for many sends goes out exactly as it would unprepared.
  HttpRequest prepared = get;
  transport.Prepare(prepared);
  ASSERT_TRUE(RunOn(ioc, transport.Exchange(prepared, std::nullopt)).ok());
  ASSERT_TRUE(RunOn(ioc, transport.Exchange(prepared, std::nullopt)).ok());
  // So does a prepared request extended with more headers, as the whole request would.
  HttpRequest base = Get("/media/a%20b?x=1");
  base.headers = {{"Range", "bytes=0-1"}};
  transport.Prepare(base);
  const HttpRequest extended = transport.Extend(base, {{"X-Note", "one\r\nInjected: yes"}});
  ASSERT_TRUE(RunOn(ioc, transport.Exchange(extended, std::nullopt)).ok());

  const std::string host = server.Host();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[3], seen[0]);
  EXPECT_EQ(seen[4], seen[0]);
  EXPECT_EQ(seen[5], seen[0]);
  EXPECT_EQ(seen[0], "GET /media/a%20b?x=1 HTTP/1.1\r\nHost: " + host +
                         "\r\nUser-Agent: media-delivery\r\nRange: bytes=0-1\r\n"
                         "X-Note: oneInjected: yes\r\n\r\n");
  EXPECT_EQ(seen[1],
            "PUT /media/k HTTP/1.1\r\nUser-Agent: media-delivery\r\nHost: store.example\r\n"
            "Content-Length: 4\r\n\r\nbody");
  EXPECT_EQ(seen[2], "PUT /media/e HTTP/1.1\r\nHost: " + host +
                         "\r\nUser-Agent: media-delivery\r\nContent-Length: 0\r\n\r\n");
  transport.CloseIdle();
}

TEST(HttpTransport, NoSecondRetryAndNoRetryOfFreshConnections) {
  asio::io_context ioc;
  // Only the very first request is answered; every later one is read and dropped.
  ScriptedServer server(ioc, [](tcp::socket& s, int index) -> asio::awaitable<void> {
    std::string buf;
    if (!co_await ScriptedServer::ReadRequest(s, buf)) co_return;
    if (index == 0) {
      co_await ScriptedServer::Write(s, kOk);
      co_await ScriptedServer::ReadRequest(s, buf);
    }
  });
  HttpTransport transport(TransportOptions{server.Host()});
  ASSERT_TRUE(RunOn(ioc, transport.Exchange(Get("/a"), std::nullopt)).ok());

  auto second = RunOn(ioc, transport.Exchange(Get("/b?X-Amz-Signature=secret"), std::nullopt));
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(transport.OpenedCount(), 2u);  // the pooled one, then one fresh: no loop
  EXPECT_NE(ErrorText(second).find("GET \"http://" + server.Host() + "/b\""), std::string::npos)
      << ErrorText(second);
  EXPECT_EQ(ErrorText(second).find("secret"), std::string::npos) << "the query is never shown";

  auto third = RunOn(ioc, transport.Exchange(Get("/c"), std::nullopt));
  EXPECT_FALSE(third.ok());
  EXPECT_EQ(transport.OpenedCount(), 3u);  // a fresh connection that fails is not retried
}

TEST(HttpTransport, CutOffAndStalledAnswersFailWithoutHanging) {
  struct Case {
    const char* name;
    std::string answer;
    bool stall;  // keep the connection open after the answer instead of closing it
    const char* error;
    bool partial;
  };
  const Case cases[] = {
      {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false,
       "unexpected EOF", true},
      {"body stalled", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true,
       "i/o timeout", true},
      {"head stalled", "HTTP/1.1 200 OK\r\nContent-Le", true, "i/o timeout", false},
      {"nothing at all", "", true, "i/o timeout", false},
      {"head cut off", "HTTP/1.1 200 OK\r\nContent-Le", false, "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    ScriptedServer server(ioc, [&c](tcp::socket& s, int) -> asio::awaitable<void> {
      std::string buf;
      if (!co_await ScriptedServer::ReadRequest(s, buf)) co_return;
      if (!c.answer.empty()) co_await ScriptedServer::Write(s, c.answer);
      if (c.stall) co_await ScriptedServer::Sleep(3s);
    });
    TransportOptions opts{server.Host()};
    opts.io_timeout = 200ms;
    HttpTransport transport(opts);
    const auto start = std::chrono::steady_clock::now();
    auto out = RunOn(ioc, transport.Exchange(Get("/x"), std::nullopt));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(CutAfterHead(out), c.partial);
    EXPECT_NE(ErrorText(out).find(c.error), std::string::npos) << ErrorText(out);
    EXPECT_EQ(transport.IdleCount(), 0u);
    if (c.partial) continue;
    // A streamed read fails the same way while it waits for the head.
    auto opened = RunOn(ioc, transport.Open(Get("/x"), 1024, std::nullopt));
    EXPECT_NE(ErrorText(opened).find(c.error), std::string::npos) << ErrorText(opened);
    EXPECT_EQ(transport.IdleCount(), 0u);
  }
}

// The stall limits of one context's exchanges share one timer, which does not keep the context
// running: a context whose exchanges have ended stops though that timer is set for long after,
// and on the same context a shorter limit than the one the timer was set for still strikes on
// time, and a longer one at its own time.
TEST(HttpTransport, StallLimitsOfOneContextShareATimerAndStrikeEachOnTime) {
  // The store runs on a thread of its own, so that the client's context has only its own work.
  asio::io_context store_ioc;
  ScriptedServer server(store_ioc, [](tcp::socket& s, int) -> asio::awaitable<void> {
    std::string buf;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kUse);
      if (ec) co_return;
      const bool stall = buf.substr(0, n).find("/stall") != std::string::npos;
      buf.erase(0, n);
      if (stall) {
        co_await ScriptedServer::Sleep(3s);
        co_return;
      }
      co_await ScriptedServer::Write(s, kOk);
    }
  });
  const std::string host = server.Host();
  auto work = asio::make_work_guard(store_ioc);
  std::thread store([&] { store_ioc.run(); });

  asio::io_context ioc;
  const auto transport = [&](std::chrono::milliseconds io_timeout) {
    TransportOptions opts{host};
    opts.io_timeout = io_timeout;
    return std::make_unique<HttpTransport>(opts);
  };
  auto patient = transport(30s);
  auto slow = transport(1200ms);
  auto fast = transport(200ms);
  struct Outcome {
    std::string error;
    std::chrono::steady_clock::duration took{};
  };
  const auto start = std::chrono::steady_clock::now();
  const auto exchange = [&](HttpTransport& t, const char* target,
                            Outcome& out) -> asio::awaitable<void> {
    auto answer = co_await t.Exchange(Get(target), std::nullopt);
    out = {ErrorText(answer), std::chrono::steady_clock::now() - start};
    t.CloseIdle();
  };

  Outcome answered;
  asio::co_spawn(ioc, exchange(*patient, "/ok", answered), asio::detached);
  ioc.run();
  EXPECT_EQ(answered.error, "");
  EXPECT_LT(answered.took, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the timer set for 30 s held run()";

  Outcome late;
  Outcome early;
  ioc.restart();
  const auto again = std::chrono::steady_clock::now();
  asio::co_spawn(ioc, exchange(*slow, "/stall", late), asio::detached);
  asio::co_spawn(ioc, exchange(*fast, "/stall", early), asio::detached);
  ioc.run();
  EXPECT_NE(early.error.find("i/o timeout"), std::string::npos) << early.error;
  EXPECT_NE(late.error.find("i/o timeout"), std::string::npos) << late.error;
  EXPECT_LT(early.took - (again - start), 1000ms);
  EXPECT_GE(late.took - (again - start), 1100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 2500ms);

  work.reset();
  store_ioc.stop();
  store.join();
}

TEST(HttpTransport, RefusedConnectionAndPassedDeadline) {
  asio::io_context ioc;
  std::string host;
  {
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    host = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }  // closed: nothing listens there now
  HttpTransport transport(TransportOptions{host});
  auto refused = RunOn(ioc, transport.Exchange(Get("/x"), std::nullopt));
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(ErrorText(refused).find("connect"), std::string::npos) << ErrorText(refused);

  auto late = RunOn(ioc, transport.Exchange(Get("/x"), std::chrono::steady_clock::now() - 1s));
  EXPECT_FALSE(late.ok());
  EXPECT_NE(ErrorText(late).find("deadline"), std::string::npos) << ErrorText(late);
}

// Reads a streamed body to its end (or its failure), noting the largest piece.
struct Drained {
  std::string body;
  std::string error;
  std::size_t largest = 0;
};
asio::awaitable<Drained> Drain(HttpBodyReader& reader) {
  Drained out;
  for (;;) {
    auto piece = co_await reader.Read();
    if (!piece.ok()) {
      out.error = piece.error().Text();
      co_return out;
    }
    if (piece->empty()) co_return out;
    out.largest = std::max(out.largest, piece->size());
    out.body.append(*piece);
  }
}

// Gives bytes that depend on their position: 0, 131, 6 (262 & 0xff) and so on. Without the i / 977
// term the pattern would repeat every 256 bytes, and pieces swapped or repeated at such distances
// would compare equal.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// A request larger than the socket takes at once goes out whole: what the socket took without
// waiting, then the rest from where it stopped, in the head or in the body.
TEST(HttpTransport, ARequestTheSocketTakesOnlyInPartArrivesWhole) {
  asio::io_context ioc;
  const std::string body = Pattern(8 << 20);
  ScriptedServer server(ioc, [&](tcp::socket& s, int) -> asio::awaitable<void> {
    for (;;) {
      std::string buf;
      // Late, so that the socket's buffers fill before anything is read.
      co_await ScriptedServer::Sleep(50ms);
      auto [ec, n] =
          co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kUse);
      if (ec) co_return;
      const std::string head = buf.substr(0, n);
      buf.erase(0, n);
      const auto at = head.find("Content-Length: ");
      const std::size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      if (buf.size() < len) {
        auto [bec, bn] = co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                                   asio::transfer_exactly(len - buf.size()), kUse);
        if (bec) co_return;
      }
      const bool same = head.find("X-Long: " + std::string(300000, 'h')) != std::string::npos &&
                        buf.substr(0, len) == body.substr(0, len);
      co_await ScriptedServer::Write(s, Reply("200 OK", same ? "same" : "differs"));
    }
  });
  HttpTransport transport(TransportOptions{server.Host()});
  // A head longer than the socket takes at once, and a long body after a short head.
  HttpRequest long_head{
      "PUT", "/media/h", {{"X-Long", std::string(300000, 'h')}}, body.substr(0, 10)};
  HttpRequest long_body{"PUT", "/media/b", {{"X-Long", std::string(300000, 'h')}}, body};
  for (const HttpRequest* req : {&long_head, &long_body}) {
    auto out = RunOn(ioc, transport.Exchange(*req, std::nullopt));
    ASSERT_TRUE(out.ok()) << ErrorText(out);
    EXPECT_EQ(out->response.body, "same") << req->target;
  }
  transport.CloseIdle();
}

TEST(HttpTransport, StreamedBodiesComeInBoundedPiecesAndFreeTheirConnectionAtTheEnd) {
  const std::string body = Pattern(300 * 1000);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t off = 0; off < body.size(); off += 70000) {
    const std::string part = body.substr(off, 70000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  // A small body comes whole with the header: its one piece is lent from the connection's
  // buffer, and the connection goes back to the pool only once that piece has been used.
  const std::string small = body.substr(0, 5000);
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::uint64_t> length;
    std::string want;
  };
  const Case cases[] = {{"with a length", Reply("200 OK", body), body.size(), body},
                        {"small, with a length", Reply("200 OK", small), small.size(), small},
                        {"chunked", chunked, std::nullopt, body},
                        {"empty", Reply("200 OK", ""), 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    ScriptedServer server(ioc, [&c](tcp::socket& s, int) -> asio::awaitable<void> {
      std::string buf;
      while (co_await ScriptedServer::ReadRequest(s, buf))
        co_await ScriptedServer::Write(s, c.answer);
    });
    HttpTransport transport(TransportOptions{server.Host()});
    for (int round = 0; round < 2; ++round) {
      auto opened = RunOn(ioc, transport.Open(Get("/big"), 64 * 1024, std::nullopt));
      ASSERT_TRUE(opened.ok()) << ErrorText(opened);
      EXPECT_EQ((*opened)->Head().status, 200);
      EXPECT_EQ((*opened)->ContentLength(), c.length);
      auto got = RunOn(ioc, Drain(**opened));
      EXPECT_EQ(got.error, "");
      EXPECT_TRUE(got.body == c.want);
      EXPECT_LE(got.largest, 64u * 1024);
      // Read to its end: the connection is back in the pool before the reader is dropped.
      EXPECT_EQ(transport.IdleCount(), 1u);
    }
    EXPECT_EQ(transport.OpenedCount(), 1u);
    transport.CloseIdle();
  }

  // While a lent piece is in use, its connection is nobody else's.
  asio::io_context ioc;
  ScriptedServer server(ioc, [&small](tcp::socket& s, int) -> asio::awaitable<void> {
    std::string buf;
    while (co_await ScriptedServer::ReadRequest(s, buf))
      co_await ScriptedServer::Write(s, Reply("200 OK", small));
  });
  HttpTransport transport(TransportOptions{server.Host()});
  auto opened = RunOn(ioc, transport.Open(Get("/small"), 64 * 1024, std::nullopt));
  ASSERT_TRUE(opened.ok()) << ErrorText(opened);
  auto piece = RunOn(ioc, (*opened)->Read());
  EXPECT_TRUE(*piece == small);
  EXPECT_EQ(transport.IdleCount(), 0u);
  EXPECT_EQ(*RunOn(ioc, (*opened)->Read()), "");
  EXPECT_EQ(transport.IdleCount(), 1u);
}

// A body that trickles in: each piece takes what the socket holds and waits only when it is
// drained, so pieces end up filled from several reads, some at once and some after a wait. A
// connection reset midway fails the read as a cut-off does.
TEST(HttpTransport, TricklingBodiesArriveInOrderAndAResetMidwayFailsTheRead) {
  const std::string body = Pattern(300 * 1000);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset midway" : "in parts");
    asio::io_context ioc;
    ScriptedServer server(ioc, [&](tcp::socket& s, int) -> asio::awaitable<void> {
      std::string buf;
      if (!co_await ScriptedServer::ReadRequest(s, buf)) co_return;
      co_await ScriptedServer::Write(s, head);
      const std::size_t part = 23 * 1000;  // does not divide the piece size
      const std::size_t until = reset ? 4 * part : body.size();
      for (std::size_t off = 0; off < until; off += part) {
        co_await ScriptedServer::Write(s, body.substr(off, std::min(part, until - off)));
        co_await ScriptedServer::Sleep(3ms);
      }
      if (reset) {
        s.set_option(asio::socket_base::linger(true, 0));  // close with a reset
        s.close();
        co_return;
      }
      co_await ScriptedServer::ReadRequest(s, buf);
    });
    HttpTransport transport(TransportOptions{server.Host()});
    auto opened = RunOn(ioc, transport.Open(Get("/trickle"), 64 * 1024, std::nullopt));
    ASSERT_TRUE(opened.ok()) << ErrorText(opened);
    auto got = RunOn(ioc, Drain(**opened));
    EXPECT_LE(got.largest, 64u * 1024);
    if (reset) {
      EXPECT_NE(got.error.find("unexpected EOF: "), std::string::npos) << got.error;
      EXPECT_LT(got.body.size(), body.size());
      EXPECT_TRUE(got.body == std::string_view(body).substr(0, got.body.size()));
      EXPECT_EQ(transport.IdleCount(), 0u);
    } else {
      EXPECT_EQ(got.error, "");
      EXPECT_TRUE(got.body == body);
      EXPECT_EQ(transport.IdleCount(), 1u);
    }
  }
}

TEST(HttpTransport, StreamCutOffOrDroppedMidwayClosesItsConnection) {
  const std::string body = Pattern(1 << 20);
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut off by the server" : "dropped by the reader");
    asio::io_context ioc;
    bool server_saw_end = false;
    ScriptedServer server(ioc, [&](tcp::socket& s, int) -> asio::awaitable<void> {
      std::string buf;
      if (!co_await ScriptedServer::ReadRequest(s, buf)) co_return;
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      const std::string sent = cut ? head + body.substr(0, 100 * 1000) : head + body;
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(sent), kUse);
      // Cut off: the server closes at once. Dropped: the reader makes this write fail, or the
      // next read end.
      if (!ec && !cut) co_await ScriptedServer::ReadRequest(s, buf);
      server_saw_end = true;
    });
    HttpTransport transport(TransportOptions{server.Host()});
    // The cut-off one is prepared: its error names it as an unprepared one's would.
    HttpRequest big = Get("/big");
    if (cut) transport.Prepare(big);
    auto opened = RunOn(ioc, transport.Open(big, 64 * 1024, std::nullopt));
    ASSERT_TRUE(opened.ok()) << ErrorText(opened);
    if (cut) {
      auto got = RunOn(ioc, Drain(**opened));
      // A cut, not a timeout: the connection ended before the body did.
      EXPECT_NE(got.error.find("unexpected EOF: partial message"), std::string::npos) << got.error;
      EXPECT_NE(got.error.find("GET \"http://" + server.Host() + "/big\""), std::string::npos);
      EXPECT_LT(got.body.size(), body.size());
      // Further reads repeat the failure instead of ending cleanly.
      EXPECT_FALSE(RunOn(ioc, (*opened)->Read()).ok());
    } else {
      auto first = RunOn(ioc, (*opened)->Read());
      ASSERT_EQ(ErrorText(first), "");
      EXPECT_EQ(*first, std::string_view(body).substr(0, first->size()));
      (*opened).reset();
    }
    EXPECT_EQ(transport.IdleCount(), 0u);
    // Let the server's side notice.
    RunOn(ioc, []() -> asio::awaitable<bool> {
      co_await ScriptedServer::Sleep(100ms);
      co_return true;
    }());
    EXPECT_TRUE(server_saw_end);
  }
}

TEST(HttpTransport, WholeBodyReadsStopAtTheLimit) {
  asio::io_context ioc;
  ScriptedServer server(ioc, [](tcp::socket& s, int) -> asio::awaitable<void> {
    std::string buf;
    while (co_await ScriptedServer::ReadRequest(s, buf)) {
      co_await ScriptedServer::Write(s, Reply("200 OK", std::string(1000, 'x')));
    }
  });
  TransportOptions opts{server.Host()};
  opts.max_body_size = 999;
  HttpTransport small(opts);
  auto refused = RunOn(ioc, small.Exchange(Get("/x"), std::nullopt));
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(ErrorText(refused).find("exceeds the whole-body limit of 999 bytes"), std::string::npos)
      << ErrorText(refused);
  // Streaming has no such limit: it holds one piece at a time.
  auto streamed = RunOn(ioc, small.Open(Get("/x"), 64, std::nullopt));
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(RunOn(ioc, Drain(**streamed)).body.size(), 1000u);

  opts.max_body_size = 1000;
  HttpTransport enough(opts);
  EXPECT_TRUE(RunOn(ioc, enough.Exchange(Get("/x"), std::nullopt)).ok());
  small.CloseIdle();
  enough.CloseIdle();
}

// The budget of whole bodies in flight: a declared length is reserved before the body is read, a
// chunked body as it arrives; what does not fit fails at once, and a hold given back frees room.
TEST(HttpTransport, WholeBodiesAreReservedFromTheBudget) {
  asio::io_context ioc;
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "100\r\n" + std::string(256, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  ScriptedServer server(ioc, [&](tcp::socket& s, int) -> asio::awaitable<void> {
    std::string buf;
    while (co_await ScriptedServer::ReadRequest(s, buf)) {
      co_await ScriptedServer::Write(s, Reply("200 OK", std::string(600, 'x')));
    }
  });
  ScriptedServer chunks(ioc, [&](tcp::socket& s, int) -> asio::awaitable<void> {
    std::string buf;
    while (co_await ScriptedServer::ReadRequest(s, buf)) co_await ScriptedServer::Write(s, chunked);
  });
  auto budget = std::make_shared<MemoryBudget>(1000);
  TransportOptions opts{server.Host()};
  opts.budget = budget;
  HttpTransport sized(opts);
  opts.host = chunks.Host();
  HttpTransport chunked_store(opts);

  auto first = RunOn(ioc, sized.Exchange(Get("/x"), std::nullopt));
  ASSERT_TRUE(first.ok()) << ErrorText(first);
  ASSERT_TRUE(first->hold);
  EXPECT_EQ(budget->InUse(), 600u);
  auto second = RunOn(ioc, sized.Exchange(Get("/x"), std::nullopt));
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrOverBudget()));
  EXPECT_NE(ErrorText(second).find("does not fit the budget"), std::string::npos)
      << ErrorText(second);
  // 1024 chunked bytes never fit 1000, whatever is held.
  first->hold.reset();
  EXPECT_EQ(budget->InUse(), 0u);
  auto endless = RunOn(ioc, chunked_store.Exchange(Get("/x"), std::nullopt));
  EXPECT_TRUE(endless.error().Is(ErrOverBudget())) << ErrorText(endless);
  EXPECT_EQ(budget->InUse(), 0u);
  auto again = RunOn(ioc, sized.Exchange(Get("/x"), std::nullopt));
  EXPECT_TRUE(again.ok()) << ErrorText(again);
  again->hold.reset();
  sized.CloseIdle();
  chunked_store.CloseIdle();
}

// A side of a splice over a loopback socket, for the store read's last step.
class SinkEnd final : public SpliceEnd {
 public:
  explicit SinkEnd(tcp::socket& socket) : socket_(socket) {}
  int Descriptor() const override { return socket_.native_handle(); }
  asio::awaitable<Status> WaitReady() override {
    co_return co_await WaitReadyWithin(socket_, asio::socket_base::wait_write, 2s);
  }
  void Moved(std::size_t) override {}
  Error Failed(std::string_view why) override { return Error(std::string(why)); }

 private:
  tcp::socket& socket_;
};

// The store read failed at every step: the store ends the connection after n bytes of its answer,
// for every n, and the answer is read whole, streamed in small pieces, or spliced. Each cut gives
// the error of its step (none once all of it came), and a connection that broke never goes back
// to the pool: every read after a failure opens a new one.
TEST(HttpTransport, AReadCutAtEveryByteFailsAtThatStep) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string body = Pattern(40);
  const std::string sized = Reply("200 OK", body);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;x=y\r\n" +
                              body.substr(0, 16) + "\r\n18\r\n" + body.substr(16) +
                              "\r\n0\r\nTrailer: t\r\n\r\n";
  enum class Mode { kWhole, kStreamed, kSpliced };
  struct Case {
    const char* name;
    const std::string& answer;
    std::size_t head_size;
    Mode mode;
  };
  const Case cases[] = {
      {"whole, with a length", sized, sized.size() - body.size(), Mode::kWhole},
      {"whole, chunked", chunked, chunked.find("10;"), Mode::kWhole},
      {"streamed, with a length", sized, sized.size() - body.size(), Mode::kStreamed},
      {"streamed, chunked", chunked, chunked.find("10;"), Mode::kStreamed},
      {"spliced", sized, sized.size() - body.size(), Mode::kSpliced},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    std::size_t cut = 0;
    ScriptedServer server(ioc, [&](tcp::socket& s, int) -> asio::awaitable<void> {
      std::string buf;
      if (!co_await ScriptedServer::ReadRequest(s, buf)) co_return;
      const std::string_view sent = std::string_view(c.answer).substr(0, cut);
      // The head apart from the body, so that a splice finds the body still in the socket.
      co_await ScriptedServer::Write(s, std::string(sent.substr(0, c.head_size)));
      if (sent.size() > c.head_size) {
        co_await ScriptedServer::Sleep(2ms);
        co_await ScriptedServer::Write(s, std::string(sent.substr(c.head_size)));
      }
    });  // then the server closes
    HttpTransport transport(TransportOptions{server.Host()});
    for (cut = 0; cut <= c.answer.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      const bool whole = cut == c.answer.size();
      // What a read cut off here says: nothing at all, part of the head, or part of the body.
      const std::string want = whole               ? ""
                               : cut == 0          ? "end of stream"
                               : cut < c.head_size ? "partial message"
                                                   : "unexpected EOF: partial message";
      std::string error;
      std::string got;
      if (c.mode == Mode::kWhole) {
        auto out = RunOn(ioc, transport.Exchange(Get("/x"), std::nullopt));
        error = ErrorText(out);
        if (out.ok()) got = out->response.body;
        EXPECT_EQ(CutAfterHead(out), !whole && cut >= c.head_size);
      } else {
        auto opened = RunOn(ioc, transport.Open(Get("/x"), 7, std::nullopt));
        error = ErrorText(opened);
        if (opened.ok() && c.mode == Mode::kSpliced) {
          SpliceSource source = (*opened)->Splice();
          ASSERT_NE(source.end, nullptr);
          tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
          tcp::socket near(ioc), far(ioc);
          near.connect(acceptor.local_endpoint());
          acceptor.accept(far);
          near.non_blocking(true);
          SinkEnd sink(near);
          auto moved = RunOn(ioc, SpliceBytes(*source.end, sink, source.left));
          if (!moved.status.ok()) error = moved.status.error().Text();
          got.resize(body.size() - source.left);
          if (moved.status.ok()) {
            got.resize(body.size());
            asio::read(far, asio::buffer(got));
          }
        } else if (opened.ok()) {
          auto drained = RunOn(ioc, Drain(**opened));
          error = drained.error;
          got = drained.body;
          EXPECT_LE(drained.largest, 7u);
        }
      }
      if (whole) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(got, body);
      } else {
        EXPECT_NE(error.find(want), std::string::npos) << error;
        if (cut < c.head_size) {
          EXPECT_EQ(error, "GET \"http://" + server.Host() + "/x\": " + want);
        }
      }
      // Only a whole answer leaves its connection to the pool; the server closes it then.
      EXPECT_EQ(transport.IdleCount(), whole ? 1u : 0u);
      transport.CloseIdle();
      EXPECT_EQ(transport.OpenedCount(), cut + 1);
    }
  }
}

// An S3 error answer's text is its message (or its code), and a missing object, a missing bucket
// and any other 404 about an object are told apart whatever the text.
TEST(S3Answers, ErrorCodesAreReadFromBodiesOrStatus) {
  enum class Kind { kOther, kNoSuchKey, kNoSuchBucket, kNotFound };
  enum class Op { kGet, kHead, kStream };
  struct Case {
    const char* name;
    Op op;
    std::string answer;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"xml error", Op::kGet,
       Reply("404 Not Found",
             "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code>"
             "<Message>No &amp; such &lt;key&gt;</Message><Key>k</Key></Error>"),
       Kind::kNoSuchKey, "No & such <key>"},
      {"xml missing bucket", Op::kGet,
       Reply("404 Not Found",
             "<Error><Code>NoSuchBucket</Code><Message>No bucket</Message></Error>"),
       Kind::kNoSuchBucket, "No bucket"},
      {"other 404", Op::kGet, Reply("404 Not Found", "<Error><Code>NoSuchVersion</Code></Error>"),
       Kind::kNotFound, "Error response code NoSuchVersion."},
      {"head 404 of an object", Op::kHead, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       Kind::kNoSuchKey, "The specified key does not exist."},
      {"head 403", Op::kHead, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", Kind::kOther,
       "Access Denied."},
      {"bare 503", Op::kGet, Reply("503 Service Unavailable", "busy"), Kind::kOther,
       "Error response code 503."},
      // A streamed read's error answer in chunks, read whole through pieces smaller than it.
      {"chunked, streamed", Op::kStream,
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1f\r\n<Error><Code>NoSuchKey</Code><M\r\n"
       "2c\r\nessage>Gone, in two chunks</Message></Error>\r\n0\r\n\r\n",
       Kind::kNoSuchKey, "Gone, in two chunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    ScriptedServer server(ioc, [&c](tcp::socket& s, int) -> asio::awaitable<void> {
      std::string buf;
      if (!co_await ScriptedServer::ReadRequest(s, buf)) co_return;
      co_await ScriptedServer::Write(s, c.answer);
    });
    S3Options opts;
    opts.host = server.Host();
    opts.access_key = "AK";
    opts.secret_key = "SK";
    S3Api api(opts);
    std::optional<Error> err;
    if (c.op == Op::kHead) {
      auto r = RunOn(ioc, api.StatObject("b", "k"));
      ASSERT_FALSE(r.ok());
      err = r.error();
    } else if (c.op == Op::kStream) {
      auto r = RunOn(ioc, api.GetObjectStream("b", "k", 64));
      ASSERT_FALSE(r.ok());
      err = r.error();
    } else {
      auto r = RunOn(ioc, api.GetObject("b", "k"));
      ASSERT_FALSE(r.ok());
      err = r.error();
    }
    EXPECT_EQ(err->Is(ErrNoSuchKey()), c.kind == Kind::kNoSuchKey);
    EXPECT_EQ(err->Is(ErrNoSuchBucket()), c.kind == Kind::kNoSuchBucket);
    EXPECT_EQ(err->Is(ErrObjectNotFound()), c.kind == Kind::kNotFound);
    EXPECT_EQ(err->Text(), c.text);
    api.CloseIdleConnections();
  }
}

}  // namespace
}  // namespace md::storage

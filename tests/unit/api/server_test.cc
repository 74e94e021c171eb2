#include "api/server.h"

#include <gtest/gtest.h>

#include <prometheus/registry.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/fake_api_adapter.h"
#include "fakes/fake_media_handler.h"
#include "fakes/fake_user_service.h"

namespace md::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Order matters at both ends of its life: Listen() completes before Serve() starts on its own
// thread, so Port() can be used as soon as the constructor returns, and Stop() has to come before
// waiting for Serve() to end.
struct LiveServer {
  std::mutex mu;
  std::vector<std::string> log_lines;
  std::vector<std::string> panics;
  std::shared_ptr<fakes::FakeMediaHandler> handler = std::make_shared<fakes::FakeMediaHandler>();
  std::shared_ptr<fakes::FakeApiAdapter> api = std::make_shared<fakes::FakeApiAdapter>();
  std::unique_ptr<Server> server;
  std::future<Status> serving;

  LiveServer() {
    logging::Config cfg;
    cfg.RequestIDFieldName = "X-Request-Id";
    cfg.ServiceName = "delivery";
    cfg.Encoding = "json";
    auto logger = logging::NewLogger(cfg, [this](std::string_view l) {
      std::lock_guard lock(mu);
      log_lines.emplace_back(l);
    });
    ListenOptions listen;
    listen.host = "127.0.0.1";
    listen.cors_allow_origins = {"https://app.example.com"};
    Server::Options o;
    o.runtime = std::make_shared<http::Runtime>(2);
    o.registry = std::make_shared<prometheus::Registry>();
    // Reports of faults go to a list of their own, apart from the log lines, so a test can check
    // them separately.
    o.panic_log = [this](std::string_view l) {
      std::lock_guard lock(mu);
      panics.emplace_back(l);
    };
    server = Server::New(*logger, std::make_shared<ErrorService>(), handler, UserMiddlewareOf(api),
                         std::make_shared<fakes::FakeUserService>(), listen, {}, std::move(o));
    auto st = server->Listen();
    EXPECT_TRUE(st.ok()) << st.error().Text();
    // The async policy is required: with the default one, Serve() could be deferred until
    // serving.get() and would not run during the test.
    serving = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  ~LiveServer() {
    server->Stop();
    // Would block for good without the Stop() above. Serve() reports an orderly stop as an error
    // with this text, so any other text means that serving ended for a different reason.
    auto st = serving.get();
    EXPECT_EQ(st.error().Text(), "http: Server closed");
  }

  // Opens a new connection for each request and blocks until the whole answer is read.
  bhttp::response<bhttp::string_body> Send(
      bhttp::verb verb, std::string target,
      std::vector<std::pair<std::string, std::string>> h = {}) {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    s.expires_after(std::chrono::seconds(10));
    // The 11 is Beast's notation for HTTP/1.1.
    bhttp::request<bhttp::empty_body> req(verb, target, 11);
    req.set(bhttp::field::host, "localhost");
    for (auto& [k, v] : h) req.set(k, v);
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    // An answer to HEAD may announce a body length but carries no body; without skip the parser
    // would wait for bytes that do not come.
    if (verb == bhttp::verb::head) p.skip(true);
    bhttp::read(s, buf, p);
    return p.release();
  }

  // The lines with `msg` (all with ""), once there are at least `n`: the closing line of a
  // request is written after its answer left.
  std::vector<std::string> Lines(std::string_view msg, std::size_t n) {
    // Rescans all lines up to 500 times with pauses of 10 ms, about five seconds in total, and
    // then returns what it has. Callers must therefore check the size themselves before using an
    // index. With n of 0 the first scan is enough.
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i) {
      {
        // The lock is confined to the scan; holding it during the sleep would stop the server from
        // writing the very line being waited for.
        std::lock_guard lock(mu);
        out.clear();
        for (const auto& l : log_lines) {
          if (msg.empty() || l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) {
            out.push_back(l);
          }
        }
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
};

TEST(Server, ServiceRoutes) {
  LiveServer live;
  auto health = live.Send(bhttp::verb::get, "/healthCheck");
  EXPECT_EQ(health.result_int(), 204);
  EXPECT_EQ(health.body(), "");
  auto root = live.Send(bhttp::verb::get, "/");
  EXPECT_EQ(root.result_int(), 404);
  EXPECT_EQ(root.body(), "{\"code\":404,\"message\":\"Method not found\"}\n");
  auto alive = live.Send(bhttp::verb::get, "/api/v1/health");
  EXPECT_EQ(alive.result_int(), 200);
  EXPECT_EQ(alive.body(), "\"\"\n");
  auto ready = live.Send(bhttp::verb::get, "/api/v1/ready");
  EXPECT_EQ(ready.result_int(), 200);
  EXPECT_EQ(ready.body(), "{\"status\":\"OK\",\"health\":{\"errors\":[]}}\n");
  auto head = live.Send(bhttp::verb::head, "/healthCheck");
  EXPECT_EQ(head.result_int(), 204);
  auto nowhere = live.Send(bhttp::verb::get, "/nowhere");
  EXPECT_EQ(nowhere.result_int(), 404);
  EXPECT_EQ(nowhere.body(), "{\"message\":\"Not Found\"}\n");
  auto metrics = live.Send(bhttp::verb::get, "/metrics");
  EXPECT_EQ(metrics.result_int(), 200);
  EXPECT_NE(metrics.body().find(
                "http_server_requests_total{code=\"204\",method=\"GET\",url=\"/healthCheck\"} 1"),
            std::string::npos);
  EXPECT_NE(metrics.body().find("process_resident_memory_bytes"), std::string::npos);
  auto preflight = live.Send(bhttp::verb::options, "/v2/records/R/hls/m.m3u8",
                             {{"Origin", "https://app.example.com"},
                              {"Access-Control-Request-Method", "GET"},
                              {"Access-Control-Request-Headers", "m-platform"}});
  EXPECT_EQ(preflight.result_int(), 204);
  EXPECT_EQ(preflight["Access-Control-Allow-Origin"], "https://app.example.com");
}

TEST(Server, FaultIsAnswered500AndServingGoesOn) {
  LiveServer live;
  live.handler->behaviour = [](http::Exchange&) -> http::Task<Status> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception comes out when the task is awaited and not when the handler is called.
    throw std::runtime_error("handler exploded");
    co_return Ok();
  };
  auto r = live.Send(bhttp::verb::get, "/v1/R/F", {{"X-Request-Id", "req-1"}});
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
  // Clearing the hook brings back the default answer, the name of the operation.
  live.handler->behaviour = nullptr;
  auto ok = live.Send(bhttp::verb::get, "/v1/R/F", {{"X-Request-Id", "req-2"}});
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), "GetFile");

  ASSERT_EQ(live.panics.size(), 1u);
  EXPECT_TRUE(live.panics[0].starts_with("[PANIC RECOVER] handler exploded ")) << live.panics[0];
  // Both requests log their start, but only the second logs its end: the fault leaves no "finished
  // call" line, hence two against one.
  auto started = live.Lines("started call", 2);
  auto finished = live.Lines("finished call", 1);
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find("\"X-Request-Id\":\"req-2\""), std::string::npos);
}

TEST(Server, GzipRequestIdAndRedactedToken) {
  LiveServer live;
  auto r = live.Send(bhttp::verb::get, "/v2/records/R/hls/master.m3u8?accessToken=s3cret",
                     {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[bhttp::field::content_encoding], "gzip");
  // No ID was sent, so the server made one; 36 is the length of a UUID in text form. The same ID
  // must appear in the log line below.
  EXPECT_EQ(r["X-Request-Id"].size(), 36u);
  // The token from the query string is resolved in full, twice as with the header; only the logged
  // URL has it replaced.
  EXPECT_EQ(live.api->tokens, (std::vector<std::string>{"s3cret", "s3cret"}));
  auto finished = live.Lines("finished call", 1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find("accessToken=REDACTED"), std::string::npos);
  EXPECT_NE(finished[0].find(std::string(r["X-Request-Id"])), std::string::npos);
  // Looks through every line collected so far, not only the closing one, since the token could
  // slip into any of them.
  for (const auto& l : live.Lines("", 0)) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;

  // Without Accept-Encoding the body has to arrive uncompressed.
  auto plain = live.Send(bhttp::verb::get, "/v2/records/R/hls/master.m3u8");
  EXPECT_TRUE(plain[bhttp::field::content_encoding].empty());
  EXPECT_EQ(plain.body(), "GetM3u8");
}

}  // namespace
}  // namespace md::api

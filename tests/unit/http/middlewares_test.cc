#include "http/middlewares.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <prometheus/registry.h>
#include <boost/json/parse.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/fake_exchange.h"
#include "http/instance.h"
#include "http/router.h"
#include "util/uuid.h"

namespace md::http {
namespace {

using fakes::FakeExchange;
using fakes::RunSync;

// Inflates a complete gzip stream held in memory. Truncated or empty input makes inflate return
// something other than Z_OK before the stream end, so the loop stops, the Z_STREAM_END check below
// fails the test, and whatever was decoded so far is returned.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // The 15 is zlib's largest window; adding 16 makes it expect a gzip header and trailer instead
  // of the zlib ones, so a body in bare zlib format fails here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // The input is set once and the output buffer is reused each round, so only the bytes really
  // produced are appended. For the 5018 bytes of the piecewise test, the first round fills all
  // 4096 and the second adds the last 922.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Captured log lines, parsed.
struct Lines {
  // Taken by the sink for each append. WithMsg and the tests read raw without it, so they must do
  // so only once the requests that log have ended.
  std::mutex mu;
  std::vector<std::string> raw;
  // The sink keeps a pointer to this object, so Lines must outlive every logger made here and stay
  // at the same address.
  logging::LoggerPtr Logger() {
    logging::Logger::Options o;
    o.disable_caller = true;
    o.disable_stacktrace = true;
    o.sink = [this](std::string_view line) {
      std::lock_guard lock(mu);
      raw.emplace_back(line);
    };
    return std::make_shared<logging::Logger>(std::move(o));
  }
  // Parses every captured line and returns copies of the matching objects in logging order. Each
  // line must be a JSON object with a string "msg"; anything else throws and fails the test.
  std::vector<boost::json::object> WithMsg(std::string_view msg) {
    std::vector<boost::json::object> out;
    for (const auto& l : raw) {
      auto obj = boost::json::parse(l).as_object();
      if (obj["msg"].as_string() == msg) out.push_back(obj);
    }
    return out;
  }
};

// Makes a handler that sends the header first and then each piece as a write of its own, so a test
// can count the writes passing through a middleware. The coroutine reads its captures through the
// closure, so the returned function must live until the task ends; temporaries suffice when
// RunSync is in the same expression.
HandlerFunc Pieces(std::vector<std::string> pieces, int status = 200) {
  return [pieces, status](Exchange& ex) -> Task<Status> {
    ex.Res().Header().Set("Content-Type", "text/plain");
    co_await ex.Res().WriteHeader(status);
    for (const auto& p : pieces) {
      // A failed write ends the answer at once and its status becomes the handler's result.
      if (auto st = co_await ex.Res().Write(p); !st.ok()) co_return st;
    }
    co_return Ok();
  };
}

// Coding names match in any letter case, a zero q refuses a coding, and "*" covers gzip only when
// gzip has no entry of its own: "gzip;q=0, *" stays refused. An absent preference, the empty
// value, means no compression.
TEST(Gzip, AcceptEncodingRules) {
  struct Case {
    std::string value;
    bool gzip;
  };
  for (const auto& c : std::vector<Case>{{"gzip", true},
                                         {"deflate, gzip;q=0.5", true},
                                         {"GZIP", true},
                                         {"gzip;q=0", false},
                                         {"br, deflate", false},
                                         {"*", true},
                                         {"*;q=0", false},
                                         {"gzip;q=0, *", false},
                                         {"", false}}) {
    EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
  }
}

TEST(Gzip, CompressesPieceByPieceWhenAccepted) {
  FakeExchange fx;
  fx.request.headers.Set("Accept-Encoding", "gzip, deflate");
  // Longer than the 4096-byte buffer in Gunzip and highly repetitive, while the second piece is
  // short. Together they show that the stream stays whole across separate writes.
  const std::string first(5000, 'a');
  const std::string second = "tail of the stream";
  auto h = Gzip()(Pieces({first, second}));
  ASSERT_TRUE(RunSync(h(fx.ex)).ok());
  EXPECT_EQ(fx.writer.SentHeader().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(fx.writer.SentHeader().Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(fx.writer.SentHeader().Has("Content-Length"));
  // One compressed piece per handler write (sync-flushed) plus the trailer.
  EXPECT_EQ(fx.writer.pieces.size(), 3u);
  EXPECT_EQ(Gunzip(fx.writer.Body()), first + second);
  EXPECT_EQ(&fx.ex.Res(), &fx.writer);  // the connection's writer is back in place
}

TEST(Gzip, LeftOutWhenNotAcceptedOrNoBody) {
  {
    FakeExchange fx;
    fx.request.headers.Set("Accept-Encoding", "gzip;q=0");
    ASSERT_TRUE(RunSync(Gzip()(Pieces({"plain"}))(fx.ex)).ok());
    EXPECT_FALSE(fx.writer.SentHeader().Has("Content-Encoding"));
    EXPECT_EQ(fx.writer.Body(), "plain");
    // The connection's writer adds Vary once it knows the answer's type.
    EXPECT_TRUE(fx.writer.vary_on_compressible);
  }
  {
    FakeExchange fx;
    fx.request.headers.Set("Accept-Encoding", "gzip");
    ASSERT_TRUE(RunSync(Gzip()([](Exchange& ex) { return ex.NoContent(204); })(fx.ex)).ok());
    EXPECT_EQ(fx.writer.StatusCode(), 204);
    EXPECT_FALSE(fx.writer.SentHeader().Has("Content-Encoding"));
    EXPECT_EQ(fx.writer.Body(), "");
  }
  {
    FakeExchange fx;
    fx.request.method = "HEAD";
    fx.request.headers.Set("Accept-Encoding", "gzip");
    ASSERT_TRUE(RunSync(Gzip()(Pieces({"body"}))(fx.ex)).ok());
    // Nothing is compressed, but the header is the coded answer's, as the GET's would be.
    EXPECT_EQ(fx.writer.Body(), "body");
    EXPECT_EQ(fx.writer.SentHeader().Get("Content-Encoding"), "gzip");
  }
}

TEST(Gzip, OnlyTextIsCompressedMediaGoesAsStoredWithItsLength) {
  struct Case {
    const char* type;
    bool compressed;
  };
  const Case cases[] = {
      {"application/vnd.apple.mpegurl", true},
      {"application/json; charset=UTF-8", true},
      {"text/vtt", true},
      {"Text/Plain", true},
      {"application/problem+json", true},
      {"video/mp2t", false},
      {"application/octet-stream", false},
      {"image/webp", false},
      {"Image/PNG", false},
      {"", false},
  };
  const std::string body(3000, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    FakeExchange fx;
    fx.request.headers.Set("Accept-Encoding", "gzip, deflate, br");
    auto h = Gzip()([&](Exchange& ex) -> Task<Status> {
      if (*c.type) ex.Res().Header().Set("Content-Type", c.type);
      ex.Res().Header().Set("Content-Length", std::to_string(body.size()));
      co_return co_await ex.Res().Write(body);
    });
    ASSERT_TRUE(RunSync(h(fx.ex)).ok());
    EXPECT_EQ(IsCompressibleType(c.type), c.compressed);
    if (c.compressed) {
      EXPECT_EQ(fx.writer.SentHeader().Get("Content-Encoding"), "gzip");
      EXPECT_FALSE(fx.writer.SentHeader().Has("Content-Length"));
      EXPECT_EQ(Gunzip(fx.writer.Body()), body);
    } else {
      EXPECT_FALSE(fx.writer.SentHeader().Has("Content-Encoding"));
      EXPECT_EQ(fx.writer.SentHeader().Get("Content-Length"), std::to_string(body.size()));
      EXPECT_EQ(fx.writer.Body(), body);
    }
    // Only an answer that may be compressed varies with Accept-Encoding.
    EXPECT_EQ(fx.writer.SentHeader().Get("Vary"), c.compressed ? "Accept-Encoding" : "");
  }
}

// Allows one origin, with credentials, and adds X-Extra to the fixed header list. The preflight
// cases expect "m-platform" and "authorization" to pass without being added here, so both have to
// come from FixedCorsAllowHeaders.
CorsConfig TestCors() {
  CorsConfig c;
  c.allow_origins = {"https://app.example.com"};
  c.allow_methods = {"GET", "HEAD", "OPTIONS"};
  c.allow_headers = FixedCorsAllowHeaders();
  c.allow_headers.push_back("X-Extra");
  c.expose_headers = {"Filename", "Content-Type", "Content-Length"};
  c.allow_credentials = true;
  return c;
}

// A preflight never reaches the handler and gets a 204 either way; a refusal shows only in the
// missing Allow headers, which is what makes the browser block the call. One unlisted header
// refuses the whole request, and names are compared without regard to case: "X-EXTRA" matches
// "X-Extra".
TEST(Cors, PreflightAllowedOrRefused) {
  struct Case {
    std::string origin, headers;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"https://app.example.com", "m-platform", true},
           {"https://app.example.com", "authorization, X-EXTRA", true},
           {"https://app.example.com", "x-not-listed", false},
           {"https://evil.example.com", "m-platform", false},
       }) {
    SCOPED_TRACE(c.origin + " " + c.headers);
    FakeExchange fx;
    fx.request.method = "OPTIONS";
    fx.request.headers.Set("Origin", c.origin);
    fx.request.headers.Set("Access-Control-Request-Method", "GET");
    fx.request.headers.Set("Access-Control-Request-Headers", c.headers);
    bool reached = false;
    auto h = Cors(TestCors())([&](Exchange&) -> Task<Status> {
      reached = true;
      co_return Ok();
    });
    ASSERT_TRUE(RunSync(h(fx.ex)).ok());
    EXPECT_FALSE(reached);
    EXPECT_EQ(fx.writer.StatusCode(), 204);
    const auto& sent = fx.writer.SentHeader();
    EXPECT_EQ(sent.Has("Access-Control-Allow-Origin"), c.allowed);
    EXPECT_EQ(sent.Has("Access-Control-Allow-Headers"), c.allowed);
    EXPECT_EQ(sent.Has("Access-Control-Allow-Methods"), c.allowed);
    if (c.allowed) {
      EXPECT_EQ(sent.Get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(sent.Get("Access-Control-Allow-Credentials"), "true");
      // Holds also for the case that asked only for "authorization, X-EXTRA", so the answer lists
      // the configured headers and does not just echo the requested ones.
      EXPECT_NE(sent.Get("Access-Control-Allow-Headers").find("m-platform"), std::string::npos);
    }
  }
}

// A request that is no preflight goes through to the handler, and the exposed names are joined by
// commas without blanks.
TEST(Cors, SimpleRequestExposesHeaders) {
  FakeExchange fx;
  fx.request.headers.Set("Origin", "https://app.example.com");
  ASSERT_TRUE(RunSync(Cors(TestCors())(Pieces({"x"}))(fx.ex)).ok());
  EXPECT_EQ(fx.writer.SentHeader().Get("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(fx.writer.SentHeader().Get("Access-Control-Expose-Headers"),
            "Filename,Content-Type,Content-Length");
  EXPECT_EQ(fx.writer.Body(), "x");
}

// "Vary: Origin" only where the CORS headers name the request's origin.
TEST(Cors, VaryOriginOnlyWhenTheAnswerNamesTheOrigin) {
  CorsConfig any = TestCors();
  any.allow_origins = {"*"};
  any.allow_credentials = false;  // "*" itself: the same answer for every origin
  struct Case {
    const char* name;
    CorsConfig cfg;
    std::string origin;
    std::string vary;
  };
  const Case cases[] = {
      {"allowed origin", TestCors(), "https://app.example.com", "Origin"},
      {"other origin", TestCors(), "https://evil.example.com", ""},
      {"no origin", TestCors(), "", ""},
      {"any origin without credentials", any, "https://app.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExchange fx;
    if (!c.origin.empty()) fx.request.headers.Set("Origin", c.origin);
    ASSERT_TRUE(RunSync(Cors(c.cfg)(Pieces({"x"}))(fx.ex)).ok());
    EXPECT_EQ(fx.writer.SentHeader().Get("Vary"), c.vary);
  }
}

TEST(RequestLogger, MakesOrKeepsTheRequestIdAndLogsBothLines) {
  for (const std::string given : {"", "given-id-42"}) {
    SCOPED_TRACE(given);
    Lines lines;
    FakeExchange fx;
    fx.request.target = "/v2/records/R/hls/master.m3u8?accessToken=secret%20t&x=1";
    fx.request.headers.Set("User-Agent", "ua/1");
    fx.request.headers.Set("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
    if (!given.empty()) fx.request.headers.Set("X-Request-Id", given);
    Metadata outgoing;
    bool has_logger = false;
    auto h = RequestLogger(lines.Logger(),
                           {"X-Request-Id", "svc", "1.0"})([&](Exchange& ex) -> Task<Status> {
      // Read inside the handler, because the middleware's additions to the context are what a
      // handler's outgoing calls would carry.
      outgoing = ex.Ctx().OutgoingMetadata();
      // An empty context yields the fallback logger, so a different one shows that the middleware
      // attached its own.
      has_logger = logging::LoggerFromContext(ex.Ctx()) != logging::LoggerFromContext({});
      co_return co_await ex.Blob(201, "text/plain", "hello");
    });
    ASSERT_TRUE(RunSync(h(fx.ex)).ok());

    const std::string id(fx.writer.SentHeader().Get("X-Request-Id"));
    if (given.empty()) {
      EXPECT_EQ(id.size(), 36u);
    } else {
      EXPECT_EQ(id, given);
    }
    // The ID is also written into the request's header, so code further in reads the same value
    // whether the client sent it or it was made here.
    EXPECT_EQ(fx.request.headers.Get("X-Request-Id"), id);
    ASSERT_EQ(outgoing.size(), 1u);
    // The key is lower case, unlike the configured header name, because gRPC metadata keys must
    // be.
    EXPECT_EQ(outgoing[0], (std::pair<std::string, std::string>{"x-request-id", id}));
    EXPECT_TRUE(has_logger);

    auto started = lines.WithMsg("started call");
    auto finished = lines.WithMsg("finished call");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(started[0]["X-Request-Id"].as_string(), id);
    EXPECT_EQ(started[0]["logger"].as_string(), "/v2/records/R/hls/master.m3u8");
    // The first address of X-Forwarded-For is taken, not the later hop.
    EXPECT_EQ(started[0]["remote_ip"].as_string(), "203.0.113.9");
    EXPECT_EQ(started[0]["latency_ms"].as_int64(), 0);
    EXPECT_EQ(finished[0]["X-Request-Id"].as_string(), id);
    EXPECT_EQ(finished[0]["status"].as_int64(), 201);
    EXPECT_EQ(finished[0]["response_size"].as_int64(), 5);
    // The access token never reaches the log.
    EXPECT_EQ(finished[0]["uri"].as_string(),
              "/v2/records/R/hls/master.m3u8?accessToken=REDACTED&x=1");
    for (const auto& l : lines.raw) EXPECT_EQ(l.find("secret"), std::string::npos) << l;

    // The order of the last eleven keys is part of the log format; whatever precedes them is left
    // open. Boost.JSON objects iterate in insertion order, so this compares the order in the line
    // itself.
    std::vector<std::string> keys;
    for (const auto& kv : finished[0]) keys.emplace_back(kv.key());
    const std::vector<std::string> tail = {"request_headers",
                                           "request_form_values",
                                           "remote_ip",
                                           "user_agent",
                                           "content_len",
                                           "response_size",
                                           "uri",
                                           "status",
                                           "latency_ms",
                                           "service",
                                           "version"};
    // Must stop the test when there are too few keys, or the iterator arithmetic below would start
    // before the beginning of the vector.
    ASSERT_GE(keys.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<long>(tail.size()), keys.end()),
              tail);
  }
}

// An incoming ID goes on to the peers as gRPC metadata: only a short one of visible ASCII is kept.
TEST(RequestLogger, ReplacesAnUnfitRequestId) {
  // The length limit lies between 128 and 129 bytes. "!" and "~" are the first and last visible
  // ASCII characters, while a blank, a tab, DEL and a UTF-8 letter each fall just outside that
  // range.
  const struct {
    std::string given;
    bool kept;
  } cases[] = {
      {std::string(128, 'a'), true},
      {"!~{printable}-ASCII_id.42", true},
      {std::string(129, 'a'), false},
      {std::string(15000, 'x'), false},
      {"has blank", false},
      {"tab\tinside", false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.substr(0, 40));
    Lines lines;
    FakeExchange fx;
    fx.request.headers.Set("X-Request-Id", c.given);
    Metadata outgoing;
    auto h = RequestLogger(lines.Logger(),
                           {"X-Request-Id", "svc", "1.0"})([&](Exchange& ex) -> Task<Status> {
      outgoing = ex.Ctx().OutgoingMetadata();
      co_return co_await ex.NoContent(204);
    });
    ASSERT_TRUE(RunSync(h(fx.ex)).ok());
    const std::string id(fx.writer.SentHeader().Get("X-Request-Id"));
    if (c.kept) {
      EXPECT_EQ(id, c.given);
    } else {
      // Folds two checks into one number: a replacement that does not parse as a UUID counts as 0,
      // so only a valid one in the 36-character form passes.
      EXPECT_EQ(Uuid::Parse(id).ok() ? id.size() : 0u, 36u) << id;
    }
    EXPECT_EQ(fx.request.headers.Get("X-Request-Id"), id);
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_EQ(outgoing[0].second, id);
    ASSERT_EQ(lines.WithMsg("started call").size(), 1u);
    EXPECT_EQ(lines.WithMsg("started call")[0]["X-Request-Id"].as_string(), id);
  }
}

// The logger name is the path without its query, percent-decoded: "%2F" turns into a slash, while
// "+" stays a plus because it means a blank only in queries and forms.
TEST(RequestLogger, NamedAfterTheDecodedPathAndCountsTheBodyBeforeCompression) {
  const struct {
    const char* target;
    const char* logger;
  } cases[] = {
      {"/v1/R/previews%2F1.jpg?x=%41", "/v1/R/previews/1.jpg"},
      {"/v1/R/a+b%20c.json", "/v1/R/a+b c.json"},
      {"/v1/R/x%zz.json", "/v1/R/x%zz.json"},  // a broken escape keeps the text as received
  };
  const std::string body(4000, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Lines lines;
    FakeExchange fx;
    fx.request.target = c.target;
    fx.request.headers.Set("Accept-Encoding", "gzip, deflate, br");
    // RequestLogger wraps Gzip, yet its response_size must be the 4000 bytes the handler wrote.
    // The check that the sent body is shorter makes sure the two numbers really differ.
    auto h = RequestLogger(lines.Logger(), {"X-Request-Id", "svc", "1.0"})(
        Gzip()(Pieces({body.substr(0, 1000), body.substr(1000)})));
    ASSERT_TRUE(RunSync(h(fx.ex)).ok());
    ASSERT_EQ(fx.writer.SentHeader().Get("Content-Encoding"), "gzip");
    ASSERT_LT(fx.writer.Body().size(), body.size());
    auto finished = lines.WithMsg("finished call");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["logger"].as_string(), c.logger);
    EXPECT_EQ(finished[0]["response_size"].as_int64(), static_cast<std::int64_t>(body.size()));
  }
}

// Parameter names are compared after decoding, so "access%54oken" is caught too, since %54 is "T".
// Its spelling is kept and only the value replaced. A longer name such as accessTokenX does not
// match, and a target without a query comes back unchanged.
TEST(Redaction, EveryAccessTokenParameter) {
  Request r;
  r.target = "/p?a=1&accessToken=x&access%54oken=y&accessTokenX=z";
  EXPECT_EQ(RedactedURI(r), "/p?a=1&accessToken=REDACTED&access%54oken=REDACTED&accessTokenX=z");
  r.target = "/p";
  EXPECT_EQ(RedactedURI(r), "/p");
}

// The same request gains one source after another, so each step shows that the new one outranks
// those before: the peer address without port or brackets, then X-Real-Ip, then X-Forwarded-For.
TEST(RealIP, ForwardingHeadersFirst) {
  Request r;
  r.remote_addr = "127.0.0.1:5555";
  EXPECT_EQ(RealIP(r), "127.0.0.1");
  r.remote_addr = "[::1]:5555";
  EXPECT_EQ(RealIP(r), "::1");
  r.headers.Set("X-Real-Ip", "198.51.100.2");
  EXPECT_EQ(RealIP(r), "198.51.100.2");
  r.headers.Set("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(RealIP(r), "203.0.113.9");
}

// The whole global chain as the instance builds it.
struct Chain {
  // The logger, the panic recorder and the span opener all point back into this object. The router
  // is declared last and so destroyed first, while the records they write to still exist; the
  // mutex in Lines keeps a Chain from being copied or moved.
  Lines lines;
  std::vector<std::string> panics;
  std::vector<std::string> spans;
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::unique_ptr<Router> router;

  Chain() {
    InstanceOptions o;
    o.logger = lines.Logger();
    o.request_log = {"X-Request-Id", "svc", "1.0"};
    o.recover = [this](std::string_view l) { panics.emplace_back(l); };
    o.metrics = std::make_shared<RequestMetrics>(registry);
    o.expose_headers = {"Filename"};
    o.span_opener = [this](const Context& ctx, std::string_view name) {
      spans.emplace_back(name);
      return obs::TraceFunc(ctx, name);
    };
    router = NewInstance(std::move(o));
    router->GET("/healthCheck", [](Exchange& ex) { return ex.NoContent(204); });
    router->GET("/api/v1/health", [](Exchange& ex) { return ex.JSON(200, R"("")"); });
    router->GET("/throw/:id", [](Exchange&) -> Task<Status> {
      throw std::runtime_error("boom");
      co_return Ok();
    });
    router->GET("/internal",
                [](Exchange&) -> Task<Status> { co_return Error::Internal("bad OrgID"); });
    router->Seal();
  }

  // Serves one request on a fresh exchange and returns status and body. Serve must report success
  // even for a 404 or 500, because by then the fault has been turned into an answer.
  std::pair<int, std::string> Get(std::string target) {
    FakeExchange fx;
    fx.request.target = std::move(target);
    EXPECT_TRUE(RunSync(router->Serve(fx.ex)).ok());
    return {fx.writer.StatusCode(), fx.writer.Body()};
  }
};

TEST(GlobalChain, FaultsAreAnswered500AndServingGoesOn) {
  Chain chain;
  for (const std::string target : {"/throw/1", "/internal"}) {
    SCOPED_TRACE(target);
    // Both records are emptied for each target, so the counts below belong to one request.
    chain.lines.raw.clear();
    chain.panics.clear();
    auto [status, body] = chain.Get(target);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body, "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
    ASSERT_EQ(chain.panics.size(), 1u);
    EXPECT_TRUE(chain.panics[0].starts_with(target == "/internal" ? "[PANIC RECOVER] bad OrgID "
                                                                  : "[PANIC RECOVER] boom "))
        << chain.panics[0];
    EXPECT_TRUE(chain.panics[0].ends_with("\n"));
    EXPECT_LE(chain.panics[0].size(), 4096u + 64u);
    EXPECT_EQ(chain.lines.WithMsg("started call").size(), 1u);
    // A fault passes the logging step by, leaving a started line without its finished one.
    EXPECT_EQ(chain.lines.WithMsg("finished call").size(), 0u);
  }
  EXPECT_EQ(chain.Get("/healthCheck").first, 204);
  // The log still holds the lines of "/internal", which has no finished line, so the single one
  // found is that of the health check.
  EXPECT_EQ(chain.lines.WithMsg("finished call").size(), 1u);
}

TEST(GlobalChain, ServiceRoutes) {
  Chain chain;
  EXPECT_EQ(chain.Get("/"), (std::pair<int, std::string>{
                                404, "{\"code\":404,\"message\":\"Method not found\"}\n"}));
  EXPECT_EQ(chain.Get("/api/v1/health"), (std::pair<int, std::string>{200, "\"\"\n"}));
  // These two requests come before the scrape so that it has something to show. The url label is
  // the route pattern: "/throw/7" is counted under "/throw/:id", which keeps the number of series
  // independent of the IDs requested.
  chain.Get("/healthCheck");
  chain.Get("/throw/7");
  auto [status, text] = chain.Get("/metrics");
  EXPECT_EQ(status, 200);
  for (const char* want :
       {"http_server_requests_total{code=\"204\",method=\"GET\",url=\"/healthCheck\"} 1",
        "http_server_requests_total{code=\"500\",method=\"GET\",url=\"/throw/:id\"} 1",
        "http_server_request_duration_seconds_bucket", "process_cpu_seconds_total",
        "process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds",
        "process_virtual_memory_bytes"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

// Found by fuzzing: every method a client invented made series of its own, without bound.
TEST(GlobalChain, MetricsLabelInventedMethodsAsOne) {
  Chain chain;
  for (const std::string method : {"GET", "BREW", "X1", "X2", "PROPFIND"}) {
    FakeExchange fx;
    fx.request.method = method;
    fx.request.target = "/healthCheck";
    EXPECT_TRUE(RunSync(chain.router->Serve(fx.ex)).ok());
  }
  const std::string text = chain.Get("/metrics").second;
  // Counts the series by their opening brace; the HELP and TYPE lines carry the same name without
  // one and are not counted. The upper bound below holds whether or not the scrape in progress
  // already has a series of its own.
  std::size_t series = 0;
  for (std::size_t at = text.find("http_server_requests_total{"); at != std::string::npos;
       at = text.find("http_server_requests_total{", at + 1)) {
    ++series;
  }
  EXPECT_NE(
      text.find("http_server_requests_total{code=\"204\",method=\"GET\",url=\"/healthCheck\"} 1"),
      std::string::npos);
  EXPECT_NE(text.find("method=\"_OTHER\""), std::string::npos) << text;
  for (const char* invented : {"BREW", "X1", "X2", "PROPFIND"}) {
    EXPECT_EQ(text.find(invented), std::string::npos) << invented;
  }
  EXPECT_LE(series, 3u);  // GET and _OTHER on /healthCheck, GET on /metrics
}

// Each serving thread counts into tallies of its own; a scrape adds them all to the series once:
// nothing is lost between threads and nothing is counted twice by a later scrape.
TEST(RequestMetricsTallies, ThreadsCountApartAndScrapesAddThemOnce) {
  auto registry = std::make_shared<prometheus::Registry>();
  RequestMetrics metrics(registry);
  const HandlerFunc handler = metrics.Handler()([](Exchange& ex) -> Task<Status> {
    // No router runs here, so the handler sets the route pattern that becomes the url label.
    ex.SetRoutePath("/records/:id");
    co_return co_await ex.NoContent(204);
  });
  auto serve = [&](int n) {
    for (int i = 0; i < n; ++i) {
      FakeExchange fx;
      fx.request.target = "/records/7";
      EXPECT_TRUE(RunSync(handler(fx.ex)).ok());
    }
  };
  std::thread a(serve, 150);
  std::thread b(serve, 250);
  // Both threads have ended before the scrape, so their 150 and 250 requests must add up to 400
  // even though the threads that counted them are gone.
  a.join();
  b.join();
  const std::string series = "{code=\"204\",method=\"GET\",url=\"/records/:id\"}";
  // The newline is part of the search, so a value must match to its end: " 400" is not found in "
  // 4000".
  auto has = [&](const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
  };
  std::string text = metrics.Scrape();
  EXPECT_TRUE(has(text, "http_server_requests_total" + series + " 400")) << text;
  EXPECT_TRUE(has(text, "http_server_request_duration_seconds_count" + series + " 400")) << text;
  EXPECT_TRUE(has(text, "http_server_response_size_bytes_count" + series + " 400")) << text;
  // Sizes land in the buckets prometheus would put them in: an empty answer is at most 1024.
  EXPECT_TRUE(has(text,
                  "http_server_response_size_bytes_bucket{code=\"204\",method=\"GET\","
                  "url=\"/records/:id\",le=\"1024\"} 400"))
      << text;

  // One more request, now from the main thread, must give 401. Adding the earlier tallies a second
  // time would give 801, and losing them would give 1.
  serve(1);
  text = metrics.Scrape();
  EXPECT_TRUE(has(text, "http_server_requests_total" + series + " 401")) << text;
  EXPECT_TRUE(has(text, "http_server_request_size_bytes_count" + series + " 401")) << text;
}

// Of five requests only two open a span. A matched route is named by method and pattern, while
// "/nowhere" matches none and gets the method alone, which keeps arbitrary client paths out of the
// span names. "/" is left out although it is answered with 404 as well.
TEST(GlobalChain, TracingSkipsProbesAndMetrics) {
  Chain chain;
  chain.Get("/");
  chain.Get("/api/v1/health");
  chain.Get("/metrics");
  chain.Get("/healthCheck");
  chain.Get("/nowhere");
  EXPECT_EQ(chain.spans, (std::vector<std::string>{"GET /healthCheck", "GET"}));
}

}  // namespace
}  // namespace md::http

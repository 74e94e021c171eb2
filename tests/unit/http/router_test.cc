#include "http/router.h"

#include <gtest/gtest.h>

#include "fakes/fake_exchange.h"

namespace md::http {
namespace {

using fakes::FakeExchange;
using fakes::RunSync;

// A handler that answers its own name and the path parameters it saw.
HandlerFunc Named(std::string name) {
  return [name](Exchange& ex) -> Task<Status> {
    std::string body = name;
    for (const char* p : {"record_id", "file_path", "preview_id", "resolution", "x"}) {
      if (auto v = ex.Param(p); !v.empty()) body += std::string(" ") + p + "=" + std::string(v);
    }
    co_return co_await ex.Blob(200, "text/plain", body);
  };
}

// A middleware that leaves a mark in the response header, so tests see which chain ran.
Middleware Mark(std::string mark) {
  return [mark](HandlerFunc next) -> HandlerFunc {
    return [mark, next = std::move(next)](Exchange& ex) -> Task<Status> {
      ex.Res().Header().Add("X-Mark", mark);
      co_return co_await next(ex);
    };
  };
}

struct Answer {
  int status;
  std::string body;
  std::string marks;
  std::string route;
};

Answer Call(const Router& router, std::string method, std::string target) {
  FakeExchange fx;
  fx.request.method = std::move(method);
  fx.request.target = std::move(target);
  auto st = RunSync(router.Serve(fx.ex));
  EXPECT_TRUE(st.ok());
  std::string marks;
  for (const auto& [k, v] : fx.writer.SentHeader().All()) {
    if (k == "X-Mark") marks += (marks.empty() ? "" : ",") + std::string(v);
  }
  return {fx.writer.StatusCode(), fx.writer.Body(), marks, std::string(fx.ex.RoutePath())};
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Use(Mark("global"));
    router.GET("/healthCheck", Named("health"));
    router.Any("/", Named("root"));
    auto v1 = router.NewGroup("/v1");
    auto v1t = v1.NewGroup("", {Mark("v1")});
    v1t.GET("/:record_id/:file_path", Named("GetFile"));
    auto v2 = router.NewGroup("/v2", {Mark("v2")});
    auto records = v2.NewGroup("/records");
    records.GET("/:record_id/previews/:preview_id/min", Named("GetMinPreview"));
    records.GET("/:record_id/previews/:preview_id/:resolution", Named("GetPreviewDerivative"));
    // Backtracking: the literal "b" branch fails deeper, the parameter branch matches.
    router.GET("/a/b/c", Named("abc"));
    router.GET("/a/:x/d", Named("axd"));
    router.Add("POST", "/form", Named("form"));
    router.Seal();
  }
  Router router;
};

TEST_F(RouterTest, RoutesByMethodAndPath) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, marks;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthCheck", 200, "health", "global"},
      {"GET", "/healthCheck?x=1", 200, "health", "global"},
      {"GET", "/", 200, "root", "global"},
      {"DELETE", "/", 200, "root", "global"},
      {"GET", "/v1/R/F", 200, "GetFile record_id=R file_path=F", "global,v1"},
      // Matching is on the raw path: an encoded slash stays inside one segment.
      {"GET", "/v1/R/a%2Fb", 200, "GetFile record_id=R file_path=a%2Fb", "global,v1"},
      {"GET", "/v2/records/R/previews/P/min", 200, "GetMinPreview record_id=R preview_id=P",
       "global,v2"},
      {"GET", "/v2/records/R/previews/P/720", 200,
       "GetPreviewDerivative record_id=R preview_id=P resolution=720", "global,v2"},
      {"GET", "/a/b/c", 200, "abc", "global"},
      {"GET", "/a/b/d", 200, "axd x=b", "global"},
      // A slash inside the file path: not the /v1 route; the group's catch-all runs its
      // middlewares and answers 404.
      {"GET", "/v1/R/dir/F", 404, "{\"message\":\"Not Found\"}\n", "global,v1"},
      {"GET", "/v1", 404, "{\"message\":\"Not Found\"}\n", "global,v1"},
      {"GET", "/v2/records/R/unknown", 404, "{\"message\":\"Not Found\"}\n", "global,v2"},
      {"GET", "/v2/channels/x", 404, "{\"message\":\"Not Found\"}\n", "global,v2"},
      // Outside every group with middlewares: plain 404 with the global chain only.
      {"GET", "/nothing", 404, "{\"message\":\"Not Found\"}\n", "global"},
      {"GET", "/healthCheck/", 404, "{\"message\":\"Not Found\"}\n", "global"},
      {"GET", "/v10/x", 404, "{\"message\":\"Not Found\"}\n", "global"},
      // The path exists for another method.
      {"POST", "/healthCheck", 405, "{\"message\":\"Method Not Allowed\"}\n", "global"},
      {"GET", "/form", 405, "{\"message\":\"Method Not Allowed\"}\n", "global"},
      // A GET route answers HEAD too (the connection's writer drops the body).
      {"HEAD", "/healthCheck", 200, "health", "global"},
      {"HEAD", "/form", 405, "", "global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer a = Call(router, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.marks, c.marks);
  }
}

TEST_F(RouterTest, RecordsTheRoutePattern) {
  EXPECT_EQ(Call(router, "GET", "/v2/records/R/previews/P/min").route,
            "/v2/records/:record_id/previews/:preview_id/min");
  EXPECT_EQ(Call(router, "GET", "/v2/records/R/zzz").route, "/v2/records/*");
  EXPECT_EQ(Call(router, "GET", "/nothing").route, "");
}

TEST(RouterErrors, ErrorsReturnedWithoutAnAnswerGetTheDefaultAnswer) {
  Router router;
  router.GET("/http", [](Exchange&) -> Task<Status> { co_return Error::Http(418, "teapot"); });
  router.GET("/plain", [](Exchange&) -> Task<Status> { co_return Error("db down"); });
  router.GET("/echo",
             [](Exchange&) -> Task<Status> { co_return Error::Http(400, "x%<&\xff.json"); });
  router.GET("/internal",
             [](Exchange&) -> Task<Status> { co_return Error::Internal("bad org id"); });
  router.GET("/late", [](Exchange& ex) -> Task<Status> {
    co_await ex.Blob(201, "text/plain", "partial");
    co_return Error("after the answer");
  });
  router.Seal();

  auto http = Call(router, "GET", "/http");
  EXPECT_EQ(http.status, 418);
  EXPECT_EQ(http.body, "{\"message\":\"teapot\"}\n");
  auto echo = Call(router, "GET", "/echo");
  EXPECT_EQ(echo.status, 400);
  EXPECT_EQ(echo.body, "{\"message\":\"x%\\u003c\\u0026\\ufffd.json\"}\n");
  auto plain = Call(router, "GET", "/plain");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, "{\"message\":\"Internal Server Error\"}\n");
  auto internal = Call(router, "GET", "/internal");
  EXPECT_EQ(internal.status, 500);
  EXPECT_EQ(internal.body, "{\"message\":\"Internal Server Error\"}\n");

  // An answer already started is left alone; the error goes on to the connection.
  FakeExchange fx;
  fx.request.target = "/late";
  auto st = RunSync(router.Serve(fx.ex));
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(fx.writer.StatusCode(), 201);
  EXPECT_EQ(fx.writer.Body(), "partial");
}

}  // namespace
}  // namespace md::http

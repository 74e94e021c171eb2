#include "api/routes.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fakes/fake_api_adapter.h"
#include "fakes/fake_exchange.h"
#include "fakes/fake_media_handler.h"
#include "fakes/fake_user_service.h"

namespace md::api {
namespace {

using fakes::FakeExchange;
using fakes::RunSync;

const Uuid kUser = *Uuid::Parse("11111111-2222-3333-4444-555555555555");
const Uuid kOrg = *Uuid::Parse("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

// Holds the fakes by shared_ptr, the same objects the routes get, so a test can change an answer
// or read the recorded calls after the router has been built. The log sink captures this, so a
// fixture has to stay where it was created; the mutex member already rules out copying and moving.
struct Fixture {
  std::shared_ptr<fakes::FakeMediaHandler> handler = std::make_shared<fakes::FakeMediaHandler>();
  std::shared_ptr<fakes::FakeApiAdapter> api = std::make_shared<fakes::FakeApiAdapter>();
  std::shared_ptr<fakes::FakeUserService> users = std::make_shared<fakes::FakeUserService>();
  std::mutex mu;
  std::vector<std::string> log_lines;
  http::Router router;

  Fixture() {
    // By default a token resolves to kUser and the users service knows that user as a member of
    // kOrg. Tests of failures replace one of these two answers.
    api->user_by_token = kUser;
    domain::User u;
    u.ID = kUser;
    u.OrganizationID = kOrg;
    users->user = u;
    logging::Logger::Options o;
    // Caller and stack trace are switched off so that the log lines hold little besides what the
    // tests search for.
    o.disable_caller = true;
    o.disable_stacktrace = true;
    o.sink = [this](std::string_view l) {
      std::lock_guard lock(mu);
      log_lines.emplace_back(l);
    };
    AddRoutes(router,
              RouteDeps{handler, UserMiddlewareOf(api), users, std::make_shared<ErrorService>(),
                        std::make_shared<logging::Logger>(std::move(o))});
    // The order is fixed: add the routes, seal the router, then serve requests from Get().
    router.Seal();
  }

  struct Answer {
    int status;
    std::string body;
    Status st;
  };
  // Every call gets a fresh exchange, while the router, the fakes and the log lines are shared by
  // all requests of a fixture. Recorded calls therefore add up within a test.
  Answer Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeExchange fx;
    fx.request.target = std::move(target);
    for (auto& [k, v] : headers) fx.request.headers.Set(k, v);
    auto st = RunSync(router.Serve(fx.ex));
    return {fx.writer.StatusCode(), fx.writer.Body(), st};
  }
};

TEST(Routes, EveryMediaRouteReachesItsOperation) {
  struct Case {
    std::string target, op;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Fixed segments must win over parameters: /previews/P/min has to reach GetMinPreview and not
  // GetPreviewDerivative with the resolution "min". Both spellings, records_files and
  // records_file, lead to the sprites. The parameter for that segment is called records_files_id
  // on the sprite routes but record_file_id on the speech routes, and the handler sees exactly
  // these names.
  const std::vector<Case> cases = {
      {"/v1/R/F.mp4", "GetFile", {{"record_id", "R"}, {"file_path", "F.mp4"}}},
      {"/v2/records/R/hls/master.m3u8",
       "GetM3u8",
       {{"record_id", "R"}, {"m3u8_file", "master.m3u8"}}},
      {"/v2/records/R/hls/720p/seg1.ts",
       "GetTs",
       {{"record_id", "R"}, {"resolution", "720p"}, {"ts_file", "seg1.ts"}}},
      {"/v2/records/R/previews/P/min", "GetMinPreview", {{"record_id", "R"}, {"preview_id", "P"}}},
      {"/v2/records/R/previews/P/original",
       "GetOriginalPreview",
       {{"record_id", "R"}, {"preview_id", "P"}}},
      {"/v2/records/R/previews/P/720",
       "GetPreviewDerivative",
       {{"record_id", "R"}, {"resolution", "720"}, {"preview_id", "P"}}},
      {"/v2/records/R/sprites/s.jpg",
       "GetRecordSprites",
       {{"record_id", "R"}, {"filename", "s.jpg"}}},
      {"/v2/records/R/records_files/F/sprites/s.jpg",
       "GetRecordSprites",
       {{"record_id", "R"}, {"filename", "s.jpg"}, {"records_file_id", "F"}}},
      {"/v2/records/R/records_file/F/sprites/s.jpg",
       "GetRecordSprites",
       {{"record_id", "R"}, {"filename", "s.jpg"}, {"records_file_id", "F"}}},
      {"/v2/records/R/asr/ru/speech_to_text.json",
       "GetSpeechToTextJSON",
       {{"record_id", "R"}, {"lang", "ru"}}},
      {"/v2/records/R/asr/ru/speech_to_text.vtt",
       "GetSpeechToTextVTT",
       {{"record_id", "R"}, {"lang", "ru"}}},
      {"/v2/records/R/records_files/F/asr/en/speech_to_text.json",
       "GetSpeechToTextJSON",
       {{"record_id", "R"}, {"record_file_id", "F"}, {"lang", "en"}}},
      {"/v2/records/R/records_files/F/asr/en/speech_to_text.vtt",
       "GetSpeechToTextVTT",
       {{"record_id", "R"}, {"record_file_id", "F"}, {"lang", "en"}}},
      {"/v2/channels/C/banner/B/min",
       "GetChannelMinBanner",
       {{"channel_id", "C"}, {"banner_id", "B"}}},
      {"/v2/channels/C/banner/B/original",
       "GetChannelOriginalBanner",
       {{"channel_id", "C"}, {"banner_id", "B"}}},
      {"/v2/channels/C/banner/B/1080",
       "GetChannelBannerDerivative",
       {{"resolution", "1080"}, {"channel_id", "C"}, {"banner_id", "B"}}},
      {"/v2/channels/C/logo/L/min", "GetChannelMinLogo", {{"channel_id", "C"}, {"logo_id", "L"}}},
      {"/v2/channels/C/logo/L/original",
       "GetChannelOriginalLogo",
       {{"channel_id", "C"}, {"logo_id", "L"}}},
      {"/v2/channels/C/logo/L/64",
       "GetChannelLogoDerivative",
       {{"resolution", "64"}, {"channel_id", "C"}, {"logo_id", "L"}}},
      {"/v2/ad_banners/B/object_id/O/banner_type/T/300",
       "GetAdBanner",
       {{"resolution", "300"}, {"banner_id", "B"}, {"object_id", "O"}, {"banner_type", "T"}}},
      {"/v2/playlists/P/preview/480",
       "GetPlaylistPreview",
       {{"resolution", "480"}, {"playlist_id", "P"}}},
      {"/v2/playlists/P/preview/X/480",
       "GetPlaylistPreviewByID",
       {{"preview_id", "X"}, {"resolution", "480"}, {"playlist_id", "P"}}},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = f.Get(c.target);
    EXPECT_EQ(a.status, 200);
    // This comparison also guards the lookup below: had the request missed the handler, back()
    // would still return the call of the previous case.
    EXPECT_EQ(a.body, c.op);
    ASSERT_FALSE(f.handler->Calls().empty());
    auto params = f.handler->Calls().back().params;
    auto want = c.params;
    // Both lists are sorted because only the set of parameters matters, not the order in which the
    // router collects them.
    std::sort(params.begin(), params.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(params, want);
  }
  // A file path with a slash matches no route.
  EXPECT_EQ(f.Get("/v1/R/dir/F.mp4").status, 404);
  // Without a token the middlewares let an unmatched path pass, so it ends as 404; with a token
  // that cannot be resolved the same kind of path gives 401, as a later test shows.
  EXPECT_EQ(f.Get("/v2/records/R/hls").status, 404);
}

TEST(Routes, AnonymousRequestsCallNoPeer) {
  Fixture f;
  ASSERT_EQ(f.Get("/v2/records/R/hls/master.m3u8").status, 200);
  ASSERT_EQ(f.Get("/v1/R/F").status, 200);
  auto calls = f.handler->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].is_un_auth, true);
  // Two levels are told apart here: has_value() means that a user identity was set for the request
  // at all, and valid being false means that this identity is anonymous.
  ASSERT_TRUE(calls[0].user_id.has_value());
  EXPECT_FALSE(calls[0].user_id->valid);
  EXPECT_FALSE(calls[1].is_un_auth.has_value());  // /v1 has no CheckUnAuth
  ASSERT_TRUE(calls[1].user_id.has_value());
  EXPECT_FALSE(calls[1].user_id->valid);
  // No token was looked up and no user was fetched, so anonymous traffic puts no load on either
  // peer.
  EXPECT_TRUE(f.api->tokens.empty());
  EXPECT_TRUE(f.users->asked.empty());
}

TEST(Routes, ResolvedTokenSetsTheIdentity) {
  Fixture f;
  ASSERT_EQ(f.Get("/v2/records/R/hls/master.m3u8", {{"Authorization", "Bearer tok"}}).status, 200);
  auto c = f.handler->Calls().at(0);
  EXPECT_EQ(c.is_un_auth, false);
  ASSERT_TRUE(c.user_id.has_value());
  EXPECT_TRUE(c.user_id->valid);
  EXPECT_EQ(c.user_id->uuid, kUser);
  // The handler gets the token without its "Bearer " prefix, and the organization comes from the
  // fetched user, not from the token.
  EXPECT_EQ(c.access_token, "tok");
  EXPECT_EQ(c.org_id, kOrg);
  // Resolved once by each of the two token steps; the user fetched once.
  EXPECT_EQ(f.api->tokens, (std::vector<std::string>{"tok", "tok"}));
  EXPECT_EQ(f.users->asked.size(), 1u);
}

TEST(Routes, UnresolvedTokenIsUnauthorized) {
  for (const std::string lang : {"", "en-EN"}) {
    SCOPED_TRACE(lang);
    Fixture f;
    f.api->user_by_token = Error::Grpc(GrpcCode::kUnauthenticated, "token expired");
    std::vector<std::pair<std::string, std::string>> h = {{"Authorization", "Bearer secret-tok"}};
    // With an empty tag the header is not sent at all, which covers the default language.
    if (!lang.empty()) h.emplace_back("Accept-Language", lang);
    auto a = f.Get("/v2/records/R/hls/master.m3u8", h);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, lang.empty() ? "{\"code\":401,\"message\":\"Вы не авторизованы\"}\n"
                                   : "{\"code\":401,\"message\":\"Unauthorized\"}\n");
    EXPECT_TRUE(f.handler->Calls().empty());
    // Counted before the further requests below, which are refused as well and could add lines of
    // their own.
    ASSERT_EQ(f.log_lines.size(), 1u);
    EXPECT_NE(f.log_lines[0].find("\"msg\":\"Token middleware:"), std::string::npos);
    EXPECT_NE(f.log_lines[0].find("token expired"), std::string::npos);
    // The reason for the refusal belongs in the log, the token itself must not get there. The
    // token text is distinctive so that this search cannot match anything else.
    EXPECT_EQ(f.log_lines[0].find("secret-tok"), std::string::npos);
    // Unmatched paths under the group run its middlewares too.
    EXPECT_EQ(f.Get("/v2/records/R/nothing", h).status, 401);
    // The slash in the file path matches no route, yet the answer is 401 and not 404, because the
    // token is checked first.
    EXPECT_EQ(f.Get("/v1/R/a/b", h).status, 401);
  }
}

// Two kinds of failure are kept apart: a user who does not exist makes the caller unauthorized,
// while an internal error gives 500. The header carries a bare token without "Bearer ", and the
// 500 shows that such a request still gets as far as the user lookup.
TEST(Routes, UserLookupFailures) {
  Fixture f;
  f.users->user = Error::Grpc(GrpcCode::kNotFound, "no such user");
  EXPECT_EQ(f.Get("/v1/R/F", {{"Authorization", "tok"}}).status, 401);
  // A malformed answer of the users service aborts the request instead of blaming the caller.
  f.users->user = Error::Internal("OrgID is not a UUID");
  // (Without the recovery middleware in front, the router's last resort answers 500.)
  auto a = f.Get("/v1/R/F", {{"Authorization", "tok"}});
  EXPECT_EQ(a.status, 500);
  // Holds for both requests: neither may reach the handler without a known user.
  EXPECT_TRUE(f.handler->Calls().empty());
  EXPECT_EQ(f.log_lines.size(), 1u);  // only the 401 above logged "Token middleware:"
}

TEST(Routes, BlankBearerOnV2) {
  // CheckUnAuth sees no token; the token step resolves the blanks; the user is then reset to
  // anonymous.
  Fixture f;
  // Three blanks follow the word; the first belongs to the "Bearer " prefix, so the token that
  // remains is the two blanks expected in the lookup below.
  ASSERT_EQ(f.Get("/v2/records/R/hls/m.m3u8", {{"Authorization", "Bearer   "}}).status, 200);
  auto c = f.handler->Calls().at(0);
  EXPECT_EQ(c.is_un_auth, true);
  EXPECT_FALSE(c.user_id->valid);
  // A single entry shows that only one of the two token middlewares did a lookup, unlike with a
  // real token, which is looked up twice.
  EXPECT_EQ(f.api->tokens, (std::vector<std::string>{"  "}));
  f.api->user_by_token = Error("bad token");
  // Although the request would end up anonymous, a failed lookup of the blanks still refuses it.
  EXPECT_EQ(f.Get("/v2/records/R/hls/m.m3u8", {{"Authorization", "Bearer   "}}).status, 401);
}

}  // namespace
}  // namespace md::api

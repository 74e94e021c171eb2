// The users, policy, audit and cloud-instance adapters against a fake peer.
#include <gtest/gtest.h>

#include <atomic>

#include "domain/cache.h"
#include "fakes/fake_peer_server.h"
#include "peer_test_util.h"
#include "peers/audit_service.h"
#include "peers/cfgs_tool.h"
#include "peers/media_gate.h"
#include "peers/user_service.h"

namespace md::peers {
namespace {

using md::fakes::RunSync;
using md::testing::ClientFor;

// Three different IDs, so that a field filled from the wrong source shows up in a comparison.
const char kUser[] = "11111111-2222-4333-8444-555555555555";
const char kOrg[] = "0f0f0f0f-0000-4000-8000-000000000001";
const char kDomain[] = "0d0d0d0d-0000-4000-8000-000000000002";

// Only for texts known to be valid UUIDs, since the parse result is dereferenced without a check.
Uuid U(const char* text) {
  return *Uuid::Parse(text);
}

// Gives each test a fake peer of its own. The script holds the answer or failure for each method
// name and records the requests; clients reach the peer through cfg_, and their log lines end up
// in logs_.
class AdaptersTest : public ::testing::Test {
 protected:
  // Must stay the first member: script_ refers into it and cfg_ takes its address, and members are
  // initialized in the order of declaration. Clients are local to the test bodies, so they are
  // gone before the server is.
  fakes::FakePeerServer peer_;
  fakes::PeerScript& script_ = peer_.Script();
  md::testing::LogCapture logs_;
  ClientOptions cfg_ = ClientFor({peer_.Address()});
  Context ctx_;
};

TEST_F(AdaptersTest, GetUserByIDMapsTheAnswerUnderTheRequestedId) {
  auto users = *UserServiceClient::NewClient(cfg_, logs_.Logger());
  st_users_service::User answer;
  // Differs from the requested ID on purpose. The result must carry the ID that was asked for,
  // which the check of u->ID below could not show if the two were equal.
  answer.set_id("99999999-9999-4999-8999-999999999999");
  answer.set_name("Ann Lee");
  answer.set_initials("AL");
  answer.set_avatarpath("/avatars/a.png");
  answer.set_orgid(kOrg);
  answer.set_domainid(kDomain);
  script_.Answer("Get", answer);

  auto u = RunSync(users->GetUserByID(ctx_, U(kUser)));
  ASSERT_TRUE(u.ok()) << u.error().Text();
  auto req = script_.Last<st_users_service::UserRequest>("Get");
  EXPECT_EQ(req.userid(), kUser);
  // The request names only the wanted user and leaves the initiator unset, not empty.
  EXPECT_FALSE(req.has_initiator());
  EXPECT_EQ(u->ID, U(kUser));
  EXPECT_EQ(u->Name, "Ann Lee");
  EXPECT_EQ(u->Initials, "AL");
  EXPECT_EQ(u->AvatarHttpPath, "/avatars/a.png");
  EXPECT_EQ(u->OrganizationID, U(kOrg));
  EXPECT_EQ(u->DomainID, U(kDomain));
}

TEST_F(AdaptersTest, GetUserByIDFailures) {
  auto users = *UserServiceClient::NewClient(cfg_, logs_.Logger());
  st_users_service::User answer;
  answer.set_orgid(kOrg);
  answer.set_domainid(kDomain);
  // Each round calls one of the two clear functions on a fresh copy, so exactly one ID is missing
  // and the other cannot be the cause of the error.
  for (auto broken :
       {&st_users_service::User::clear_orgid, &st_users_service::User::clear_domainid}) {
    st_users_service::User b = answer;
    (b.*broken)();
    script_.Answer("Get", b);
    auto u = RunSync(users->GetUserByID(ctx_, U(kUser)));
    ASSERT_FALSE(u.ok());
    // An answer without a usable organization or domain ID is an internal error, not a user with
    // an empty ID.
    EXPECT_TRUE(u.error().IsInternal()) << u.error().Text();
  }
  script_.Fail("Get", grpc::Status(grpc::StatusCode::NOT_FOUND, "no user"));
  auto u = RunSync(users->GetUserByID(ctx_, U(kUser)));
  ASSERT_FALSE(u.ok());
  // A failure reported by the peer keeps its gRPC code and is not turned into an internal error,
  // so callers can tell a missing user from a broken answer.
  EXPECT_EQ(u.error().Grpc(), GrpcCode::kNotFound);
  EXPECT_FALSE(u.error().IsInternal());
  // This client leaves logging to its caller, in the broken answers as well as in the peer's
  // failure.
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(AdaptersTest, EmotionPolicyIsAskedOncePer30SecondsPerOrganization) {
  // A clock in nanoseconds that the test moves by hand, so that 30 seconds pass without waiting.
  // It is atomic because the cache may read it from another thread.
  std::atomic<std::int64_t> now{1'700'000'000'000'000'000};
  auto cache = std::make_shared<domain::Cache>(std::chrono::minutes(5), std::chrono::nanoseconds(0),
                                               [&] { return now.load(); });
  auto policy = *CfgsToolClient::NewClient(cfg_, cache, logs_.Logger());
  google::protobuf::BoolValue no;
  no.set_value(false);
  script_.Answer("GetBoolValue", no);

  auto first = RunSync(policy->GetEmotionEnabled(ctx_, U(kOrg)));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(*first);
  auto req = script_.Last<cfgs::PolicyRequest>("GetBoolValue");
  EXPECT_EQ(req.object().type(), "organization");
  EXPECT_EQ(req.object().id(), kOrg);
  EXPECT_EQ(req.code(), "zelt_is_s2t_emotion_enabled");
  EXPECT_EQ(req.groupid(), "org.root");
  // The key ends with the organization's ID, which keeps the answers of different organizations
  // apart.
  EXPECT_EQ(cache->GetAs<bool>(std::string("is_s2t_emotional_enabled") + kOrg), false);

  google::protobuf::BoolValue yes;
  yes.set_value(true);
  script_.Answer("GetBoolValue", yes);
  // The peer would now say yes, but 29 seconds are within the 30, so the stored answer still
  // counts.
  now += std::chrono::nanoseconds(std::chrono::seconds(29)).count();
  // A stored false must be told apart from a missing entry; otherwise each call for a switched-off
  // organization would go to the peer.
  EXPECT_FALSE(*RunSync(policy->GetEmotionEnabled(ctx_, U(kOrg))));  // the false answer is kept
  EXPECT_EQ(script_.Count("GetBoolValue"), 1);
  // The domain's ID serves here merely as a second organization. It has no entry yet, so the peer
  // is asked and the new answer is seen at once.
  EXPECT_TRUE(*RunSync(policy->GetEmotionEnabled(ctx_, U(kDomain))));  // another organization
  EXPECT_EQ(script_.Count("GetBoolValue"), 2);

  // 29 + 2 = 31 seconds after the first answer. The entry has lapsed although the cache was built
  // with five minutes, so the shorter life comes from the policy client.
  now += std::chrono::nanoseconds(std::chrono::seconds(2)).count();
  EXPECT_TRUE(*RunSync(policy->GetEmotionEnabled(ctx_, U(kOrg))));
  EXPECT_EQ(script_.Count("GetBoolValue"), 3);
}

TEST_F(AdaptersTest, EmotionPolicyFailuresAreNotCached) {
  auto cache =
      std::make_shared<domain::Cache>(std::chrono::minutes(5), std::chrono::nanoseconds(0));
  auto policy = *CfgsToolClient::NewClient(cfg_, cache, logs_.Logger());
  script_.Fail("GetBoolValue", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  for (int i = 0; i < 2; ++i) {
    auto r = RunSync(policy->GetEmotionEnabled(ctx_, U(kOrg)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Grpc(), GrpcCode::kUnavailable);
  }
  // Both rounds reached the peer: had the first failure been stored, the count would be 1.
  EXPECT_EQ(script_.Count("GetBoolValue"), 2);
  // With nothing stored, the first call after the peer recovers gets a real answer instead of
  // waiting for an entry to lapse.
  EXPECT_EQ(cache->ItemCount(), 0u);
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(AdaptersTest, AuditHitFillsTheMessage) {
  auto audit = *AuditServiceClient::NewClient(cfg_, logs_.Logger());
  script_.Answer("Hit", google::protobuf::Empty{});
  // The message's creation time is set inside Hit, so it can only be checked as lying between two
  // readings taken around the call.
  const auto before = std::chrono::system_clock::now();
  auto st = RunSync(audit->Hit(ctx_, "zelt_subtitles_downloaded", R"({"record_id":"r"})",
                               {{"user-agent", "curl/8"}}, "00000000-0000-0000-0000-000000000000",
                               "10.0.0.7"));
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  auto m = script_.Last<st_audit_service::Message>("Hit");
  EXPECT_EQ(m.servicename(), "murn-video");
  EXPECT_EQ(m.messagetype(), "zelt_subtitles_downloaded");
  EXPECT_EQ(m.payload(), R"({"record_id":"r"})");
  ASSERT_EQ(m.headers().size(), 1u);
  EXPECT_EQ(m.headers().at("user-agent"), "curl/8");
  ASSERT_TRUE(m.has_user());
  EXPECT_EQ(m.user().userid(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(m.user().userip(), "10.0.0.7");
  // Optional parts that Hit has no argument for stay unset.
  EXPECT_FALSE(m.has_event());
  EXPECT_EQ(m.affectedorgids_size(), 0);
  // Joins the protobuf seconds and nanoseconds into one time point. The cast is needed because the
  // system clock's unit may be coarser than a nanosecond.
  const auto created = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(m.createdat().seconds()) +
          std::chrono::nanoseconds(m.createdat().nanos())));
  // The cast rounds down, which could put the time just below the first reading, hence the
  // microsecond. Rounding down cannot move it past the second reading, so that bound has no slack.
  EXPECT_GE(created, before - std::chrono::microseconds(1));
  EXPECT_LE(created, after);
}

TEST_F(AdaptersTest, AuditHitFailureIsLoggedAndReturned) {
  auto audit = *AuditServiceClient::NewClient(cfg_, logs_.Logger());
  script_.Fail("Hit", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  // Empty payload and headers are accepted as they are; the call still reaches the peer, whose
  // failure is what comes back.
  auto st = RunSync(audit->Hit(ctx_, "e", "", {}, "u", "ip"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Grpc(), GrpcCode::kUnavailable);
  // The log line carries the peer's code and message, and the caller gets the same error as a
  // result.
  EXPECT_EQ(logs_.Count("Hit error rpc error: code = Unavailable desc = down"), 1);
}

TEST_F(AdaptersTest, MediaGateOperations) {
  auto gate = *MediaGateClient::NewClient(cfg_, logs_.Logger());
  media_gate::DownloadCloudFileResponse file;
  file.set_file_name("s1.ts");
  file.set_file_size(99);  // as the cloud's store reported it, not the content length
  // The length is given because the text contains a NUL: without it the string would end after
  // "ab". The five bytes must arrive unchanged, as media segments are binary.
  file.set_file_content(std::string("ab\0cd", 5));
  script_.Answer("DownloadCloudFile", file);
  media_gate::GetSubtitlesResponse subs;
  subs.set_subtitles_json("[]");
  subs.set_subtitles_vtt("WEBVTT");
  script_.Answer("GetSubtitles", subs);
  // An answer with no field set, for the check that an empty summary is a success.
  script_.Answer("GetSummary", media_gate::GetSummaryResponse{});

  auto f = RunSync(gate->DownloadCloudFile(ctx_, "rec/hls/s1.ts", "main"));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  auto freq = script_.Last<media_gate::DownloadCloudFileRequest>("DownloadCloudFile");
  EXPECT_EQ(freq.file_path(), "rec/hls/s1.ts");
  EXPECT_EQ(freq.s3_id(), "main");
  EXPECT_EQ(f->FileName, "s1.ts");
  // The reported size is passed on as it is and not replaced by the length of the content, which
  // is 5.
  EXPECT_EQ(f->FileSize, 99);
  EXPECT_EQ(f->FileContent, std::string("ab\0cd", 5));

  auto s = RunSync(gate->GetSubtitles(ctx_, "rec-1"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(script_.Last<media_gate::GetSubtitlesRequest>("GetSubtitles").record_id(), "rec-1");
  // The pair holds the JSON form first and the VTT form second. Both are strings, so swapping them
  // would still compile.
  EXPECT_EQ(s->first, "[]");
  EXPECT_EQ(s->second, "WEBVTT");

  auto sum = RunSync(gate->GetSummary(ctx_, "rec-2"));
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(script_.Last<media_gate::GetSummaryRequest>("GetSummary").record_id(), "rec-2");
  // No summary text gives an empty string, not an error.
  EXPECT_EQ(*sum, "");
  EXPECT_TRUE(logs_.Lines().empty());
  // The context names no organization, and the client adds no org-id entry of its own to the call.
  EXPECT_TRUE(script_.LastMetadata().count("org-id") == 0);
}

TEST_F(AdaptersTest, MediaGateFailuresAreLoggedOnceAndReturned) {
  auto gate = *MediaGateClient::NewClient(cfg_, logs_.Logger());
  // Answers are kept by method name, so all three failures can be set up before the first call.
  script_.Fail("DownloadCloudFile", grpc::Status(grpc::StatusCode::NOT_FOUND, "file not found"));
  script_.Fail("GetSubtitles", grpc::Status(grpc::StatusCode::NOT_FOUND, "subtitles not found"));
  script_.Fail("GetSummary", grpc::Status(grpc::StatusCode::UNKNOWN, "invalid record id"));
  auto f = RunSync(gate->DownloadCloudFile(ctx_, "k", "s"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Grpc(), GrpcCode::kNotFound);
  // The error holds only the peer's own message; the "rpc error: code = ..." form appears in the
  // log line.
  EXPECT_EQ(f.error().Message(), "file not found");
  auto s = RunSync(gate->GetSubtitles(ctx_, "r"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Grpc(), GrpcCode::kNotFound);
  auto sum = RunSync(gate->GetSummary(ctx_, "r"));
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().Grpc(), GrpcCode::kUnknown);
  // Each operation has its own wording in the log, so one line is looked for per method.
  EXPECT_EQ(logs_.Count("grpc - DownloadCloudFile error: rpc error: code = NotFound desc = file "
                        "not found"),
            1);
  EXPECT_EQ(logs_.Count("api-grpc GetSubtitles got err:rpc error: code = NotFound"), 1);
  EXPECT_EQ(logs_.Count("api-grpc GetSummary got err:rpc error: code = Unknown"), 1);
  // The total shows that the three lines counted above are the only ones, so no failure was logged
  // a second time in other words.
  EXPECT_EQ(logs_.Lines().size(), 3u);
}

}  // namespace
}  // namespace md::peers

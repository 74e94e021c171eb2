#include "peers/api_video.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/fake_peer_server.h"
#include "peer_test_util.h"

namespace md::peers {
namespace {

using md::fakes::RunSync;
namespace pb = ::api_video;

const char kUser[] = "11111111-2222-4333-8444-555555555555";
const char kRecord[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const char kOther[] = "0f0f0f0f-0000-4000-8000-000000000001";

// Dereferences the parse result without a check, so pass only well-formed UUID text such as the
// constants above.
Uuid U(const char* text) {
  return *Uuid::Parse(text);
}

// Builds the protobuf form of a time, used for what the peer sends; Tp below builds the domain
// form that the client should make of it.
google::protobuf::Timestamp Ts(std::int64_t seconds, std::int32_t nanos = 0) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(nanos);
  return ts;
}

// Counts whole seconds from the clock's epoch; tests that need a finer part add nanoseconds to the
// result.
domain::TimePoint Tp(std::int64_t seconds) {
  return domain::TimePoint(std::chrono::seconds(seconds));
}

// The member order matters. api_ is built from the address of peer_ and the logger of logs_, so
// both must be declared before it, and because members are destroyed in reverse order the client
// goes away before the peer and the log capture.
class ApiVideoTest : public ::testing::Test {
 protected:
  fakes::FakePeerServer peer_;
  fakes::PeerScript& script_ = peer_.Script();
  md::testing::LogCapture logs_;
  // NewClient returns a result that is dereferenced unchecked here, so a failed creation is not
  // reported as a normal test failure.
  std::shared_ptr<ApiVideoClient> api_ =
      *ApiVideoClient::NewClient(md::testing::ClientFor({peer_.Address()}), logs_.Logger());
  Context ctx_;
};

TEST_F(ApiVideoTest, GetUserIDByTokenResolvesOnAFreshContextWithTheRequestMetadata) {
  pb::GetUserIDByTokenResponse answer;
  answer.set_user_id(kUser);
  script_.Answer("GetUserIDByToken", answer);
  // The request is already cancelled: the lookup is not bound to it, but carries its metadata.
  auto cancel = std::make_shared<CancelSignal>();
  // Cancelling before the call makes the check sharp: a lookup that followed this signal would end
  // as cancelled and the ok() assertion below would fail.
  cancel->Cancel();
  Context ctx = ctx_.WithOutgoingMetadata({{"x-request-id", "req-7"}}).WithCancel(cancel);

  auto id = RunSync(api_->GetUserIDByToken(ctx, "tok"));
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->String(), kUser);
  EXPECT_EQ(script_.Last<pb::GetUserIDByTokenRequest>("GetUserIDByToken").token(), "tok");
  auto md = script_.LastMetadata();
  // The ASSERT has to come before the find, whose iterator is dereferenced without a check.
  ASSERT_EQ(md.count("x-request-id"), 1u);
  EXPECT_EQ(md.find("x-request-id")->second, "req-7");
}

TEST_F(ApiVideoTest, GetUserIDByTokenFailuresAreLogged) {
  pb::GetUserIDByTokenResponse answer;
  // The RPC itself succeeds here and only the conversion of its answer fails, which is why the
  // error below carries no gRPC code.
  answer.set_user_id("not-a-uuid");
  script_.Answer("GetUserIDByToken", answer);
  auto bad = RunSync(api_->GetUserIDByToken(ctx_, "tok"));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Grpc().has_value());
  EXPECT_EQ(logs_.Count("grpc-murn-video-api GetUserIDByToken parse user id with err "), 1);

  // From here the same method fails at the RPC level, so this time the status code must survive
  // into the error.
  script_.Fail("GetUserIDByToken", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "expired"));
  auto failed = RunSync(api_->GetUserIDByToken(ctx_, "tok"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Grpc(), GrpcCode::kUnauthenticated);
  // The two spaces before the second method name are part of the logged text; the match fails if
  // they are tidied away.
  EXPECT_EQ(logs_.Count("grpc-murn-video-api GetUserIDByToken  GetUserIDByToken with err rpc "
                        "error: code = Unauthenticated desc = expired"),
            1);
}

TEST_F(ApiVideoTest, AccessChecksSendBothIdsAndReturnBothFlags) {
  pb::HasAccessToRecordResponse rec;
  rec.set_has_access(true);
  rec.set_is_on_cloud(false);
  script_.Answer("HasAccessToRecord", rec);
  pb::HasAccessToChannelResponse chan;
  chan.set_has_access(false);
  chan.set_is_on_cloud(true);
  script_.Answer("HasAccessToChannel", chan);

  auto r = RunSync(api_->HasAccessToRecord(ctx_, Uuid{}, U(kRecord)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (domain::RecordAccess{true, false}));
  auto rq = script_.Last<pb::HasAccessToRecordRequest>("HasAccessToRecord");
  EXPECT_EQ(rq.user_id(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(rq.record_id(), kRecord);

  auto c = RunSync(api_->HasAccessToChannel(ctx_, U(kUser), U(kOther)));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (domain::RecordAccess{false, true}));
  auto cq = script_.Last<pb::HasAccessToChannelRequest>("HasAccessToChannel");
  EXPECT_EQ(cq.user_id(), kUser);
  EXPECT_EQ(cq.channel_id(), kOther);
  EXPECT_TRUE(logs_.Lines().empty());
}

// The hot calls reuse their messages on a thread: each call sends only its own IDs and reads only
// its own answer, whatever the one before it held.
TEST_F(ApiVideoTest, ConsecutiveCallsOnAThreadSendAndReadOnlyTheirOwnFields) {
  struct Case {
    const char* user;
    const char* record;
    bool has_access, on_cloud;
    const char* id;  // of the file document
    const char* data;
  } cases[] = {
      {kUser, kRecord, true, true, kOther, R"({"s3_id":"a-long-store-name","files":[1,2,3]})"},
      {kOther, kUser, false, false, kRecord, ""},
      {"00000000-0000-0000-0000-000000000000", kOther, false, true, kUser, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    pb::HasAccessToRecordResponse access;
    access.set_has_access(c.has_access);
    access.set_is_on_cloud(c.on_cloud);
    script_.Answer("HasAccessToRecord", access);
    auto r = RunSync(api_->HasAccessToRecord(ctx_, U(c.user), U(c.record)));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, (domain::RecordAccess{c.has_access, c.on_cloud}));
    auto rq = script_.Last<pb::HasAccessToRecordRequest>("HasAccessToRecord");
    EXPECT_EQ(rq.user_id(), c.user);
    EXPECT_EQ(rq.record_id(), c.record);

    pb::GetRecordFileByRecordIDResponse file;
    file.set_id(c.id);
    file.set_record_id(c.record);
    file.set_filedata(c.data);
    script_.Answer("GetRecordFileByRecordID", file);
    auto f = RunSync(api_->GetRecordFileDataByRecordID(ctx_, U(c.record)));
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f->ID, U(c.id));
    EXPECT_EQ(f->FileData, c.data);
    EXPECT_EQ(
        script_.Last<pb::GetRecordFileByRecordIDRequest>("GetRecordFileByRecordID").recordid(),
        c.record);
  }
}

TEST_F(ApiVideoTest, AccessCheckFailuresKeepTheStatusAndAreLogged) {
  // The codes differ between the two methods, so a client that reported one fixed code for a
  // failed check would be caught.
  script_.Fail("HasAccessToRecord", grpc::Status(grpc::StatusCode::NOT_FOUND, "no record"));
  script_.Fail("HasAccessToChannel", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  auto r = RunSync(api_->HasAccessToRecord(ctx_, U(kUser), U(kRecord)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Grpc(), GrpcCode::kNotFound);
  // Message() holds the bare text from the peer, while the log line further down wraps the same
  // text in the code and the "rpc error" prefix.
  EXPECT_EQ(r.error().Message(), "no record");
  auto c = RunSync(api_->HasAccessToChannel(ctx_, U(kUser), U(kRecord)));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Grpc(), GrpcCode::kPermissionDenied);
  EXPECT_EQ(logs_.Count("grpc-murn-video-api HasAccessToRecord  HasAccessToRecord with err rpc "
                        "error: code = NotFound desc = no record"),
            1);
  // Only the start of the line is matched here; the full form with code and description is covered
  // by the record check above.
  EXPECT_EQ(logs_.Count("grpc-murn-video-api HasAccessToChannel  HasAccessToChannel with err"), 1);
}

TEST_F(ApiVideoTest, GetRecordMapsTheAnswer) {
  pb::GetRecordResponse answer;
  answer.set_record_id("rec-1");
  answer.set_s3_dir_path("dir/rec-1");
  *answer.mutable_record_start_at() = Ts(1700000000, 5);
  *answer.mutable_record_end_at() = Ts(1700003600);
  *answer.mutable_expiration_time() = Ts(1893456000);  // 2030-01-01
  *answer.mutable_deleted_at() = Ts(946684800);        // 2000-01-01: before the threshold
  // Set on purpose although the record should not carry it: the test below expects UserID to stay
  // empty even when the peer sends one.
  answer.set_user_id(kUser);
  answer.set_source_enc_key("sk");
  answer.set_source_enc_iv("iv");
  answer.set_hls_enc_key("hk");
  answer.set_s3_id("main");
  answer.set_is_on_cloud(true);
  answer.set_tenant_organization_id("org");
  answer.set_event_id("ev");
  answer.set_name("name");
  script_.Answer("GetRecord", answer);

  auto r = RunSync(api_->GetRecord(ctx_, "rec-1"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(script_.Last<pb::GetRecordRequest>("GetRecord").record_id(), "rec-1");
  EXPECT_EQ(r->ID, "rec-1");
  EXPECT_EQ(r->S3DirPath, "dir/rec-1");
  // The start time was sent with 5 nanoseconds, so this fails if the conversion drops the part
  // below one second.
  EXPECT_EQ(r->StartAt, Tp(1700000000) + std::chrono::nanoseconds(5));
  EXPECT_EQ(r->EndAt, Tp(1700003600));
  EXPECT_EQ(r->ExpirationTime, std::optional(Tp(1893456000)));
  // 946684800 is a valid time, but it lies before RecordTimeThreshold(), which falls in April
  // 2000, so it reads as not deleted.
  EXPECT_EQ(r->DeletedAt, std::nullopt);
  EXPECT_EQ(r->UserID, "");  // not taken over
  EXPECT_EQ(r->SourceEncKey, "sk");
  EXPECT_EQ(r->SourceEncIv, "iv");
  EXPECT_EQ(r->HlsEncKey, "hk");
  EXPECT_EQ(r->S3ID, "main");
  EXPECT_TRUE(r->IsOnCloud);
  EXPECT_EQ(r->TenantOrganizationID, "org");
  EXPECT_EQ(r->EventID, "ev");

  // Unset times read as absent; far-future ones saturate instead of overflowing.
  answer.clear_expiration_time();
  *answer.mutable_deleted_at() = Ts(253402300799);  // 9999-12-31
  // The script entry is set again after the message was changed, so the next call is certain to
  // get the new times.
  script_.Answer("GetRecord", answer);
  auto again = RunSync(api_->GetRecord(ctx_, "rec-1"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ExpirationTime, std::nullopt);
  // 253402300799 seconds are about 2.5e20 nanoseconds, while a signed 64-bit count ends near
  // 9.2e18. The value must stick at the maximum, because a wrapped one could land before the
  // threshold and make a deleted record look alive.
  EXPECT_EQ(again->DeletedAt, std::optional(domain::TimePoint::max()));

  script_.Fail("GetRecord", grpc::Status(grpc::StatusCode::INTERNAL, "db"));
  auto failed = RunSync(api_->GetRecord(ctx_, "rec-1"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Grpc(), GrpcCode::kInternal);
  // Two successful calls ran before this one, so the count of 1 belongs to the failed call alone.
  EXPECT_EQ(logs_.Count("api-grpc GetRecord got err:rpc error: code = Internal desc = db"), 1);
}

TEST_F(ApiVideoTest, RecordTimeThresholdIsLocalTime) {
  // std::tm counts years from 1900 and months from 0, so the fields mean 4 April 2000, 01:01:01.
  std::tm tm{};
  tm.tm_year = 100;
  tm.tm_mon = 3;
  tm.tm_mday = 4;
  tm.tm_hour = 1;
  tm.tm_min = 1;
  tm.tm_sec = 1;
  // A negative value lets mktime find out whether daylight saving time applies; a fixed 0 or 1
  // could move the result by an hour in some time zones.
  tm.tm_isdst = -1;
  // mktime reads the fields in the time zone of the process, so the instant differs between
  // machines; the expected value must be computed like this and cannot be a constant.
  const auto base = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // The threshold lies one nanosecond after the full second.
  EXPECT_EQ(RecordTimeThreshold(), base + std::chrono::nanoseconds(1));
}

TEST_F(ApiVideoTest, GetRecordFileDataByRecordIDParsesIdsOrFails) {
  pb::GetRecordFileByRecordIDResponse answer;
  answer.set_id(kOther);
  answer.set_record_id(kRecord);
  // The file data is compared as raw text below; this operation hands the JSON on without parsing
  // it.
  answer.set_filedata(R"({"s3_id":"main"})");
  script_.Answer("GetRecordFileByRecordID", answer);
  auto f = RunSync(api_->GetRecordFileDataByRecordID(ctx_, U(kRecord)));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(script_.Last<pb::GetRecordFileByRecordIDRequest>("GetRecordFileByRecordID").recordid(),
            kRecord);
  EXPECT_EQ(f->ID, U(kOther));
  EXPECT_EQ(f->RecordID, U(kRecord));
  EXPECT_EQ(f->FileData, R"({"s3_id":"main"})");

  // Each pass starts from a fresh copy of the good answer and spoils one id, first id and then
  // record_id, so the failure can only come from that field.
  for (int which : {0, 1}) {
    pb::GetRecordFileByRecordIDResponse broken = answer;
    (which == 0 ? *broken.mutable_id() : *broken.mutable_record_id()) = "x";
    script_.Answer("GetRecordFileByRecordID", broken);
    EXPECT_FALSE(RunSync(api_->GetRecordFileDataByRecordID(ctx_, U(kRecord))).ok());
  }

  script_.Fail("GetRecordFileByRecordID", grpc::Status(grpc::StatusCode::NOT_FOUND, "none"));
  auto failed = RunSync(api_->GetRecordFileDataByRecordID(ctx_, U(kRecord)));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Grpc(), GrpcCode::kNotFound);
  ASSERT_EQ(logs_.Count("error: rpc error: code = NotFound desc = none"), 1);
  // Three calls have failed by now, two on parsing and one on the RPC, so a count of 1 means this
  // text was logged for just one of them.
  EXPECT_EQ(logs_.Count("get GetRecordFileDataByRecordID"), 1);
}

// The five image operations: what each sends, and the shared mapping of base_image.
struct ImageCase {
  // Serves as the key into the script and as the trace label, so it must be the exact RPC method
  // name.
  const char* method;
  // Hides the differing parameter lists, so that the loop only has to choose the user id.
  std::function<domain::Task<Result<domain::BaseImage>>(ApiVideoClient&, NullUuid)> call;
  // Returns a new message that the caller must delete. The out pointer refers to the base_image
  // inside it and is valid only as long as that message lives.
  std::function<google::protobuf::Message*(pb::BaseImage**)> answer;  // sets the out pointer
  // Joins the ids of the last request with "|", so one string comparison covers their values and
  // their order.
  std::function<std::string(const fakes::PeerScript&)> sent;          // request fields as text
};

// Runs five operations through the same steps: anonymous call, call with a user, unusable image
// id, missing image, failed RPC. To add an operation, add a table entry; the loop needs no change.
TEST_F(ApiVideoTest, ImageOperationsSendTheirIdsAndMapBaseImage) {
  // The lambdas below capture these two by reference, which is fine because the table is used only
  // inside this test. Their values differ, so swapped ids would be noticed.
  const Uuid a = U(kRecord), b = U(kOther);
  std::vector<ImageCase> cases = {
      {"GetRecordPreview",
       [&](ApiVideoClient& c, NullUuid u) { return c.GetRecordPreview(ctx_, a, b, u); },
       [](pb::BaseImage** img) {
         // A raw new, because the table deals in the base class Message; the loop puts the pointer
         // into a unique_ptr at once.
         auto* m = new pb::GetRecordPreviewResponse;
         *img = m->mutable_base_image();
         return m;
       },
       [](const fakes::PeerScript& s) {
         auto r = s.Last<pb::GetRecordPreviewRequest>("GetRecordPreview");
         return r.record_id() + "|" + r.preview_id() + "|" + r.user_id();
       }},
      {"GetChannelLogo",
       [&](ApiVideoClient& c, NullUuid u) { return c.GetChannelLogo(ctx_, a, b, u); },
       [](pb::BaseImage** img) {
         auto* m = new pb::GetChannelLogoResponse;
         *img = m->mutable_base_image();
         return m;
       },
       [](const fakes::PeerScript& s) {
         auto r = s.Last<pb::GetChannelLogoRequest>("GetChannelLogo");
         return r.channel_id() + "|" + r.logo_id() + "|" + r.user_id();
       }},
      {"GetChannelBanner",
       [&](ApiVideoClient& c, NullUuid u) { return c.GetChannelBanner(ctx_, a, b, u); },
       [](pb::BaseImage** img) {
         auto* m = new pb::GetChannelBannerResponse;
         *img = m->mutable_base_image();
         return m;
       },
       [](const fakes::PeerScript& s) {
         auto r = s.Last<pb::GetChannelBannerRequest>("GetChannelBanner");
         return r.channel_id() + "|" + r.banner_id() + "|" + r.user_id();
       }},
      {"GetPlaylistPreview",
       [&](ApiVideoClient& c, NullUuid u) { return c.GetPlaylistPreview(ctx_, a, u); },
       [](pb::BaseImage** img) {
         auto* m = new pb::GetPlaylistPreviewResponse;
         *img = m->mutable_base_image();
         return m;
       },
       [&](const fakes::PeerScript& s) {
         auto r = s.Last<pb::GetPlaylistPreviewRequest>("GetPlaylistPreview");
         // This request has no image id. kOther is filled in as a constant so that the text has
         // the same three parts as the other cases and the loop can compare them alike.
         return r.playlist_id() + "|" + kOther + "|" + r.user_id();
       }},
      {"GetPlaylistPreviewByID",
       [&](ApiVideoClient& c, NullUuid u) { return c.GetPlaylistPreviewByID(ctx_, a, b, u); },
       [](pb::BaseImage** img) {
         auto* m = new pb::GetPlaylistPreviewByIDResponse;
         *img = m->mutable_base_image();
         return m;
       },
       [](const fakes::PeerScript& s) {
         auto r = s.Last<pb::GetPlaylistPreviewByIDRequest>("GetPlaylistPreviewByID");
         return r.playlist_id() + "|" + r.preview_id() + "|" + r.user_id();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    pb::BaseImage* img = nullptr;
    // Fills img as a side effect, so it must run before the first use of img below.
    std::unique_ptr<google::protobuf::Message> answer(c.answer(&img));
    img->set_id(kOther);
    img->set_image_data(R"({"s3_id":"img"})");
    script_.Answer(c.method, *answer);

    // A NullUuid without a value goes out as an empty user_id, hence the expected text that ends
    // in "|".
    auto anon = RunSync(c.call(*api_, NullUuid{}));
    ASSERT_TRUE(anon.ok()) << anon.error().Text();
    EXPECT_EQ(anon->ID, b);
    EXPECT_EQ(anon->ImageData, R"({"s3_id":"img"})");
    EXPECT_EQ(c.sent(script_), std::string(kRecord) + "|" + kOther + "|");

    // The second member marks the id as present; only then is it sent.
    auto with_user = RunSync(c.call(*api_, NullUuid{U(kUser), true}));
    ASSERT_TRUE(with_user.ok());
    EXPECT_EQ(c.sent(script_), std::string(kRecord) + "|" + kOther + "|" + kUser);

    // Changes the message through img and installs it again; the rest of the answer stays good, so
    // the bad id alone causes the error.
    img->set_id("bad");
    script_.Answer(c.method, *answer);
    EXPECT_FALSE(RunSync(c.call(*api_, NullUuid{})).ok());

    // img pointed into this message and must not be used after the Clear.
    answer->Clear();  // no base_image at all
    script_.Answer(c.method, *answer);
    EXPECT_FALSE(RunSync(c.call(*api_, NullUuid{})).ok());

    script_.Fail(c.method, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
    auto failed = RunSync(c.call(*api_, NullUuid{}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Grpc(), GrpcCode::kNotFound);
  }
  EXPECT_TRUE(logs_.Lines().empty());  // these operations log nothing
}

TEST_F(ApiVideoTest, GetRecordSpritesReturnsThePath) {
  pb::GetRecordSpritesResponse answer;
  answer.set_spritess3path("rec/sprites");
  script_.Answer("GetRecordSprites", answer);
  // A user id marked as present must arrive in the request, as with the image operations.
  auto s = RunSync(api_->GetRecordSprites(ctx_, U(kRecord), NullUuid{U(kUser), true}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "rec/sprites");
  auto rq = script_.Last<pb::GetRecordSpritesRequest>("GetRecordSprites");
  EXPECT_EQ(rq.record_id(), kRecord);
  EXPECT_EQ(rq.user_id(), kUser);
}

TEST_F(ApiVideoTest, GetPlaylistByIDMapsOrFails) {
  pb::GetPlaylistByIDResponse answer;
  // The three ids are all different, so a mix-up between playlist, user and channel would fail one
  // of the comparisons below.
  answer.set_playlist_id(kRecord);
  answer.set_user_id(kUser);
  answer.set_channel_id(kOther);
  *answer.mutable_created_at() = Ts(1700000000);
  answer.set_name("list");
  answer.set_records_counter(42);
  script_.Answer("GetPlaylistByID", answer);
  auto p = RunSync(api_->GetPlaylistByID(ctx_, U(kRecord)));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(script_.Last<pb::GetPlaylistByIDRequest>("GetPlaylistByID").playlist_id(), kRecord);
  EXPECT_EQ(p->ID, U(kRecord));
  EXPECT_EQ(p->UserID, U(kUser));
  EXPECT_EQ(p->ChannelID, U(kOther));
  EXPECT_EQ(p->CreatedAt, Tp(1700000000));
  EXPECT_EQ(p->Name, "list");
  EXPECT_EQ(p->RecordsCounter, 42);

  // One id that does not parse fails the whole call, although the other fields are still good; no
  // half-filled playlist is returned.
  answer.set_channel_id("");
  script_.Answer("GetPlaylistByID", answer);
  EXPECT_FALSE(RunSync(api_->GetPlaylistByID(ctx_, U(kRecord))).ok());

  script_.Fail("GetPlaylistByID", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto failed = RunSync(api_->GetPlaylistByID(ctx_, U(kRecord)));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Grpc(), GrpcCode::kUnavailable);
  // The parse failure just before does not add to this count; the text belongs to the failed RPC.
  EXPECT_EQ(logs_.Count("grpc-murn-video-api GetPlaylistByID  GetPlaylistByID with err"), 1);
}

TEST_F(ApiVideoTest, GetAdBannerMapsOrFails) {
  pb::GetAdBannerResponse answer;
  auto* b = answer.mutable_add_banner();
  b->set_id(kRecord);
  b->set_user_id(kUser);
  b->set_admin_user_id(kOther);
  b->set_object_id(kUser);
  b->set_object_type("channel");
  // The second entry has no file_path and is still kept, so a missing key does not drop an
  // element.
  b->set_banner_data(R"([{"s3_id":"a","file_path":"x.png"},{"s3_id":"b"}])");
  script_.Answer("GetAdBanner", answer);
  auto r = RunSync(api_->GetAdBanner(ctx_, U(kRecord)));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(script_.Last<pb::GetAdBannerRequest>("GetAdBanner").id(), kRecord);
  EXPECT_EQ(r->ID, U(kRecord));
  EXPECT_EQ(r->UserID, U(kUser));
  EXPECT_EQ(r->AdminUserID, U(kOther));
  EXPECT_EQ(r->ObjectID, U(kUser));
  EXPECT_EQ(r->ObjectType, "channel");
  ASSERT_EQ(r->BannerData.size(), 2u);
  EXPECT_EQ(r->BannerData[0].S3ID, "a");
  EXPECT_EQ(r->BannerData[0].FilePath, "x.png");
  EXPECT_EQ(r->BannerData[1].S3ID, "b");

  // Unlike a bad id, banner data that is not JSON is tolerated: the call succeeds with an empty
  // list.
  b->set_banner_data("not json");
  script_.Answer("GetAdBanner", answer);
  auto text = RunSync(api_->GetAdBanner(ctx_, U(kRecord)));
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->BannerData.empty());

  // The banner data is still not JSON at this point, which was just shown to be harmless, so the
  // failure comes from the admin id.
  b->set_admin_user_id("nope");
  script_.Answer("GetAdBanner", answer);
  EXPECT_FALSE(RunSync(api_->GetAdBanner(ctx_, U(kRecord))).ok());

  // With no banner in the answer its ids read as empty text, which cannot become a Uuid, so the
  // call fails and does not return a blank banner.
  script_.Answer("GetAdBanner", pb::GetAdBannerResponse{});
  EXPECT_FALSE(RunSync(api_->GetAdBanner(ctx_, U(kRecord))).ok());
}

}  // namespace
}  // namespace md::peers

// The segment, playlist, record file, image and download operations as values: each is called
// with a typed request over fakes, and its outcome (what to stream, where to redirect, which
// document, or which refusal and why) is checked without an exchange.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "domain/decrypt.h"
#include "fakes/fake_media_gate.h"
#include "handler_fixture.h"
#include "media/operations.h"
#include "media/speech_to_text.h"
#include "util/memory_budget.h"

namespace md::media::testing {
namespace {

// An outcome in one line: what a row of the tables below expects.
std::string Describe(const Outcome& outcome) {
  if (const auto* s = std::get_if<Stream>(&outcome)) {
    return "stream " + s->file.FileName + " " + std::to_string(s->file.FileSize) + " " +
           std::string(s->content_type) + " | " + std::string(s->cache_control) +
           (s->content_length ? "" : " | chunked") +
           (s->attachment.empty() ? "" : " | attachment " + std::string(s->attachment));
  }
  if (const auto* r = std::get_if<Redirect>(&outcome)) return "redirect " + r->url;
  if (const auto* d = std::get_if<Document>(&outcome)) {
    return "document " + d->bytes + " " + std::string(d->type) + " | " +
           std::string(d->cache_control) + (d->revalidate ? " | revalidated" : "");
  }
  const auto& refusal = std::get<Refusal>(outcome);
  std::string text = "refusal " + std::to_string(refusal.status);
  if (refusal.body == Refusal::Body::kText) text += " \"" + refusal.en + "\"";
  if (refusal.body == Refusal::Body::kValidation)
    text += " invalid " + refusal.ru + ": " + refusal.en;
  if (!refusal.lang.empty()) text += " in " + std::string(refusal.lang);
  if (refusal.failure) text += " because " + *refusal.failure;
  return text;
}

struct Row {
  const char* name;
  std::function<void(HandlerTest&)> setup;
  std::string want;
};

class OperationsTest : public HandlerTest {
 public:
  void Seed() override {
    file->Put(kStore, "rec/hls/720p/segment_001.ts", "TS-BYTES-720");
    file->Put(kStore, "rec/hls/master_playlist.m3u8", "#EXTM3U master");
    file->Put(kStore, "rec/hls/720p.m3u8", "#EXTM3U 720p");
    file->Put(kStore, "records/r1/thumbs/a.jpg", "JPEG");
  }

  static RequestInfo Info() {
    RequestInfo rq;
    rq.log = logging::Logger::Discard();
    rq.client_ip = "10.0.0.1";
    return rq;
  }

  template <class Request>
  Outcome Run(Task<Outcome> (*op)(const Frame&, RequestInfo&, const Request&), const Request& req) {
    auto rq = Info();
    return fakes::RunSync(op(H().CommonFrame(), rq, req));
  }
};

const Uuid kRecord = *Uuid::Parse(kRecordID);
const std::string kUnavailable = "rpc error: code = Unavailable desc = down";

TEST_F(OperationsTest, SegmentOutcomes) {
  const SegmentRequest req{kRecord, kRecordID, "720p", "segment_001.ts"};
  const std::string missing = "S3 error: key rec/hls/720p/gone.ts: file not found";
  const Row rows[] = {
      {"streamed from the store",
       {},
       "stream segment_001.ts 12 application/octet-stream | public, max-age=31536000, immutable"},
      {"redirected to a presigned URL",
       [](HandlerTest& t) { t.options.delivery_mode = DeliveryMode::kRedirect; },
       "redirect http://store.test/store1/rec/hls/720p/segment_001.ts?X-Amz-Expires=10"},
      {"presigning fails",
       [](HandlerTest& t) {
         t.options.delivery_mode = DeliveryMode::kRedirect;
         t.file->presign_error = Error("no signing key");
       },
       "refusal 500 because no signing key"},
      {"over the per-minute limit", [](HandlerTest& t) { t.limit = 0; },
       "refusal 429 in ru-RU because Too Many Requests"},
      {"the cloud question fails",
       [](HandlerTest& t) { t.data->access = Error::Grpc(GrpcCode::kUnavailable, "down"); },
       "refusal 406 because " + kUnavailable},
      {"a refused cloud question still streams",
       [](HandlerTest& t) { t.data->access = Error::Grpc(GrpcCode::kPermissionDenied, "no"); },
       "stream segment_001.ts 12 application/octet-stream | public, max-age=31536000, immutable"},
      {"the file document fails",
       [](HandlerTest& t) { t.api->record_file = Error::Grpc(GrpcCode::kNotFound, "no row"); },
       "refusal 500 because rpc error: code = NotFound desc = no row"},
  };
  for (const auto& row : rows) {
    Reset();
    if (row.setup) row.setup(*this);
    EXPECT_EQ(Describe(Run(GetSegment, req)), row.want) << row.name;
  }
  Reset();
  EXPECT_EQ(Describe(Run(GetSegment, SegmentRequest{kRecord, kRecordID, "720p", "gone.ts"})),
            "refusal 404 because " + missing);
}

TEST_F(OperationsTest, PlaylistOutcomes) {
  const PlaylistRequest master{kRecord, kRecordID, "master_playlist.m3u8", true};
  const PlaylistRequest variant{kRecord, kRecordID, "720p.m3u8", false};
  const PlaylistRequest missing_master{kRecord, kRecordID, "master_playlist.m3u8", true};
  const PlaylistRequest missing_variant{kRecord, kRecordID, "1080p.m3u8", false};
  const std::string type = "application/vnd.apple.mpegurl";
  struct PlaylistRow {
    const char* name;
    const PlaylistRequest& req;
    std::function<void(HandlerTest&)> setup;
    std::string want;
  };
  const PlaylistRow rows[] = {
      {"master",
       master,
       {},
       "document #EXTM3U master " + type + " | private, max-age=10 | revalidated"},
      {"variant",
       variant,
       {},
       "document #EXTM3U 720p " + type + " | private, max-age=3600 | revalidated"},
      {"no access", master,
       [](HandlerTest& t) {
         t.data->access = domain::RecordAccess{false, false};
       },
       std::string("refusal 403 because no access to record ") + kRecordID},
      {"the access check fails", variant,
       [](HandlerTest& t) { t.data->access = Error::Grpc(GrpcCode::kUnavailable, "down"); },
       "refusal 406 because " + kUnavailable},
      {"over the per-minute limit", variant, [](HandlerTest& t) { t.limit = 0; },
       "refusal 429 in ru-RU because Too Many Requests"},
      {"a master the store does not have", missing_master,
       [](HandlerTest& t) { t.file->files.clear(); },
       "refusal 404 because S3 error: key rec/hls/master_playlist.m3u8: file not found"},
      {"a variant the store does not have",
       missing_variant,
       {},
       "refusal 500 because S3 error: key rec/hls/1080p.m3u8: file not found"},
      {"a store outage is no absence", master,
       [](HandlerTest& t) { t.file->get_error = Error("connection refused"); },
       "refusal 500 because connection refused"},
      {"over the budget of whole bodies", master,
       [](HandlerTest& t) { t.file->get_error = ErrOverBudget().Wrap("read master"); },
       "refusal 503 because read master: " + ErrOverBudget().Text()},
  };
  for (const auto& row : rows) {
    Reset();
    if (row.setup) row.setup(*this);
    EXPECT_EQ(Describe(Run(GetPlaylist, row.req)), row.want) << row.name;
  }
}

TEST_F(OperationsTest, RecordFileOutcomes) {
  // The part before the count: what the request resolves to, or its answer.
  const auto resolve = [this](std::string_view path) {
    auto rq = Info();
    return fakes::RunSync(
        ResolveRecordFile(H().CommonFrame(), rq, RecordFileRequest{kRecord, kRecordID, path}));
  };
  const auto describe = [](const Resolved<RecordFileTarget>& r) {
    if (const auto* t = std::get_if<RecordFileTarget>(&r)) return "target " + t->name;
    return Describe(std::get<Outcome>(r));
  };
  struct ResolveRow {
    const char* name;
    std::string_view path;
    std::function<void(HandlerTest&)> setup;
    std::string want;
  };
  const ResolveRow rows[] = {
      {"a record file, decoded", "thumbs%2Fa%20b.jpg", {}, "target thumbs/a b.jpg"},
      {"a playlist at once",
       "master_playlist.m3u8",
       {},
       "document #EXTM3U master application/vnd.apple.mpegurl | private, max-age=10 | "
       "revalidated"},
      {"no record file's ending", "a.exe", {}, "refusal 403 \"Forbidden\""},
      {"a malformed escape",
       "a%zz.jpg",
       {},
       "refusal 400 \"decoding file_path query param: invalid URL escape \"%zz\"\""},
      {"a NUL byte",
       "a%00.jpg",
       {},
       "refusal 400 \"decoding file_path query param: the file name holds a NUL byte or is not "
       "UTF-8\""},
      {"no access", "a.jpg",
       [](HandlerTest& t) {
         t.data->access = domain::RecordAccess{false, false};
       },
       std::string("refusal 403 because no access to record ") + kRecordID},
      {"the record cannot be read", "a.jpg",
       [](HandlerTest& t) { t.data->record = Error::Grpc(GrpcCode::kNotFound, "no record"); },
       "refusal 400 invalid RecordID parsing: rpc error: code = NotFound desc = no record"},
  };
  for (const auto& row : rows) {
    Reset();
    if (row.setup) row.setup(*this);
    EXPECT_EQ(describe(resolve(row.path)), row.want) << row.name;
  }

  // The HLS key: its bytes, for no cache to keep.
  Reset();
  auto key = resolve("enc.key");
  ASSERT_TRUE(std::holds_alternative<Outcome>(key));
  const auto* doc = std::get_if<Document>(&std::get<Outcome>(key));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->bytes,
            std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
  EXPECT_EQ(doc->cache_control, "private, no-store");
  EXPECT_FALSE(doc->revalidate);

  // The part after the count: the file under the record's directory.
  const auto get = [this, &resolve](std::string name) {
    auto resolved = resolve("thumbs/a.jpg");
    auto target = std::get<RecordFileTarget>(std::move(resolved));
    target.name = std::move(name);
    auto rq = Info();
    return Describe(fakes::RunSync(GetRecordFile(H().CommonFrame(), rq, target)));
  };
  EXPECT_EQ(get("thumbs/a.jpg"), "stream a.jpg 4 image/jpeg | private, max-age=3600");
  EXPECT_EQ(get("thumbs/b.jpg"),
            "refusal 404 because S3 error: key records/r1/thumbs/b.jpg: file not found");
  EXPECT_EQ(get("../../other/a.jpg"),
            "refusal 403 \"Forbidden\" because file_path ../../other/a.jpg leaves its directory");
}

// Previews, sprites, channel images, playlist previews and ad banners: which file of which size,
// with which type and framing, and the refusals of their lookups and documents.
class ImageOperationsTest : public OperationsTest {
 public:
  void Seed() override {
    OperationsTest::Seed();
    for (const char* size : {"148", "360", "1080"}) {
      file->Put("images", fmt::format("img/{}.jpg", size), "JPEG");
    }
    file->Put("images", "img/360.vtt", "WEBVTT");
    file->Put(kStore, "rec/sprites/s.webp", "WEBP");
    file->Put("images", fmt::format("ad_banners/{0}/object_id/{0}/banner_type/top/720.webp", kId),
              "AD");
    SetFileData(R"({"s3_id":"store1","path":"rec/hls","sprites":"rec/sprites"})");
    SetImage("jpg");
    domain::Playlist playlist;
    playlist.ID = *Uuid::Parse(kId);
    playlist.ChannelID = *Uuid::Parse(kId);
    data->playlist = playlist;
    api->ad_banner = domain::AdBanner{};
    api->ad_banner->BannerData.push_back(domain::DecodeImageData(R"({"s3_id":"images"})"));
  }
  // An image document with files of the sizes 148, 360 and 1080 ending in `ending`.
  void SetImage(std::string_view ending) {
    std::string doc = R"({"s3_id":"images","derivatives":{)";
    for (const char* size : {"148", "360", "1080"}) {
      doc += fmt::format(R"("{0}":{{"file_path":"img/{0}.{1}","size":4}},)", size, ending);
    }
    doc.back() = '}';
    data->image = domain::BaseImage{*Uuid::Parse(kId), doc + "}"};
  }

  static constexpr const char* kId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const Uuid id = *Uuid::Parse(kId);
  const domain::Caller caller;
};

TEST_F(ImageOperationsTest, ImageOutcomes) {
  const RecordPreviewRequest min_preview{kRecord, id, kRecordID, "/p", {"360", true, true},
                                         &caller};
  const RecordPreviewRequest original{kRecord, id, kRecordID, "/p", {"1080", false, false},
                                      &caller};
  const RecordPreviewRequest absent_size{kRecord, id, kRecordID, "/p", {"720", false}, &caller};
  const ChannelImageRequest banner{id, id, kId, "/c", true, {"148"}, true, &caller};
  const PlaylistPreviewRequest by_id{id, id, kId, "/l", {"360", false}, &caller};
  const AdBannerRequest ad{id, id, kId, "top", "720"};
  const std::string cached = " | max-age=3600, immutable";
  struct ImageRow {
    const char* name;
    std::function<Outcome(ImageOperationsTest&)> run;
    std::function<void(ImageOperationsTest&)> setup;
    std::string want;
  };
  const auto preview = [](const RecordPreviewRequest& req) {
    return [&req](ImageOperationsTest& t) { return t.Run(RecordPreview, req); };
  };
  const auto sprite = [](std::string_view name) {
    return [name](ImageOperationsTest& t) {
      return t.Run(RecordSprite, SpriteRequest{kRecord, kRecordID, name});
    };
  };
  const auto channel = [&banner](ImageOperationsTest& t) { return t.Run(ChannelImage, banner); };
  const auto playlist = [&by_id](ImageOperationsTest& t) { return t.Run(PlaylistPreview, by_id); };
  const ImageRow rows[] = {
      {"the small preview with its length",
       preview(min_preview),
       {},
       "stream 360.jpg 4 image/jpeg" + cached},
      {"its subtitles track", preview(min_preview), [](auto& t) { t.SetImage("vtt"); },
       "stream 360.vtt 6 text/vtt" + cached},
      {"the original preview, chunked; .vtt is no type of its", preview(original),
       [](auto& t) {
         t.SetImage("vtt");
         t.file->Put("images", "img/1080.vtt", "WEBVTT");
       },
       "stream 1080.vtt 6 application/octet-stream" + cached + " | chunked"},
      {"a document without the size",
       preview(absent_size),
       {},
       std::string("refusal 404 because image ") + kId + " has no file of size 720"},
      {"an unreadable document", preview(min_preview),
       [](auto& t) {
         t.data->image = domain::BaseImage{Uuid{}, "{not json"};
       },
       "refusal 500 in ru-RU because json: syntax error"},
      {"the lookup fails", preview(min_preview),
       [](auto& t) { t.data->image = Error::Grpc(GrpcCode::kNotFound, "no such image"); },
       "refusal 404 because rpc error: code = NotFound desc = no such image"},
      {"over the per-minute limit", preview(min_preview), [](auto& t) { t.limit = 0; },
       "refusal 429 in ru-RU because Too Many Requests"},
      {"a sprite, chunked",
       sprite("s.webp"),
       {},
       "stream s.webp 4 image/webp" + cached + " | chunked"},
      {"a sprite outside its directory",
       sprite("../hls/720p.m3u8"),
       {},
       "refusal 403 \"Forbidden\" because sprite name ../hls/720p.m3u8 leaves its directory"},
      {"no sprites directory", sprite("s.webp"),
       [](auto& t) { t.SetFileData(R"({"s3_id":"store1","path":"rec/hls"})"); },
       std::string("refusal 404 because record ") + kRecordID + " has no sprites directory"},
      {"a channel banner", channel, {}, "stream 148.jpg 4 image/jpeg" + cached},
      {"no access to the channel", channel,
       [](auto& t) {
         t.data->access = domain::RecordAccess{false, false};
       },
       std::string("refusal 403 because no access to channel ") + kId},
      {"a playlist preview, chunked",
       playlist,
       {},
       "stream 360.jpg 4 image/jpeg" + cached + " | chunked"},
      {"the playlist lookup fails", playlist,
       [](auto& t) { t.data->playlist = Error::Grpc(GrpcCode::kUnavailable, "down"); },
       "refusal 406 because " + kUnavailable},
      {"an ad banner, its key from the request",
       [&ad](auto& t) { return t.Run(AdBanner, ad); },
       {},
       "stream 720.webp 2 image/webp" + cached},
      {"an ad banner without an image document", [&ad](auto& t) { return t.Run(AdBanner, ad); },
       [](auto& t) { t.api->ad_banner->BannerData.clear(); },
       std::string("refusal 404 because ad banner ") + kId + " has no image document"},
  };
  for (const auto& row : rows) {
    Reset();
    if (row.setup) row.setup(*this);
    EXPECT_EQ(Describe(row.run(*this)), row.want) << row.name;
  }
}

// An audit service that keeps each report in one line.
class RecordingAudit : public domain::Audit {
 public:
  domain::Task<Status> SendAuditMessage(const Context&, std::string event, std::string payload,
                                        domain::Headers headers, std::string user_id,
                                        std::string user_ip) override {
    reports.push_back(event + " " + payload + " " + headers["user-agent"] + " " + user_id + " " +
                      user_ip);
    co_return Ok();
  }
  std::vector<std::string> reports;
};

// An emotion policy with one answer for every organization.
class FixedPolicy : public domain::CgfsToolService {
 public:
  domain::Task<Result<bool>> GetEmotionEnabled(const Context&, Uuid) override { co_return answer; }
  Result<bool> answer = false;
};

// Subtitles and summaries: where they come from (the store, converted; the cloud instance), the
// download's name and type, the emotion labels, and the refusals and internal failures.
class DownloadOperationsTest : public OperationsTest {
 public:
  static constexpr const char* kFileID = "11111111-2222-4333-8444-555555555555";
  static constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";
  static constexpr const char* kDoc =
      R"({"data":[{"dttm_start":"00:00:01","dttm_end":"00:00:02","text":"hi","emotion_id":"joy"}]})";

  void Seed() override {
    OperationsTest::Seed();
    gate = std::make_shared<fakes::FakeMediaGate>();
    audit = std::make_shared<RecordingAudit>();
    policy = std::make_shared<FixedPolicy>();
    options.hls_grpc_client = gate;
    options.audit = audit;
    options.cfgs_tool = policy;
    SetFileData(std::string(R"({"s3_id":"store1","path":"rec/hls","subtitles_json":"asr/)") +
                kFileID + R"(/doc.json","summary":"sum/)" + kFileID + R"(/summary.json"})");
    domain::Record record;
    record.ID = kRecordID;
    record.SourceEncKey = kKeyHex;
    record.SourceEncIv = kKeyHex;
    api->record = record;
    file->Put(kStore, std::string("asr/") + kFileID + "/doc.json", kDoc);
    file->Put(kStore, "asr/doc.json", kDoc);  // the /v1 route's key, without the file ID
    file->Put(kStore, "sum/summary.json", R"({"summary":"short"})");
  }

  static SpeechToTextRequest Asked(SubtitleFormat format) {
    return SpeechToTextRequest{kRecord, kRecordID, format, std::nullopt, "player/1"};
  }
  Resolved<RecordTarget> Resolve(const SpeechToTextRequest& req) {
    auto rq = Info();
    return fakes::RunSync(ResolveSpeechToText(H().CommonFrame(), rq, req));
  }
  // The target as resolved, on the cloud instance or not.
  RecordTarget Target(bool on_cloud = false) {
    auto target = std::get<RecordTarget>(Resolve(Asked(SubtitleFormat::kVtt)));
    target.on_cloud = on_cloud;
    return target;
  }
  static std::string Encrypted(std::string_view plain) {
    return domain::DecryptFile(kKeyHex, kKeyHex, plain).value();
  }

  std::shared_ptr<fakes::FakeMediaGate> gate;
  std::shared_ptr<RecordingAudit> audit;
  std::shared_ptr<FixedPolicy> policy;
};

// A download's outcome in one line, a stream's bytes after "=".
std::string DescribeDownload(const Result<Outcome>& outcome) {
  if (!outcome) {
    return std::string(outcome.error().IsInternal() ? "internal failure: " : "failure: ") +
           outcome.error().Text();
  }
  std::string text = Describe(*outcome);
  if (const auto* s = std::get_if<Stream>(&*outcome)) text += " = " + s->file.FileContent;
  return text;
}

TEST_F(DownloadOperationsTest, DownloadOutcomes) {
  const std::string vtt =
      "stream speech-to-text.vtt 42 text/vtt; charset=utf-8 | private, "
      "no-cache | attachment speech-to-text.vtt = "
      "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhi\t\n";
  const auto json = [](std::string_view labels) {
    const std::string body =
        std::string(R"([{"startTime":1,"endTime":2,"text":"hi")") + std::string(labels) + "}]";
    return fmt::format(
        "stream speech-to-text.json {} application/json | private, no-cache | attachment "
        "speech-to-text.json = {}",
        body.size(), body);
  };
  const std::string summary =
      "stream summary.json 19 application/json; charset=utf-8 | private, "
      "no-cache | attachment summary.json = {\"summary\":\"short\"}";
  using Call = std::function<Result<Outcome>(DownloadOperationsTest&)>;
  const auto route = [](SubtitleFormat format, std::optional<Uuid> organization = std::nullopt) {
    return [format, organization](DownloadOperationsTest& t) {
      auto req = Asked(format);
      req.organization = organization;
      const auto target = t.Target(t.options.download_cloud_files);
      auto rq = Info();
      return fakes::RunSync(GetSpeechToText(t.H().CommonFrame(), rq, req, target));
    };
  };
  const auto file_route = [](bool summary_json) {
    return [summary_json](DownloadOperationsTest& t) {
      const auto target = t.Target(t.options.download_cloud_files);
      auto rq = Info();
      SpeechToTextDownloads downloads;
      const Frame& frame = t.H().CommonFrame();
      return fakes::RunSync(summary_json
                                ? downloads.getSummaryJSON(frame, rq, target, "player/1")
                                : downloads.getSubtitlesVTT(frame, rq, target, "player/1"));
    };
  };
  const auto cloud = [](auto&& more) {
    return [more](DownloadOperationsTest& t) {
      t.options.download_cloud_files = true;
      more(t);
    };
  };
  const Uuid org = *Uuid::Parse(kUserText);
  const std::string missing = "refusal 404 because S3 error: key ";
  struct DownloadRow {
    const char* name;
    Call run;
    std::function<void(DownloadOperationsTest&)> setup;
    std::string want;
  };
  const DownloadRow rows[] = {
      {"WebVTT from the store", route(SubtitleFormat::kVtt), {}, vtt},
      {"JSON without an organization: no labels", route(SubtitleFormat::kJson), {}, json("")},
      {"JSON whose policy keeps the labels", route(SubtitleFormat::kJson, org),
       [](auto& t) { t.policy->answer = true; }, json(R"(,"emotion_id":"joy")")},
      {"JSON whose policy is off", route(SubtitleFormat::kJson, org), {}, json("")},
      {"JSON whose policy cannot be asked: no labels", route(SubtitleFormat::kJson, org),
       [](auto& t) { t.policy->answer = Error("policy down"); }, json("")},
      {"over the per-minute limit", route(SubtitleFormat::kVtt), [](auto& t) { t.limit = 0; },
       "refusal 429 in ru-RU because Too Many Requests"},
      {"a document the store does not have", route(SubtitleFormat::kVtt),
       [](auto& t) { t.file->files.clear(); },
       missing + "asr/" + kFileID + "/doc.json: file not found"},
      {"a record without the document", route(SubtitleFormat::kVtt),
       [](auto& t) { t.SetFileData(R"({"s3_id":"store1","path":"rec/hls"})"); },
       "refusal 404 because the record names no such document"},
      {"an encrypted document", route(SubtitleFormat::kVtt),
       [](auto& t) {
         t.file->Put(kStore, std::string("asr/") + kFileID + "/doc.json", Encrypted(kDoc));
       },
       vtt},
      {"a document that is neither JSON nor decrypts to it", route(SubtitleFormat::kVtt),
       [](auto& t) { t.file->Put(kStore, std::string("asr/") + kFileID + "/doc.json", "{x"); },
       "refusal 404 because json: syntax error"},
      {"a time the converter does not accept", route(SubtitleFormat::kJson),
       [](auto& t) {
         t.file->Put(kStore, std::string("asr/") + kFileID + "/doc.json",
                     R"({"data":[{"dttm_start":"00:01","dttm_end":"00:00:02","text":"x"}]})");
       },
       "internal failure: subtitle time \"00:01\" is not hours:minutes:seconds"},
      {"the cloud's subtitles, unlimited", route(SubtitleFormat::kVtt), cloud([](auto& t) {
         t.limit = 0;
         t.gate->subtitles = std::pair<std::string, std::string>{"[]", "WEBVTT\n"};
       }),
       "stream speech-to-text.vtt 7 text/vtt; charset=utf-8 | private, no-cache | attachment "
       "speech-to-text.vtt = WEBVTT\n"},
      {"the cloud fails", route(SubtitleFormat::kJson),
       cloud([](auto& t) { t.gate->subtitles = Error("cloud down"); }),
       "refusal 500 \"get file stream: cloud down\" because cloud down"},
      {"no cloud client", route(SubtitleFormat::kJson),
       cloud([](auto& t) { t.options.hls_grpc_client = nullptr; }),
       "refusal 500 \"get file stream: media gate client is not configured\" because media gate "
       "client is not configured"},
      {"the /v1 route's WebVTT, its key without the file ID", file_route(false),
       [](auto& t) {
         t.file->files.erase({kStore, std::string("asr/") + kFileID + "/doc.json"});
       },
       vtt},
      {"a summary as stored", file_route(true), {}, summary},
      {"an encrypted summary", file_route(true),
       [](auto& t) {
         t.file->Put(kStore, "sum/summary.json", Encrypted(R"({"summary":"short"})"));
       },
       summary},
      {"a summary that does not decrypt", file_route(true),
       [](auto& t) {
         t.file->Put(kStore, "sum/summary.json", "not json");
         t.api->record->SourceEncKey = "00";
       },
       "refusal 404 because crypto/aes: invalid key size 1"},
      {"an empty summary", file_route(true),
       [](auto& t) { t.file->Put(kStore, "sum/summary.json", ""); },
       "refusal 404 because summary is empty"},
      {"a summary the store does not have", file_route(true),
       [](auto& t) { t.file->files.clear(); }, missing + "sum/summary.json: file not found"},
      {"an empty summary from the cloud", file_route(true),
       cloud([](auto& t) { t.gate->summary = std::string(); }),
       "refusal 404 because summary is empty"},
      {"a summary from the cloud", file_route(true),
       cloud([](auto& t) { t.gate->summary = std::string("{}"); }),
       "stream summary.json 2 application/json; charset=utf-8 | private, no-cache | attachment "
       "summary.json = {}"},
  };
  for (const auto& row : rows) {
    Reset();
    if (row.setup) row.setup(*this);
    EXPECT_EQ(DescribeDownload(row.run(*this)), row.want) << row.name;
  }
}

TEST_F(DownloadOperationsTest, ResolveOutcomes) {
  const auto describe = [](const Resolved<RecordTarget>& r) {
    if (const auto* t = std::get_if<RecordTarget>(&r)) {
      return "target " + t->record.ID + " " + t->file.row.ID.String() +
             (t->on_cloud ? " cloud" : " local");
    }
    return Describe(std::get<Outcome>(r));
  };
  const std::string target = std::string("target ") + kRecordID + " " + kFileID;
  struct ResolveRow {
    const char* name;
    SubtitleFormat format;
    std::function<void(HandlerTest&)> setup;
    std::string want;
  };
  const ResolveRow rows[] = {
      {"granted", SubtitleFormat::kJson, {}, target + " local"},
      {"on the cloud", SubtitleFormat::kVtt,
       [](auto& t) {
         t.data->access = domain::RecordAccess{true, true};
       },
       target + " cloud"},
      {"no access", SubtitleFormat::kVtt,
       [](auto& t) {
         t.data->access = domain::RecordAccess{false, false};
       },
       std::string("refusal 403 because no access to record ") + kRecordID},
      {"the file document fails", SubtitleFormat::kVtt,
       [](auto& t) { t.api->record_file = Error::Grpc(GrpcCode::kNotFound, "no row"); },
       "refusal 500 because rpc error: code = NotFound desc = no row"},
      {"JSON needs the subtitles document", SubtitleFormat::kJson,
       [](auto& t) { t.SetFileData(R"({"s3_id":"store1"})"); },
       "refusal 404 because record has no subtitles"},
      {"WebVTT goes on without it", SubtitleFormat::kVtt,
       [](auto& t) { t.SetFileData(R"({"s3_id":"store1"})"); }, target + " local"},
      {"the record cannot be read", SubtitleFormat::kVtt,
       [](auto& t) { t.api->record = Error::Grpc(GrpcCode::kNotFound, "no record"); },
       "refusal 404 because rpc error: code = NotFound desc = no record"},
  };
  for (const auto& row : rows) {
    Reset();
    if (row.setup) row.setup(*this);
    EXPECT_EQ(describe(Resolve(Asked(row.format))), row.want) << row.name;
  }
}

TEST_F(DownloadOperationsTest, EveryDownloadIsReportedButNoHead) {
  const auto target = Target();
  const Frame& frame = H().CommonFrame();
  auto rq = Info();
  rq.user_id = *Uuid::Parse(kUserText);
  ASSERT_TRUE(fakes::RunSync(GetSpeechToText(frame, rq, Asked(SubtitleFormat::kVtt), target)));
  SpeechToTextDownloads downloads;
  ASSERT_TRUE(fakes::RunSync(downloads.getSummaryJSON(frame, rq, target, "browser/2")));
  rq.read.head = true;
  ASSERT_TRUE(fakes::RunSync(downloads.getSubtitlesVTT(frame, rq, target, "browser/2")));
  const std::string payload =
      std::string(R"({"record_id":")") + kRecordID + R"(","url":")" + kRecordID + R"("})";
  EXPECT_EQ(audit->reports,
            (std::vector<std::string>{std::string(kSubtitlesDownloaded) + " " + payload +
                                          " player/1 " + kUserText + " 10.0.0.1",
                                      std::string(kSummaryDownloaded) + " " + payload +
                                          " browser/2 " + kUserText + " 10.0.0.1"}));
}

}  // namespace
}  // namespace md::media::testing

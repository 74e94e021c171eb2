// Images: which size each operation serves and with which headers, the failure tables of the
// record, channel, playlist and ad banner operations, the access keys (as received for records and
// channels, canonical for playlists, shared between channel and playlist), the cloud path's local
// copy name, sprites kept inside their directory, and incomplete documents.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "util/strings.h"

namespace md::media::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPreviewID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The IDs are in lower-case canonical text, so ToUpper() gives a second spelling of the same UUID;
// the access key and banner key tests depend on that.
constexpr const char* kChannelID = "c4a7e1d2-3b5f-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kLogoID = "e1f2a3b4-c5d6-4e7f-8a9b-0c1d2e3f4a5b";
constexpr const char* kPlaylistID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kObjectID = "3f2e1d0c-9b8a-4776-8554-433221100fed";
// Must equal the "s3_id" that ImageDoc() writes, because the seeded files are looked up in that
// store.
constexpr const char* kImageStore = "images";
constexpr const char* kCacheControl = "max-age=3600, immutable";

// An image document with a file for each given size, named "img/<size>.<ending>".
std::string ImageDoc(std::initializer_list<std::string_view> sizes, std::string ending = "jpg") {
  // The top-level img/source.png is never put in the store, so an operation that served it instead
  // of a derivative would fail with a missing file.
  std::string out = R"({"s3_id":"images","file_path":"img/source.png","derivatives":{)";
  bool first = true;
  for (auto size : sizes) {
    if (!first) out += ",";
    first = false;
    // For "360" and "jpg" this adds "360":{"file_path":"img/360.jpg","size":3}. The stated size of
    // 3 differs on purpose from the seeded content's 7 bytes, so a length taken from the document
    // would show up.
    out += fmt::format(R"("{0}":{{"file_path":"img/{0}.{1}","size":3}})", size, ending);
  }
  return out + "}}";
}

class ImagesTest : public HandlerTest {
 public:
  void Seed() override {
    for (const char* size : {"32", "64", "128", "148", "296", "360", "720", "1080"}) {
      // The content names its own size and ending, for instance "360-jpg", so a response body
      // tells which file was read.
      for (const char* ending : {"jpg", "jpeg", "png", "webp", "vtt", "bin"}) {
        file->Put(kImageStore, fmt::format("img/{}.{}", size, ending),
                  fmt::format("{}-{}", size, ending));
      }
    }
    SetImage(ImageDoc({"32", "64", "128", "148", "296", "360", "720", "1080"}));
    domain::Playlist p;
    p.ID = *Uuid::Parse(kPlaylistID);
    // Access to a playlist is decided by its channel, and this link is what lets playlist and
    // channel requests share a grant.
    p.ChannelID = *Uuid::Parse(kChannelID);
    data->playlist = p;
  }
  void SetImage(std::string doc) {
    // The fake gives this one document to each kind of image lookup; which lookup was asked is
    // seen in data->image_calls. The text is stored unparsed, so it may be malformed.
    data->image = domain::BaseImage{*Uuid::Parse(kPreviewID), std::move(doc)};
  }

  // A request of `path` (its directory names the local copy) with its parameters.
  std::unique_ptr<fakes::FakeExchange> Get(std::string path, Params params, std::string lang = "") {
    auto fx = Request(std::move(params), std::move(lang));
    // With cloud downloads on, the directory part of this path becomes part of the local copy's
    // name.
    fx->request.target = std::move(path);
    return fx;
  }

  static Params PreviewParams(std::string record, std::string preview, std::string res = "") {
    Params p{{"record_id", std::move(record)}, {"preview_id", std::move(preview)}};
    // An empty size is left out altogether, which suits the operations with a fixed size and gives
    // the derivative ones a missing parameter.
    if (!res.empty()) p.emplace_back("resolution", std::move(res));
    return p;
  }
  // Logo and banner requests differ just in the name of the image parameter, so id_name is
  // "logo_id" or "banner_id".
  static Params ChannelParams(std::string id_name, std::string channel, std::string image,
                              std::string res = "") {
    Params p{{id_name, std::move(image)}, {"channel_id", std::move(channel)}};
    if (!res.empty()) p.emplace_back("resolution", std::move(res));
    return p;
  }
  static Params PlaylistParams(std::string playlist, std::string preview, std::string res) {
    Params p{{"playlist_id", std::move(playlist)}, {"resolution", std::move(res)}};
    // An empty preview is omitted, as for the operation that takes no preview ID. A request with
    // an empty preview_id has to be spelled out by hand, as the failure table does.
    if (!preview.empty()) p.emplace_back("preview_id", std::move(preview));
    return p;
  }
  static Params AdParams(std::string banner, std::string object, std::string type,
                         std::string res) {
    return {{"banner_id", std::move(banner)},
            {"object_id", std::move(object)},
            {"banner_type", std::move(type)},
            {"resolution", std::move(res)}};
  }
};

// ---- which file, which headers -----------------------------------------------------------------

TEST_F(ImagesTest, EachOperationServesItsSizeWithItsHeaders) {
  // The directories follow the real routes, though the operations are called directly and take
  // their IDs from the parameters.
  const std::string preview_dir =
      std::string("/v2/records/") + kRecordID + "/previews/" + kPreviewID;
  const std::string logo_dir = std::string("/v2/channels/") + kChannelID + "/logo/" + kLogoID;
  const std::string banner_dir = std::string("/v2/channels/") + kChannelID + "/banner/" + kLogoID;
  const std::string pl_dir = std::string("/v2/playlists/") + kPlaylistID + "/preview";
  struct Case {
    const char* name;
    Op op;
    std::string path;
    Params params;
    std::string lookup;  // the image lookup asked
    std::string size;    // the file served
    bool content_length;
  };
  // "Original" means the largest derivative here: 1080 for previews, 128 for logos and 296 for
  // banners. Content-Length is expected for the smallest preview and for the channel images, but
  // not for the other record previews or for playlists.
  const Case cases[] = {
      {"preview min", &Handler::GetMinPreview, preview_dir + "/min",
       PreviewParams(kRecordID, kPreviewID), "GetRecordPreview", "360", true},
      {"preview original", &Handler::GetOriginalPreview, preview_dir + "/original",
       PreviewParams(kRecordID, kPreviewID), "GetRecordPreview", "1080", false},
      {"preview 720", &Handler::GetPreviewDerivative, preview_dir + "/720",
       PreviewParams(kRecordID, kPreviewID, "720"), "GetRecordPreview", "720", false},
      {"logo min", &Handler::GetChannelMinLogo, logo_dir + "/min",
       ChannelParams("logo_id", kChannelID, kLogoID), "GetChannelLogo", "32", true},
      {"logo original", &Handler::GetChannelOriginalLogo, logo_dir + "/original",
       ChannelParams("logo_id", kChannelID, kLogoID), "GetChannelLogo", "128", true},
      {"logo 64", &Handler::GetChannelLogoDerivative, logo_dir + "/64",
       ChannelParams("logo_id", kChannelID, kLogoID, "64"), "GetChannelLogo", "64", true},
      {"banner min", &Handler::GetChannelMinBanner, banner_dir + "/min",
       ChannelParams("banner_id", kChannelID, kLogoID), "GetChannelBanner", "148", true},
      {"banner original", &Handler::GetChannelOriginalBanner, banner_dir + "/original",
       ChannelParams("banner_id", kChannelID, kLogoID), "GetChannelBanner", "296", true},
      {"banner 296", &Handler::GetChannelBannerDerivative, banner_dir + "/296",
       ChannelParams("banner_id", kChannelID, kLogoID, "296"), "GetChannelBanner", "296", true},
      {"playlist 1080", &Handler::GetPlaylistPreview, pl_dir + "/1080",
       PlaylistParams(kPlaylistID, "", "1080"), "GetPlaylistPreview", "1080", false},
      {"playlist by id 360", &Handler::GetPlaylistPreviewByID, pl_dir + "/" + kPreviewID + "/360",
       PlaylistParams(kPlaylistID, kPreviewID, "360"), "GetPlaylistPreviewByID", "360", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the recorded calls from empty, which the exact counts of one store call and one
    // lookup below rely on.
    Reset();
    auto fx = Get(c.path, c.params);
    ASSERT_TRUE(Run(c.op, *fx).ok());
    ASSERT_EQ(fx->writer.StatusCode(), 200) << fx->writer.Body();
    EXPECT_EQ(fx->writer.Body(), c.size + "-jpg");
    const auto& h = fx->writer.SentHeader();
    EXPECT_EQ(h.Get("Filename"), c.size + ".jpg");
    EXPECT_EQ(h.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(h.Get("Cache-Control"), kCacheControl);
    EXPECT_EQ(h.Has("Content-Length"), c.content_length);
    if (c.content_length) {
      // The body is the size, a dash and "jpg", so its length is the digits plus 4: 7 for
      // "360-jpg" and 8 for "1080-jpg".
      EXPECT_EQ(h.Get("Content-Length"), std::to_string(c.size.size() + 4));
    }
    // The store is the document's, the key its size's file; an anonymous caller is sent as none.
    ASSERT_EQ(file->calls.size(), 1u);
    // Cloud downloads are off by default in this fixture, so the file is opened directly and no
    // local copy name is involved.
    EXPECT_EQ(file->calls[0].op, "OpenFile");
    EXPECT_EQ(file->calls[0].store_id, kImageStore);
    EXPECT_EQ(file->calls[0].key, "img/" + c.size + ".jpg");
    ASSERT_EQ(data->image_calls.size(), 1u);
    EXPECT_EQ(data->image_calls[0].op, c.lookup);
    EXPECT_FALSE(data->image_calls[0].user.valid);
  }
}

// The type comes from the ending of the file named in the document, but the operations know
// different endings: the same .vtt file is text/vtt for the smallest preview and plain bytes for
// the original one.
TEST_F(ImagesTest, ContentTypeByEnding) {
  struct Case {
    Op op;
    Params params;
    std::string ending;
    std::string type;
  };
  const auto min = PreviewParams(kRecordID, kPreviewID);
  const auto logo = ChannelParams("logo_id", kChannelID, kLogoID);
  const Case cases[] = {
      {&Handler::GetMinPreview, min, "jpeg", "image/jpeg"},
      {&Handler::GetMinPreview, min, "png", "image/png"},
      {&Handler::GetMinPreview, min, "webp", "image/webp"},
      {&Handler::GetMinPreview, min, "vtt", "text/vtt"},  // only the smallest preview knows .vtt
      {&Handler::GetMinPreview, min, "bin", "application/octet-stream"},
      {&Handler::GetOriginalPreview, min, "vtt", "application/octet-stream"},
      {&Handler::GetChannelMinLogo, logo, "png", "image/png"},
      {&Handler::GetChannelMinLogo, logo, "vtt", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending + " " + c.type);
    Reset();
    // Replaces the seeded document after Reset() and lists the sizes these operations ask for: 360
    // and 1080 for previews, 32 for the smallest logo.
    SetImage(ImageDoc({"32", "128", "360", "1080"}, c.ending));
    auto fx = Get("/v2/x/min", c.params);
    ASSERT_TRUE(Run(c.op, *fx).ok());
    ASSERT_EQ(fx->writer.StatusCode(), 200) << fx->writer.Body();
    EXPECT_EQ(fx->writer.SentHeader().Get("Content-Type"), c.type);
  }
}

TEST_F(ImagesTest, CloudCopyIsNamedAfterTheRequestDirectorySizeAndFileName) {
  options.download_cloud_files = true;
  data->access = domain::RecordAccess{true, true};
  file->PutCloud("img/360.jpg", "cloud-360");
  const std::string dir = std::string("/v2/records/") + kRecordID + "/previews/" + kPreviewID;
  auto fx = Get(dir + "/min", PreviewParams(kRecordID, kPreviewID));
  ASSERT_TRUE(Run(&Handler::GetMinPreview, *fx).ok());
  ASSERT_EQ(fx->writer.StatusCode(), 200);
  EXPECT_EQ(fx->writer.Body(), "cloud-360");
  ASSERT_EQ(file->calls.size(), 1u);
  EXPECT_EQ(file->calls[0].op, "GetCloudFile");
  EXPECT_EQ(file->calls[0].key, "img/360.jpg");
  EXPECT_EQ(file->calls[0].cache_name, dir + "/360/360.jpg");
  EXPECT_EQ(file->calls[0].store_id, kImageStore);
  EXPECT_TRUE(file->calls[0].use_local_copy);

  // Two sizes whose files share a name keep separate copies.
  Reset();
  options.download_cloud_files = true;
  data->access = domain::RecordAccess{true, true};
  SetImage(R"({"s3_id":"images","derivatives":{"360":{"file_path":"360/p.jpg"},)"
           R"("1080":{"file_path":"1080/p.jpg"}}})");
  file->PutCloud("360/p.jpg", "small");
  file->PutCloud("1080/p.jpg", "large");
  auto small = Get(dir + "/min", PreviewParams(kRecordID, kPreviewID));
  auto large = Get(dir + "/original", PreviewParams(kRecordID, kPreviewID));
  ASSERT_TRUE(Run(&Handler::GetMinPreview, *small).ok());
  ASSERT_TRUE(Run(&Handler::GetOriginalPreview, *large).ok());
  ASSERT_EQ(file->calls.size(), 2u);
  EXPECT_NE(file->calls[0].cache_name, file->calls[1].cache_name);

  // Ad banners never go to the cloud instance.
  api->ad_banner = domain::AdBanner{};
  api->ad_banner->BannerData.push_back(domain::DecodeImageData(R"({"s3_id":"images"})"));
  file->Put(
      kImageStore,
      fmt::format("ad_banners/{}/object_id/{}/banner_type/top/720.webp", kPreviewID, kObjectID),
      "ad");
  auto ad = Get("/v2/ad_banners/x", AdParams(kPreviewID, kObjectID, "top", "720"));
  ASSERT_TRUE(Run(&Handler::GetAdBanner, *ad).ok());
  EXPECT_EQ(ad->writer.StatusCode(), 200);
  EXPECT_EQ(file->calls.back().op, "OpenFile");
}

// ---- failure tables ----------------------------------------------------------------------------

const auto kDeny = [](HandlerTest& t) { t.data->access = domain::RecordAccess{false, false}; };
const auto kUnavailable = [](HandlerTest& t) {
  t.data->image = Error::Grpc(GrpcCode::kUnavailable, "down");
};
const auto kNotFound = [](HandlerTest& t) {
  t.data->image = Error::Grpc(GrpcCode::kNotFound, "no such image");
};
const auto kNotJson = [](HandlerTest& t) {
  t.data->image = domain::BaseImage{Uuid{}, "{not json"};
};
const auto kWithout360 = [](HandlerTest& t) {
  t.data->image = domain::BaseImage{Uuid{}, ImageDoc({"720", "1080"})};
};
const auto kNoFiles = [](HandlerTest& t) { t.file->files.clear(); };
const auto kStoreDown = [](HandlerTest& t) { t.file->get_error = Error("connection refused"); };

TEST_F(ImagesTest, RecordPreviewFailures) {
  const std::string r = kRecordID;
  const std::string p = kPreviewID;
  // The rows follow the order of the checks: missing parameters, size, IDs, access, image lookup,
  // document, file. The two malformed IDs are answered in Russian even for en-EN, with the ID at
  // fault named in the validation path.
  const FailureCase cases[] = {
      {"record empty", PreviewParams("", p), "", {}, 400, "получение record_id из запроса"},
      {"preview empty en",
       PreviewParams(r, ""),
       "en-EN",
       {},
       400,
       "get preview_id query param from request"},
      {"resolution empty", PreviewParams(r, p), "", {}, 400, "получение resolution из запроса"},
      // The size is checked before any ID.
      {"resolution 480 before ids",
       PreviewParams("x", "y", "480"),
       "en-EN",
       {},
       400,
       "incorrect file resolution"},
      {"resolution ru", PreviewParams(r, p, "64"), "", {}, 400, "неверное разрешение файла"},
      {"record not uuid",
       PreviewParams("x", p, "720"),
       "en-EN",
       {},
       400,
       "Неправильный запрос",
       "RecordID parsing"},
      {"preview not uuid",
       PreviewParams(r, "y", "720"),
       "en-EN",
       {},
       400,
       "Неправильный запрос",
       "PreviewID parsing"},
      {"no access", PreviewParams(r, p, "720"), "en-EN", kDeny, 403, "Forbidden"},
      {"image unavailable", PreviewParams(r, p, "720"), "en-EN", kUnavailable, 406,
       "Not Acceptable"},
      {"image not found", PreviewParams(r, p, "720"), "", kNotFound, 404, "Объект не найден"},
      // A broken document is always answered in Russian.
      {"document not json", PreviewParams(r, p, "720"), "en-EN", kNotJson, 500,
       "Внутренняя ошибка сервера"},
      {"size missing from the document", PreviewParams(r, p, "360"), "en-EN", kWithout360, 404,
       "Not Found"},
      {"file missing", PreviewParams(r, p, "720"), "en-EN", kNoFiles, 404, "Not Found"},
      {"store down", PreviewParams(r, p, "720"), "en-EN", kStoreDown, 500,
       "get file stream: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFailure(&Handler::GetPreviewDerivative, c);
  }
  // The smallest preview misses its size in the same way.
  CheckFailure(&Handler::GetMinPreview,
               {"min without 360", PreviewParams(r, p), "", kWithout360, 404, "Объект не найден"});
}

TEST_F(ImagesTest, RecordPreviewClosingStepAndAccessKeys) {
  // Logged under the original size's name; failures after the parameters count under "GetFile".
  data->access = domain::RecordAccess{false, false};
  auto fx = Get("/v2/x/720", PreviewParams(kRecordID, kPreviewID, "720"));
  ASSERT_TRUE(Run(&Handler::GetPreviewDerivative, *fx).ok());
  EXPECT_EQ(Observations("GetFile"), 1);
  ASSERT_EQ(LinesWith("Method 'GetFile' error").size(), 1u);
  EXPECT_NE(LinesWith("Method 'GetFile' error")[0].find(std::string("request='") + kRecordID),
            std::string::npos);
  auto early = Get("/v2/x/480", PreviewParams(kRecordID, kPreviewID, "480"));
  ASSERT_TRUE(Run(&Handler::GetPreviewDerivative, *early).ok());
  EXPECT_EQ(Observations("GetFile"), 1);  // refused before the closing step: not measured
  EXPECT_FALSE(LinesWith("\"logger\":\"Controller.GetOriginalPreview\"").empty());

  // The record ID is keyed as the path gave it; a granted user is not asked again.
  Reset();
  user = *Uuid::Parse(kUserText);
  const std::string upper = ToUpper(kRecordID);
  for (int i = 0; i < 2; ++i) {
    auto ok = Get("/v2/x/min", PreviewParams(upper, kPreviewID));
    ASSERT_TRUE(Run(&Handler::GetMinPreview, *ok).ok());
    EXPECT_EQ(ok->writer.StatusCode(), 200);
  }
  EXPECT_EQ(data->record_access_calls.size(), 1u);
  EXPECT_TRUE(cache->GetAs<bool>(std::string(kUserText) + upper + "record"));
  EXPECT_TRUE(cache->GetAs<bool>(upper + "record"));
  ASSERT_EQ(data->image_calls.size(), 2u);
  EXPECT_TRUE(data->image_calls[0].user.valid);
  EXPECT_EQ(data->image_calls[0].user.uuid, *user);
}

// ---- sprites -----------------------------------------------------------------------------------

class SpritesTest : public ImagesTest {
 public:
  // Does not call ImagesTest::Seed(), so this suite has no seeded image files or image document,
  // just sprites under the directory named by the file data.
  void Seed() override {
    SetFileData(R"({"s3_id":"store1","path":"rec/hls","sprites":"rec/sprites"})");
    for (const char* name : {"s.jpg", "s.webp", "s.vtt", "s.png", "s.jpeg"}) {
      // Each file's content is its own name, which makes the expected body the requested name.
      file->Put(kStore, std::string("rec/sprites/") + name, name);
    }
  }
  static Params SpriteParams(std::string record, std::string name) {
    return {{"record_id", std::move(record)}, {"filename", std::move(name)}};
  }
};

TEST_F(SpritesTest, ServesTheSpritesDirectoryWithItsOwnTypes) {
  const std::pair<const char*, const char*> cases[] = {{"s.jpg", "image/jpeg"},
                                                       {"s.webp", "image/webp"},
                                                       {"s.vtt", "text/vtt"},
                                                       {"s.png", "application/octet-stream"},
                                                       {"s.jpeg", "application/octet-stream"}};
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    auto fx = Get("/v2/x", SpriteParams(kRecordID, name));
    ASSERT_TRUE(Run(&Handler::GetRecordSprites, *fx).ok());
    ASSERT_EQ(fx->writer.StatusCode(), 200);
    EXPECT_EQ(fx->writer.Body(), name);
    const auto& h = fx->writer.SentHeader();
    EXPECT_EQ(h.Get("Content-Type"), type);
    EXPECT_EQ(h.Get("Cache-Control"), kCacheControl);
    EXPECT_EQ(h.Get("Filename"), name);
    EXPECT_FALSE(h.Has("Content-Length"));
    EXPECT_EQ(file->calls.back().key, std::string("rec/sprites/") + name);
  }
  EXPECT_EQ(data->record_access_calls.size(), 1u);  // granted once, then from the cache

  // On the cloud the key is also the local copy's name.
  Reset();
  options.download_cloud_files = true;
  data->access = domain::RecordAccess{true, true};
  file->PutCloud("rec/sprites/s.vtt", "WEBVTT");
  auto fx = Get("/v2/x", SpriteParams(kRecordID, "s.vtt"));
  ASSERT_TRUE(Run(&Handler::GetRecordSprites, *fx).ok());
  EXPECT_EQ(fx->writer.Body(), "WEBVTT");
  EXPECT_EQ(file->calls.back().cache_name, "rec/sprites/s.vtt");
  EXPECT_TRUE(file->calls.back().use_local_copy);
}

TEST_F(SpritesTest, Failures) {
  const std::string r = kRecordID;
  // "climbs out" shows that a name of ".." is refused as forbidden before any file is opened,
  // while an unknown but ordinary name goes to the store and is a 404. A record without a sprites
  // directory is also a 404, but without a store call.
  const FailureCase cases[] = {
      {"record empty en",
       SpriteParams("", "s.jpg"),
       "en-EN",
       {},
       400,
       "get record_id query param from request"},
      {"filename empty", SpriteParams(r, ""), "", {}, 400, "получение filename из запроса"},
      {"record not uuid",
       SpriteParams("x", "s.jpg"),
       "",
       {},
       400,
       "Неправильный запрос",
       "RecordID parsing"},
      {"no access", SpriteParams(r, "s.jpg"), "", kDeny, 403, "Запрещено"},
      {"file data fails", SpriteParams(r, "s.jpg"), "en-EN",
       [](HandlerTest& t) { t.api->record_file = Error("down"); }, 500, "Internal Server Error"},
      {"missing sprite", SpriteParams(r, "none.jpg"), "en-EN", {}, 404, "Not Found"},
      {"climbs out", SpriteParams(r, ".."), "en-EN", {}, 403, "Forbidden"},
      {"no sprites directory", SpriteParams(r, "s.jpg"), "en-EN",
       [](HandlerTest& t) { t.SetFileData(R"({"s3_id":"store1"})"); }, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFailure(&Handler::GetRecordSprites, c);
    // These rows have to be refused before the store is touched; a status check alone would not
    // notice a read made first.
    if (c.status == 403 || std::string(c.name) == "no sprites directory") {
      EXPECT_TRUE(file->calls.empty());
    }
  }
  // CheckFailure() resets the registry and the log for each row, so the counts cover just the last
  // one.
  EXPECT_EQ(Observations("GetSpritesFile"), 1);  // the last row, after the closing step
  EXPECT_EQ(LinesWith("Method 'GetSpritesFile' error").size(), 1u);
}

// ---- channel images ----------------------------------------------------------------------------

TEST_F(ImagesTest, ChannelFailures) {
  const std::string ch = kChannelID;
  const std::string lg = kLogoID;
  // Pairs a row with its operation, because the channel images have six operations that check and
  // answer alike but differ in sizes and messages.
  struct Row {
    FailureCase c;
    Op op;
  };
  // IDs come before the size here, the opposite of record previews: the "logo" row has no
  // resolution either, yet the answer is about the logo. Bad IDs get a message of their own and no
  // validation path. Logos refuse 148 and banners refuse 64, though each is valid for the other
  // kind.
  const Row rows[] = {
      // The channel is checked first, even when the image ID is malformed too.
      {{"channel first", ChannelParams("logo_id", "x", "y"), "en-EN", {}, 400, "incorrect channel"},
       &Handler::GetChannelMinLogo},
      {{"channel empty", ChannelParams("banner_id", "", lg), "", {}, 400, "некорректный канал"},
       &Handler::GetChannelMinBanner},
      {{"logo", ChannelParams("logo_id", ch, "y"), "", {}, 400, "некорректный логотип"},
       &Handler::GetChannelLogoDerivative},
      {{"banner", ChannelParams("banner_id", ch, "y"), "en-EN", {}, 400, "incorrect banner"},
       &Handler::GetChannelOriginalBanner},
      {{"logo resolution empty",
        ChannelParams("logo_id", ch, lg),
        "en-EN",
        {},
        400,
        "get resolution query param from request"},
       &Handler::GetChannelLogoDerivative},
      {{"logo 148",
        ChannelParams("logo_id", ch, lg, "148"),
        "",
        {},
        400,
        "неверное разрешение файла"},
       &Handler::GetChannelLogoDerivative},
      {{"banner 64",
        ChannelParams("banner_id", ch, lg, "64"),
        "en-EN",
        {},
        400,
        "incorrect file resolution"},
       &Handler::GetChannelBannerDerivative},
      {{"no access", ChannelParams("logo_id", ch, lg), "en-EN", kDeny, 403, "Forbidden"},
       &Handler::GetChannelOriginalLogo},
      {{"lookup unavailable", ChannelParams("banner_id", ch, lg), "", kUnavailable, 406, ""},
       &Handler::GetChannelMinBanner},
      {{"document not json", ChannelParams("logo_id", ch, lg), "en-EN", kNotJson, 500,
        "Внутренняя ошибка сервера"},
       &Handler::GetChannelMinLogo},
      {{"size missing", ChannelParams("logo_id", ch, lg), "en-EN",
        [](HandlerTest& t) {
          // The smallest logo needs size 32, so a valid document with just 64 reaches the
          // missing-size answer.
          t.data->image = domain::BaseImage{Uuid{}, ImageDoc({"64"})};
        },
        404, "Not Found"},
       &Handler::GetChannelMinLogo},
      {{"file missing", ChannelParams("banner_id", ch, lg, "148"), "en-EN", kNoFiles, 404,
        "Not Found"},
       &Handler::GetChannelBannerDerivative},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.c.name);
    CheckFailure(row.op, row.c);
  }
  // Channel images are measured but write no warning line.
  EXPECT_EQ(Observations("GetChannelBanner"), 1);
  EXPECT_TRUE(LinesWith("Method 'GetChannelBanner' error").empty());
}

// The texts and loggers are matched exactly as the operations write them, including lines that
// carry another operation's name, so changing a log message or its logger means changing this
// table.
TEST_F(ImagesTest, ChannelLogLinesGoToTheirLoggers) {
  struct Case {
    Op op;
    Params params;
    std::string text;
    bool named;
  };
  // The lines go on with the user's ID after this; the rows stop short of it, so they do not
  // depend on how an anonymous user is printed.
  const std::string parse_tail = " from request by user id: ";
  // The leading quote in the logo derivative's row ties the text to the start of the message: the
  // same words after "GetChannelMinLogo " would not match. Rows without it can match inside a
  // longer message, and there the named flag tells the loggers apart.
  const Case cases[] = {
      {&Handler::GetChannelMinLogo, ChannelParams("logo_id", "x", kLogoID),
       "GetChannelMinLogo try parse channel id x" + parse_tail, false},
      {&Handler::GetChannelOriginalLogo, ChannelParams("logo_id", "x", kLogoID),
       "try parse channel id x" + parse_tail, true},
      {&Handler::GetChannelOriginalLogo, ChannelParams("logo_id", kChannelID, "y"),
       "GetChannelMinLogo try parse logo id y" + parse_tail, false},
      {&Handler::GetChannelLogoDerivative, ChannelParams("logo_id", kChannelID, "y"),
       "\"try parse logo id y" + parse_tail, false},
      {&Handler::GetChannelBannerDerivative, ChannelParams("banner_id", "x", kLogoID),
       "try parse channel id x" + parse_tail, true},
      {&Handler::GetChannelMinBanner, ChannelParams("banner_id", kChannelID, "y"),
       "GetChannelMinLogo try parse banner id y" + parse_tail, false},
      // The smallest banner logs a failed fetch with the channel text.
      {&Handler::GetChannelMinBanner, ChannelParams("banner_id", kChannelID, kLogoID),
       "try parse channel id " + std::string(kChannelID) + parse_tail, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reset();
    // Needed for the last row, whose IDs are valid and which has to fail while fetching the file.
    // The other rows stop at a malformed ID before that.
    file->files.clear();
    auto fx = Get("/v2/x", c.params);
    ASSERT_TRUE(Run(c.op, *fx).ok());
    auto found = LinesWith(c.text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("\"level\":\"error\""), std::string::npos) << found[0];
    // Compares presence with the flag in both directions: a line marked as unnamed must not carry
    // a Controller logger either.
    EXPECT_EQ(found[0].find("\"logger\":\"Controller.") != std::string::npos, c.named) << found[0];
  }
}

// A logo request that gives the channel in canonical text shares the grant with the channel's
// playlists, and the other way round; a path in another letter case has entries of its own.
TEST_F(ImagesTest, ChannelAndPlaylistShareTheChannelGrant) {
  // A fixed user makes the per-user cache key predictable; it is the text of this ID followed by
  // the channel and the word "channel".
  user = *Uuid::Parse(kUserText);
  auto logo = Get("/v2/x", ChannelParams("logo_id", kChannelID, kLogoID));
  ASSERT_TRUE(Run(&Handler::GetChannelMinLogo, *logo).ok());
  auto pl = Get("/v2/x", PlaylistParams(kPlaylistID, kPreviewID, "720"));
  ASSERT_TRUE(Run(&Handler::GetPlaylistPreviewByID, *pl).ok());
  EXPECT_EQ(pl->writer.StatusCode(), 200);
  // Two requests, one question: the playlist found the grant that the logo request had stored for
  // the channel.
  ASSERT_EQ(data->channel_access_calls.size(), 1u);
  EXPECT_EQ(data->channel_access_calls[0].second, *Uuid::Parse(kChannelID));
  EXPECT_TRUE(cache->GetAs<bool>(std::string(kUserText) + kChannelID + "channel"));

  // Same channel, other spelling: the logo operation keys the grant by the text in the request, so
  // nothing is found under the upper-case key and a second question is asked.
  const std::string upper = ToUpper(kChannelID);
  auto other = Get("/v2/x", ChannelParams("logo_id", upper, kLogoID));
  ASSERT_TRUE(Run(&Handler::GetChannelMinLogo, *other).ok());
  EXPECT_EQ(data->channel_access_calls.size(), 2u);
  EXPECT_TRUE(cache->GetAs<bool>(upper + "channel"));

  // A playlist first, then the logo: still one question.
  Reset();
  user = *Uuid::Parse(kUserText);
  // The reverse order from an empty cache. The channel comes from the playlist's record and is
  // keyed in canonical text, which equals kChannelID as the logo request gives it below.
  auto first = Get("/v2/x", PlaylistParams(kPlaylistID, "", "360"));
  ASSERT_TRUE(Run(&Handler::GetPlaylistPreview, *first).ok());
  auto then = Get("/v2/x", ChannelParams("logo_id", kChannelID, kLogoID, "128"));
  ASSERT_TRUE(Run(&Handler::GetChannelLogoDerivative, *then).ok());
  EXPECT_EQ(then->writer.StatusCode(), 200);
  EXPECT_EQ(data->channel_access_calls.size(), 1u);
}

// ---- playlist previews -------------------------------------------------------------------------

TEST_F(ImagesTest, PlaylistFailures) {
  const std::string pl = kPlaylistID;
  const std::string pv = kPreviewID;
  // As with record previews, the size is judged before the IDs: "resolution 64" has a malformed
  // playlist ID too. When both IDs are malformed, the playlist is the one reported. The store's
  // error text stays as it is, while the words before it follow the request's language.
  const FailureCase cases[] = {
      {"playlist empty",
       PlaylistParams("", pv, "360"),
       "",
       {},
       400,
       "получение playlist_id из запроса"},
      {"preview empty",
       {{"playlist_id", pl}, {"preview_id", ""}, {"resolution", "360"}},
       "en-EN",
       {},
       400,
       "get preview_id query param from request"},
      {"resolution empty",
       PlaylistParams(pl, pv, ""),
       "en-EN",
       {},
       400,
       "get resolution query param from request"},
      {"resolution 64",
       PlaylistParams("x", pv, "64"),
       "en-EN",
       {},
       400,
       "incorrect file resolution"},
      {"playlist not uuid",
       PlaylistParams("x", "y", "360"),
       "",
       {},
       400,
       "Неправильный запрос",
       "PlaylistID parsing"},
      {"preview not uuid",
       PlaylistParams(pl, "y", "360"),
       "",
       {},
       400,
       "Неправильный запрос",
       "PreviewID parsing"},
      {"playlist not found", PlaylistParams(pl, pv, "360"), "en-EN",
       [](HandlerTest& t) { t.data->playlist = Error::Grpc(GrpcCode::kNotFound, "none"); }, 404,
       "Not Found"},
      {"no access", PlaylistParams(pl, pv, "360"), "", kDeny, 403, "Запрещено"},
      {"preview unavailable", PlaylistParams(pl, pv, "360"), "en-EN", kUnavailable, 406,
       "Not Acceptable"},
      {"size missing", PlaylistParams(pl, pv, "360"), "en-EN", kWithout360, 404, "Not Found"},
      {"store down", PlaylistParams(pl, pv, "720"), "", kStoreDown, 500,
       "получение потока байтов из файла: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFailure(&Handler::GetPlaylistPreviewByID, c);
  }
  // Unlike channel images, a failed playlist preview writes this line, and it names the playlist
  // the request asked for. The log holds just the last row, as the earlier ones were cleared.
  EXPECT_EQ(LinesWith("Method 'GetPlaylistPreviewByID' error").size(), 1u);
  EXPECT_NE(LinesWith("Method 'GetPlaylistPreviewByID' error")[0].find(std::string("request='") +
                                                                       kPlaylistID),
            std::string::npos);
}

// ---- ad banners --------------------------------------------------------------------------------

class AdBannerTest : public ImagesTest {
 public:
  void Seed() override {
    ImagesTest::Seed();
    domain::AdBanner b;
    b.BannerData.push_back(domain::DecodeImageData(R"({"s3_id":"images"})"));
    // No file is seeded in this second store, so an operation that took any document but the first
    // would find nothing there.
    b.BannerData.push_back(domain::DecodeImageData(R"({"s3_id":"elsewhere"})"));
    api->ad_banner = b;
    // The content is 9 bytes long, which is where the expected Content-Length of "9" comes from.
    file->Put(kImageStore, Key("top", "720"), "RIFF-webp");
  }
  // Mirrors the layout the operation builds from the request. Both IDs are in lower case and the
  // ending is fixed to webp, so a test varies just the type and the size.
  static std::string Key(std::string type, std::string res) {
    return fmt::format("ad_banners/{}/object_id/{}/banner_type/{}/{}.webp", kPreviewID, kObjectID,
                       type, res);
  }
};

// The banner is read without asking for record or channel access, so both lists of access calls
// must stay empty. The key is built from the parsed ID, so an upper-case request finds the file
// seeded under the lower-case one.
TEST_F(AdBannerTest, ReadsTheKeyBuiltFromTheRequestWithoutAccessCheck) {
  // IDs in another letter case are keyed in canonical text; type and size as received.
  const std::string upper = ToUpper(kPreviewID);
  auto fx = Get("/v2/ad_banners/x", AdParams(upper, kObjectID, "top", "720"));
  ASSERT_TRUE(Run(&Handler::GetAdBanner, *fx).ok());
  ASSERT_EQ(fx->writer.StatusCode(), 200) << fx->writer.Body();
  EXPECT_EQ(fx->writer.Body(), "RIFF-webp");
  const auto& h = fx->writer.SentHeader();
  EXPECT_EQ(h.Get("Content-Type"), "image/webp");
  EXPECT_EQ(h.Get("Content-Length"), "9");
  EXPECT_EQ(h.Get("Cache-Control"), kCacheControl);
  EXPECT_EQ(h.Get("Filename"), "720.webp");
  ASSERT_EQ(file->calls.size(), 1u);
  EXPECT_EQ(file->calls[0].key, Key("top", "720"));
  EXPECT_EQ(file->calls[0].store_id, kImageStore);  // the first document's store
  EXPECT_TRUE(data->record_access_calls.empty());
  EXPECT_TRUE(data->channel_access_calls.empty());
  ASSERT_EQ(api->ad_banner_calls.size(), 1u);
  EXPECT_EQ(api->ad_banner_calls[0], *Uuid::Parse(kPreviewID));
}

TEST_F(AdBannerTest, Failures) {
  const std::string b = kPreviewID;
  const std::string o = kObjectID;
  // The missing-parameter messages speak of record_id for the banner and of preview_id for both
  // the object and the type, and the validation paths do likewise; the rows fix these texts as
  // clients receive them. A banner without documents names no store and is a 404.
  const FailureCase cases[] = {
      {"banner empty en",
       AdParams("", o, "top", "720"),
       "en-EN",
       {},
       400,
       "get record_id query param from request"},
      {"object empty",
       AdParams(b, "", "top", "720"),
       "",
       {},
       400,
       "получение preview_id из запроса"},
      {"type empty en",
       AdParams(b, o, "", "720"),
       "en-EN",
       {},
       400,
       "get preview_id query param from request"},
      {"banner not uuid",
       AdParams("x", o, "top", "720"),
       "",
       {},
       400,
       "Неправильный запрос",
       "RecordID parsing"},
      {"object not uuid",
       AdParams(b, "x", "top", "720"),
       "",
       {},
       400,
       "Неправильный запрос",
       "PreviewID parsing"},
      // Any lookup failure is a 500, in the request's language.
      {"lookup not found", AdParams(b, o, "top", "720"), "en-EN",
       [](HandlerTest& t) { t.api->ad_banner = Error::Grpc(GrpcCode::kNotFound, "none"); }, 500,
       "Internal Server Error"},
      {"no image document", AdParams(b, o, "top", "720"), "en-EN",
       [](HandlerTest& t) { t.api->ad_banner = domain::AdBanner{}; }, 404, "Not Found"},
      {"other size missing", AdParams(b, o, "top", "1080"), "", {}, 404, "Объект не найден"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFailure(&Handler::GetAdBanner, c);
  }
  // Counts the last row alone, because each row starts with a new registry and log. That row got
  // past the parameter checks and failed at the store, where just the 720 file exists.
  EXPECT_EQ(Observations("GetAdBanner"), 1);
  EXPECT_EQ(LinesWith("Method 'GetAdBanner' error").size(), 1u);
}

}  // namespace
}  // namespace md::media::testing

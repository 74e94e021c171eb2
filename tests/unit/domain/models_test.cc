#include "domain/models.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "domain/json_codec.h"

namespace md::domain {
namespace {

// The temporary RecordFile is gone on return, so the result must stand on its own.
RecordFileData Decode(std::string_view json) {
  RecordFile f;
  f.FileData = std::string(json);
  return f.GetFileData();
}

TEST(ModelsTest, FixedSetsCompareByteForByte) {
  for (std::string_view r : {"144p", "240p", "360p", "480p", "720p", "1080p"}) {
    EXPECT_TRUE(IsQualityResolution(r)) << r;
  }
  // Near misses: no suffix, nothing, an upper-case suffix, a size outside the set and a leading
  // space. Nothing is trimmed or folded before comparing.
  for (std::string_view r : {"1080", "", "1080P", "2160p", " 720p"}) {
    EXPECT_FALSE(IsQualityResolution(r)) << r;
  }
  EXPECT_TRUE(IsBannerDerivativeSize("296"));
  EXPECT_FALSE(IsLogoDerivativeSize("296"));
  EXPECT_TRUE(IsLogoDerivativeSize("128"));
  EXPECT_FALSE(IsBannerDerivativeSize("128"));
  EXPECT_TRUE(IsPreviewDerivativeSize("720"));
  EXPECT_FALSE(IsLogoDerivativeSize("720"));
  EXPECT_FALSE(IsBannerDerivativeSize("720"));
  EXPECT_FALSE(IsPreviewDerivativeSize("360p"));
}

TEST(ModelsTest, GetFileDataDecodesPresentKeysOnly) {
  const RecordFileData d = Decode(R"({"path":"a","1080":{"status":"done"}})");
  EXPECT_EQ(d.Path, "a");
  ASSERT_TRUE(d.Resolution1080);
  EXPECT_EQ(d.Resolution1080->Status, "done");
  EXPECT_TRUE(d.Is1080Done());
  EXPECT_FALSE(d.Resolution360);
  EXPECT_FALSE(d.Resolution480);
  EXPECT_FALSE(d.Resolution720);
  EXPECT_EQ(d.S3Id, "");

  // Both ways of not being done: the 1080 entry is absent, or it is there with another status.
  EXPECT_FALSE(Decode(R"({"path":"a"})").Is1080Done());
  EXPECT_FALSE(Decode(R"({"1080":{"status":"processing"}})").Is1080Done());
}

TEST(ModelsTest, GetFileDataMatchesKeysWithoutLetterCase) {
  const RecordFileData d =
      Decode(R"({"S3_ID":"s1","Path":"p","SUBTITLES_JSON":"x.json","1080":{"STATUS":"done"},)"
             R"("\u017f3_id":"long-s","unknown":{"a":[1,2]}})");
  // Keys are taken in document order, so the later spelling of s3_id wins.
  EXPECT_EQ(d.S3Id, "long-s");
  EXPECT_EQ(d.Path, "p");
  EXPECT_EQ(d.SubtitlesJSON, "x.json");
  EXPECT_TRUE(d.Is1080Done());
}

// Texts decoded before are answered from what the thread kept: many texts in turn, more than it
// keeps, each decoded again gives its own paths, and a text differing in one byte is not taken
// for another.
TEST(ModelsTest, GetFileDataDecodesEveryTextAgainAsItsOwn) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(fmt::format(R"({{"path":"p{}","s3_id":"s"}})", i));
  // Differs from texts[1] only in the last value, "t" for "s", and has the same length and path,
  // so a lookup by length or by path alone would mix them up.
  texts.push_back(R"({"path":"p1","s3_id":"t"})");
  // The first round meets the texts for the first time; the later two ask again after 40 others
  // have passed through, when some may have been kept and some dropped.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const RecordFileData d = Decode(texts[i]);
      EXPECT_EQ(d.Path, i < 40 ? fmt::format("p{}", i) : "p1") << i;
      EXPECT_EQ(d.S3Id, i < 40 ? "s" : "t") << i;
    }
  }
}

TEST(ModelsTest, GetFileDataIgnoresErrors) {
  // Two of these hold a readable path before the error: an object that is never closed and one
  // with trailing text. The path must still come out empty, so a syntax error discards the whole
  // document.
  for (std::string_view bad :
       {"", "not json", R"({"path":"a")", R"({"path":"a"} x)", "[]", "5", "null"}) {
    const RecordFileData d = Decode(bad);
    EXPECT_EQ(d.Path, "") << bad;
    EXPECT_FALSE(d.Resolution1080) << bad;
  }
  // A value of the wrong type leaves its field empty and the others decoded.
  const RecordFileData d =
      Decode(R"({"path":5,"s3_id":"s1","360":"x","480":null,"720":{"status":1,"error":"e"},)"
             R"("hls_status":null,"sprites":"sp"})");
  EXPECT_EQ(d.Path, "");
  EXPECT_EQ(d.S3Id, "s1");
  EXPECT_FALSE(d.Resolution360);
  EXPECT_FALSE(d.Resolution480);
  // An object makes the entry present even when one of its fields has the wrong type: the numeric
  // status stays empty and the error is kept. The string under 360 and the null under 480 leave
  // their entries absent.
  ASSERT_TRUE(d.Resolution720);
  EXPECT_EQ(d.Resolution720->Status, "");
  EXPECT_EQ(d.Resolution720->Error, "e");
  EXPECT_EQ(d.Sprites, "sp");
}

TEST(ModelsTest, RecordFileDataJson) {
  // hls_status is written even when empty; the other empty fields are left out.
  EXPECT_EQ(ToJson(RecordFileData{}), R"({"hls_status":""})");

  RecordFileData d;
  d.S3Id = "main";
  d.Path = "rec/<1>&";
  d.HLSStatus = "done";
  // An entry that is present but empty is written as {} and must read back as present, so presence
  // is kept apart from content.
  d.Resolution720 = ResolutionFile{};
  d.Resolution1080 = ResolutionFile{"done", ""};
  const std::string text = ToJson(d);
  EXPECT_EQ(text, R"({"s3_id":"main","path":"rec/\u003c1\u003e\u0026","hls_status":"done",)"
                  R"("720":{},"1080":{"status":"done"}})");

  RecordFile f;
  f.FileData = text;
  const RecordFileData back = f.GetFileData();
  EXPECT_EQ(back.Path, d.Path);
  EXPECT_TRUE(back.Is1080Done());
  EXPECT_TRUE(back.Resolution720);
}

// Has no 720 derivative on purpose of the lookup below: 720 is a known size that is absent here,
// unlike 999, which is no size at all.
constexpr std::string_view kImage = R"({
  "blur_hash": "LEHV6n",
  "file_path": "images/full.png",
  "metadata": {"mime_type": "image/png", "size": 2048, "aspect_ratio": 1.5},
  "derivatives": {"360": {"file_path": "images/360.png", "size": 100},
                  "1080": {"file_path": "images/1080.png", "size": 300}},
  "s3_id": "img"
})";

TEST(ModelsTest, ImageDataDecodesAndPicksBySize) {
  const ImageData img = DecodeImageData(kImage);
  EXPECT_EQ(img.S3ID, "img");
  EXPECT_EQ(img.Metadata.MimeType, "image/png");
  EXPECT_EQ(img.Metadata.Size, 2048);
  EXPECT_EQ(img.Metadata.AspectRatio, 1.5);

  // BySize has three outcomes: a pointer to a filled optional, a pointer to an empty one for a
  // known size without a file, and nullptr for an unknown size. Callers need both checks before
  // reading the value.
  const auto* e360 = img.Derivatives.BySize("360");
  ASSERT_NE(e360, nullptr);
  ASSERT_TRUE(*e360);
  EXPECT_EQ((*e360)->FilePath, "images/360.png");
  ASSERT_NE(img.Derivatives.BySize("720"), nullptr);
  EXPECT_FALSE(*img.Derivatives.BySize("720"));
  EXPECT_EQ(img.Derivatives.BySize("1080")->value().Size, 300);
  EXPECT_EQ(img.Derivatives.BySize("999"), nullptr);
  EXPECT_EQ(img.Derivatives.BySize("360p"), nullptr);

  EXPECT_EQ(ToJson(img),
            R"({"blur_hash":"LEHV6n","file_path":"images/full.png","metadata":)"
            R"({"mime_type":"image/png","size":2048,"aspect_ratio":1.5},"derivatives":)"
            R"({"360":{"file_path":"images/360.png","size":100},)"
            R"("1080":{"file_path":"images/1080.png","size":300}},"s3_id":"img"})");
  // Unlike a record, an empty image writes its empty strings and zeros; only the missing
  // derivatives are left out, leaving {}.
  EXPECT_EQ(ToJson(ImageData{}),
            R"({"blur_hash":"","file_path":"","metadata":{"mime_type":"","size":0,)"
            R"("aspect_ratio":0},"derivatives":{},"s3_id":""})");
}

TEST(ModelsTest, ParseImageDataReportsWhatDecodeImageDataIgnores) {
  EXPECT_TRUE(ParseImageData(kImage));
  // Covers broken syntax, wrong types at the top level and inside nested objects, and a document
  // that is not an object.
  for (std::string_view bad : {"", "{", R"({"s3_id":1})", R"({"metadata":{"size":1.5}})",
                               R"({"derivatives":{"360":[]}})", "[]"}) {
    EXPECT_FALSE(ParseImageData(bad)) << bad;
  }
  // Integers do not take fractions or exponents; the rest still decodes.
  const ImageData img = DecodeImageData(R"({"metadata":{"size":1e3,"mime_type":"m"},"s3_id":"s"})");
  EXPECT_EQ(img.Metadata.Size, 0);
  EXPECT_EQ(img.Metadata.MimeType, "m");
  EXPECT_EQ(img.S3ID, "s");
}

// A document parsed before on the thread is handed out again, but only for the very same text;
// an error is reported every time and leaves nothing behind.
TEST(ModelsTest, SharedImageDataAnswersEachTextWithItsOwnDocument) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(fmt::format(R"({{"s3_id":"s{}"}})", i));
  texts.push_back(R"({"s3_id":"s1 "})");
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto doc = SharedImageData(texts[i]);
      ASSERT_TRUE(doc) << i;
      EXPECT_EQ((*doc)->S3ID, i < 40 ? fmt::format("s{}", i) : "s1 ") << i;
    }
  }
  auto first = SharedImageData(kImage);
  auto again = SharedImageData(kImage);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ((*again)->Derivatives.BySize("360")->value().FilePath, "images/360.png");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(SharedImageData(R"({"s3_id":1})"));
}

TEST(ModelsTest, ImageDataListKeepsWhatDecoded) {
  const auto list = DecodeImageDataList(R"([{"s3_id":"a"},5,null,{"s3_id":"b","size":"x"}])");
  // The 5 and the null still take up places, so the index of an entry matches its position in the
  // source array.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].S3ID, "a");
  EXPECT_EQ(list[1].S3ID, "");
  EXPECT_EQ(list[3].S3ID, "b");
  // Only an array gives entries; a single image object is not treated as a list of one.
  EXPECT_TRUE(DecodeImageDataList("not json").empty());
  EXPECT_TRUE(DecodeImageDataList("null").empty());
  EXPECT_TRUE(DecodeImageDataList(R"({"s3_id":"a"})").empty());
}

TEST(ModelsTest, FileNotFoundIsOneValueFoundThroughWrapping) {
  EXPECT_EQ(ErrFileNotFound().Text(), "file not found");
  // Wrap puts its text in front, so the last wrap reads first, and the sentinel's own text closes
  // the message.
  const Error wrapped =
      Error::WithSentinel("NoSuchKey", ErrFileNotFound()).Wrap("get object").Wrap("S3 error");
  EXPECT_TRUE(wrapped.Is(ErrFileNotFound()));
  EXPECT_EQ(wrapped.Text(), "S3 error: get object: NoSuchKey: file not found");
  // The sentinel is matched by identity: an error with the same words is not it.
  EXPECT_FALSE(Error("file not found").Is(ErrFileNotFound()));
}

TEST(JsonCodecTest, WritesStringsAndNumbersLikeTheDocumentProducers) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : {
           Case{"plain", R"("plain")"},
           Case{"<a & b>", R"("\u003ca \u0026 b\u003e")"},
           Case{"q\"b\\", R"("q\"b\\")"},
           Case{"\n\r\t\b\f", R"("\n\r\t\b\f")"},
           Case{std::string_view("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
           Case{"Привет", "\"Привет\""},
           Case{"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
           Case{"a\xff"
                "b",
                R"("a\ufffdb")"},
           Case{"\xc3", R"("\ufffd")"},
           Case{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
           Case{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
       }) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  struct Num {
    double v;
    std::string_view out;
  };
  // Pins the borders of the notation: 1e20 is written out in full and 1e21 takes an exponent, as
  // does 1e-7 while 0.000001 does not. Exponents carry no padding zero, and whole numbers have no
  // fraction.
  for (const Num& n :
       {Num{0, "0"}, Num{1.5, "1.5"}, Num{-2, "-2"}, Num{1.0 / 3, "0.3333333333333333"},
        Num{1e20, "100000000000000000000"}, Num{1e21, "1e+21"}, Num{1e-7, "1e-7"},
        Num{0.000001, "0.000001"}, Num{1.7777777777777777, "1.7777777777777777"}}) {
    std::string out;
    json::AppendDouble(out, n.v);
    EXPECT_EQ(out, n.out);
  }
}

TEST(JsonCodecTest, NumbersReadBackExactly) {
  // Every double written reads back to the same double (the parser's own conversion is a unit
  // off for some of these), and the parse errors stay as they were.
  for (std::string_view text : {"2.2222222222222224e+48", "2.2222222222222222222222222222222222e48",
                                "1.7976931348623157e308", "5e-324", "0.1", "-1.7777777777777777",
                                "123456789012345678901234567890.5", "1e-7", "9007199254740993.0"}) {
    auto v = json::Parse(text);
    ASSERT_TRUE(v.ok()) << text;
    ASSERT_TRUE(v->is_double()) << text;
    std::string once;
    json::AppendDouble(once, v->as_double());
    auto again = json::Parse(once);
    ASSERT_TRUE(again.ok()) << once;
    // Uses to_number since the written form may have lost its fraction: "9007199254740993.0"
    // rounds to 9007199254740992, is written without a point and reads back as an integer, on
    // which as_double would fail.
    EXPECT_EQ(again->to_number<double>(), v->as_double()) << text << " -> " << once;
    // from_chars rounds to the nearest double, giving a reference independent of the JSON parser.
    double exact = 0;
    std::from_chars(text.data(), text.data() + text.size(), exact);
    EXPECT_EQ(v->as_double(), exact) << text;
  }
  // Whole numbers stay integers, up to the largest unsigned 64-bit value, which a double could not
  // hold exactly. The 1.5E0 is how Boost's serializer writes a double, not how AppendDouble does.
  auto doc = json::Parse(R"( {"a":[1,-2,18446744073709551615,1.5,"x",true,null],"b":{}} )");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(boost::json::serialize(*doc),
            R"({"a":[1,-2,18446744073709551615,1.5E0,"x",true,null],"b":{}})");
  for (std::string_view bad : {"", "{", "[1,]", "{} {}", "1 2", "nul", "\"1"}) {
    EXPECT_FALSE(json::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace md::domain

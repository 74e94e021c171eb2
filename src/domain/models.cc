#include "domain/models.h"

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <functional>
#include <string_view>

#include "domain/json_codec.h"

namespace md::domain {

namespace bj = boost::json;

namespace {

// The last few texts one thread decoded, each with its document: a text seen again is answered
// with the same document instead of decoded. An entry serves only the very same text.
template <class Doc>
class KeptDocuments {
 public:
  std::shared_ptr<const Doc> Find(std::string_view text) const {
    const Entry& slot = kept_[SlotOf(text)];
    return slot.doc && slot.text == text ? slot.doc : nullptr;
  }
  void Keep(std::string_view text, std::shared_ptr<const Doc> doc) {
    Entry& slot = kept_[SlotOf(text)];
    slot.text = text;
    slot.doc = std::move(doc);
  }

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const Doc> doc;
  };
  static constexpr std::size_t kKept = 8;
  static std::size_t SlotOf(std::string_view text) {
    return std::hash<std::string_view>{}(text) % kKept;
  }
  std::array<Entry, kKept> kept_;
};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view s) {
  for (std::string_view m : set) {
    if (m == s) return true;
  }
  return false;
}

// These names carry a "p" and the sizes below do not, and the comparison is exact: "360p" is a
// quality but "360" is not, while "360" is a preview size.
constexpr std::array<std::string_view, 6> kQualityResolutions = {"144p", "240p", "360p",
                                                                 "480p", "720p", "1080p"};
constexpr std::array<std::string_view, 3> kPreviewSizes = {"360", "720", "1080"};
constexpr std::array<std::string_view, 3> kLogoSizes = {"32", "64", "128"};
constexpr std::array<std::string_view, 2> kBannerSizes = {"148", "296"};

// Documents are small: parse them into a stack buffer first.
class ScratchParse {
 public:
  // The returned value lives in this object's memory, so the object must outlive it. Callers
  // declare the ScratchParse before the value, which is therefore destroyed first; decoded strings
  // are copies and may outlive both.
  Result<bj::value> operator()(std::string_view text) {
    return json::Parse(text, bj::storage_ptr(&mr_));
  }

 private:
  // Must be declared before `mr_`, which is built over it. A document needing more than these 4096
  // bytes still parses, as the resource then takes further blocks from the heap.
  unsigned char buf_[4096];
  bj::monotonic_resource mr_{buf_, sizeof buf_};
};

// Unlike the plain Decoder methods, null here empties the field. A value of the wrong type is
// noted and leaves `out` as it was, while an empty object `{}` gives a present entry with nothing
// set, which is not the same as an absent one.
void DecodeResolution(json::Decoder& d, const bj::value& v, std::optional<ResolutionFile>& out,
                      std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  const auto* o = d.Object(v, field, "ResolutionFile");
  if (o == nullptr) return;
  if (!out) out.emplace();
  for (const auto& kv : *o) {
    switch (json::MatchField(kv.key(), {"status", "error"})) {
      case 0:
        d.String(kv.value(), out->Status, "status");
        break;
      case 1:
        d.String(kv.value(), out->Error, "error");
        break;
      default:
        break;
    }
  }
}

void DecodeFileData(json::Decoder& d, const bj::value& v, RecordFileData& out) {
  const auto* o = d.Object(v, "", "RecordFileData");
  if (o == nullptr) return;
  for (const auto& kv : *o) {
    const bj::value& x = kv.value();
    // Case labels are positions in this list, so a name inserted in the middle shifts every label
    // after it; a new name is simplest to add at the end.
    switch (json::MatchField(kv.key(), {"source_s3_id", "source_file_path", "s3_id", "path",
                                        "m3u8_path", "subtitles", "subtitles_json", "summary",
                                        "sprites", "hls_status", "360", "480", "720", "1080"})) {
      case 0:
        d.String(x, out.SourceS3ID, "source_s3_id");
        break;
      case 1:
        d.String(x, out.SourceFilePath, "source_file_path");
        break;
      case 2:
        d.String(x, out.S3Id, "s3_id");
        break;
      case 3:
        d.String(x, out.Path, "path");
        break;
      case 4:
        d.String(x, out.M3U8Path, "m3u8_path");
        break;
      case 5:
        d.String(x, out.Subtitles, "subtitles");
        break;
      case 6:
        d.String(x, out.SubtitlesJSON, "subtitles_json");
        break;
      case 7:
        d.String(x, out.Summary, "summary");
        break;
      case 8:
        d.String(x, out.Sprites, "sprites");
        break;
      case 9:
        d.String(x, out.HLSStatus, "hls_status");
        break;
      case 10:
        DecodeResolution(d, x, out.Resolution360, "360");
        break;
      case 11:
        DecodeResolution(d, x, out.Resolution480, "480");
        break;
      case 12:
        DecodeResolution(d, x, out.Resolution720, "720");
        break;
      case 13:
        DecodeResolution(d, x, out.Resolution1080, "1080");
        break;
      default:
        break;
    }
  }
}

void DecodeMetadata(json::Decoder& d, const bj::value& v, Metadata& out) {
  const auto* o = d.Object(v, "metadata", "Metadata");
  if (o == nullptr) return;
  for (const auto& kv : *o) {
    switch (json::MatchField(kv.key(), {"mime_type", "size", "aspect_ratio"})) {
      case 0:
        d.String(kv.value(), out.MimeType, "mime_type");
        break;
      case 1:
        d.Int64(kv.value(), out.Size, "size");
        break;
      case 2:
        d.Double(kv.value(), out.AspectRatio, "aspect_ratio");
        break;
      default:
        break;
    }
  }
}

// Follows the rules of DecodeResolution: null clears the entry, a wrong type leaves it alone, and
// `{}` makes it present.
void DecodeDerivative(json::Decoder& d, const bj::value& v, std::optional<DerivativeData>& out,
                      std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  const auto* o = d.Object(v, field, "DerivativeData");
  if (o == nullptr) return;
  if (!out) out.emplace();
  for (const auto& kv : *o) {
    switch (json::MatchField(kv.key(), {"file_path", "size"})) {
      case 0:
        d.String(kv.value(), out->FilePath, "file_path");
        break;
      case 1:
        d.Int64(kv.value(), out->Size, "size");
        break;
      default:
        break;
    }
  }
}

// Position i here, in Slots and in the name list of DecodeDerivatives must mean the same size. If
// one of them is reordered alone, entries are read or written under the wrong key. The order is
// also the order of output.
constexpr std::array<std::string_view, 8> kDerivativeKeys = {"32",  "64",  "128", "148",
                                                             "296", "360", "720", "1080"};

// The eight entries in key order (const or not, after `D`).
template <class D>
auto Slots(D& d) {
  // These are pointers into `d`, so the array must not outlive it. A const `d` yields pointers to
  // const, which lets BySize and ToJson share this with the decoder.
  return std::array{&d.Size32,  &d.Size64,  &d.Size128, &d.Size148,
                    &d.Size296, &d.Size360, &d.Size720, &d.Size1080};
}

void DecodeDerivatives(json::Decoder& d, const bj::value& v, Derivatives& out) {
  const auto* o = d.Object(v, "derivatives", "Derivatives");
  if (o == nullptr) return;
  const auto slots = Slots(out);
  for (const auto& kv : *o) {
    const int i =
        json::MatchField(kv.key(), {"32", "64", "128", "148", "296", "360", "720", "1080"});
    // For key "148" the index is 3, which selects Size148 and the field name "148" for error
    // texts.
    if (i >= 0) DecodeDerivative(d, kv.value(), *slots[i], kDerivativeKeys[i]);
  }
}

void DecodeImage(json::Decoder& d, const bj::value& v, ImageData& out) {
  const auto* o = d.Object(v, "", "ImageData");
  if (o == nullptr) return;
  for (const auto& kv : *o) {
    const bj::value& x = kv.value();
    switch (json::MatchField(kv.key(),
                             {"blur_hash", "file_path", "metadata", "derivatives", "s3_id"})) {
      case 0:
        d.String(x, out.BlurHash, "blur_hash");
        break;
      case 1:
        d.String(x, out.FilePath, "file_path");
        break;
      case 2:
        DecodeMetadata(d, x, out.Metadata);
        break;
      case 3:
        DecodeDerivatives(d, x, out.Derivatives);
        break;
      case 4:
        d.String(x, out.S3ID, "s3_id");
        break;
      default:
        break;
    }
  }
}

// Writes `"key":` preceded by a comma unless it opens the object.
void Key(std::string& out, std::string_view key) {
  // `out` must not be empty. Looking at the last character is enough because a finished value
  // never ends in '{': a string ends in its quote, even one whose text ends in a brace, and a
  // nested object ends in '}'.
  if (out.back() != '{') out.push_back(',');
  json::AppendString(out, key);
  out.push_back(':');
}

void StringMember(std::string& out, std::string_view key, const std::string& value,
                  bool omit_empty) {
  // Leaves before Key runs, so a skipped member leaves no stray comma.
  if (omit_empty && value.empty()) return;
  Key(out, key);
  json::AppendString(out, value);
}

// An absent entry writes nothing, but a present one with both texts empty is written as `{}`, so
// presence survives a round trip.
void WriteResolution(std::string& out, std::string_view key,
                     const std::optional<ResolutionFile>& r) {
  if (!r) return;
  Key(out, key);
  out.push_back('{');
  StringMember(out, "status", r->Status, true);
  StringMember(out, "error", r->Error, true);
  out.push_back('}');
}

}  // namespace

bool IsQualityResolution(std::string_view name) {
  return Contains(kQualityResolutions, name);
}
bool IsPreviewDerivativeSize(std::string_view size) {
  return Contains(kPreviewSizes, size);
}
bool IsLogoDerivativeSize(std::string_view size) {
  return Contains(kLogoSizes, size);
}
bool IsBannerDerivativeSize(std::string_view size) {
  return Contains(kBannerSizes, size);
}

// Gives the caller a copy of its own to change; SharedFileData avoids the copy and never returns
// null.
RecordFileData RecordFile::GetFileData() const {
  return *SharedFileData();
}

std::shared_ptr<const RecordFileData> RecordFile::SharedFileData() const {
  // Every playlist and segment request of a record decodes its file data, and a record's players
  // ask at once.
  thread_local KeptDocuments<RecordFileData> kept;
  if (auto data = kept.Find(FileData)) return data;
  auto out = std::make_shared<RecordFileData>();
  ScratchParse parse;
  if (auto v = parse(FileData)) {
    json::Decoder d;
    DecodeFileData(d, *v, *out);
  }
  kept.Keep(FileData, out);
  return out;
}

std::string ToJson(const RecordFileData& data) {
  std::string out = "{";
  StringMember(out, "source_s3_id", data.SourceS3ID, true);
  StringMember(out, "source_file_path", data.SourceFilePath, true);
  StringMember(out, "s3_id", data.S3Id, true);
  StringMember(out, "path", data.Path, true);
  StringMember(out, "m3u8_path", data.M3U8Path, true);
  StringMember(out, "subtitles", data.Subtitles, true);
  StringMember(out, "subtitles_json", data.SubtitlesJSON, true);
  StringMember(out, "summary", data.Summary, true);
  StringMember(out, "sprites", data.Sprites, true);
  // Written even when empty, unlike its neighbours, so data with nothing set gives
  // `{"hls_status":""}`.
  StringMember(out, "hls_status", data.HLSStatus, false);
  WriteResolution(out, "360", data.Resolution360);
  WriteResolution(out, "480", data.Resolution480);
  WriteResolution(out, "720", data.Resolution720);
  WriteResolution(out, "1080", data.Resolution1080);
  out.push_back('}');
  return out;
}

// Two different misses are possible: a null pointer for a size that is not one of the eight keys,
// and a pointer to an empty optional for a known size without an entry. Check both before use. The
// pointer leads into this object.
const std::optional<DerivativeData>* Derivatives::BySize(std::string_view size) const {
  const auto slots = Slots(*this);
  for (std::size_t i = 0; i < kDerivativeKeys.size(); ++i) {
    if (kDerivativeKeys[i] == size) return slots[i];
  }
  return nullptr;
}

// The strict reader: malformed text or the first type error fails the whole call, even if other
// fields were decoded. The text `null` succeeds and gives default data.
Result<ImageData> ParseImageData(std::string_view json) {
  ScratchParse parse;
  auto v = parse(json);
  if (!v) return v.error();
  ImageData out;
  json::Decoder d;
  DecodeImage(d, *v, out);
  if (d.error()) return *d.error();
  return out;
}

Result<std::shared_ptr<const ImageData>> SharedImageData(std::string_view json) {
  thread_local KeptDocuments<ImageData> kept;
  if (auto data = kept.Find(json)) return data;
  auto parsed = ParseImageData(json);
  if (!parsed) return parsed.error();
  auto out = std::make_shared<const ImageData>(std::move(parsed).value());
  kept.Keep(json, out);
  return out;
}

// The lenient counterpart of ParseImageData: malformed text gives default data, and a field of the
// wrong type is skipped while the others are kept.
ImageData DecodeImageData(std::string_view json) {
  ImageData out;
  ScratchParse parse;
  auto v = parse(json);
  if (!v) return out;
  json::Decoder d;
  DecodeImage(d, *v, out);
  return out;
}

std::vector<ImageData> DecodeImageDataList(std::string_view json) {
  std::vector<ImageData> out;
  auto v = json::Parse(json);
  if (!v) return out;
  json::Decoder d;
  const auto* a = d.Array(*v, "", "[]ImageData");
  if (a == nullptr) return out;
  // One entry per array element, so positions match the document: `[{"s3_id":"a"},null]` gives two
  // entries, the second with defaults. Text that is malformed or not an array gives an empty list.
  out.resize(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) DecodeImage(d, (*a)[i], out[i]);
  return out;
}

// Writes empty and zero fields too; only absent derivative sizes are left out, so "derivatives"
// may be `{}`. An aspect ratio that is not finite becomes null, which the decoder reads as no
// change.
std::string ToJson(const ImageData& data) {
  std::string out = "{";
  StringMember(out, "blur_hash", data.BlurHash, false);
  StringMember(out, "file_path", data.FilePath, false);
  Key(out, "metadata");
  out.push_back('{');
  StringMember(out, "mime_type", data.Metadata.MimeType, false);
  Key(out, "size");
  json::AppendInt(out, data.Metadata.Size);
  Key(out, "aspect_ratio");
  json::AppendDouble(out, data.Metadata.AspectRatio);
  out.push_back('}');
  Key(out, "derivatives");
  out.push_back('{');
  const auto slots = Slots(data.Derivatives);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& entry = *slots[i];
    if (!entry) continue;
    Key(out, kDerivativeKeys[i]);
    out.push_back('{');
    StringMember(out, "file_path", entry->FilePath, false);
    Key(out, "size");
    json::AppendInt(out, entry->Size);
    out.push_back('}');
  }
  out.push_back('}');
  StringMember(out, "s3_id", data.S3ID, false);
  out.push_back('}');
  return out;
}

const Error& ErrFileNotFound() {
  // Built on the first call, which the language makes safe across threads, and the same object is
  // returned from then on.
  static const Error kErr = Error::Sentinel("file not found");
  return kErr;
}

const Error& ErrInvalidKey() {
  static const Error kErr = Error::Sentinel("invalid object key");
  return kErr;
}

}  // namespace md::domain

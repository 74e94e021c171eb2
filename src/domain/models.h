#pragma once
// The shared records: everything the service learns about records, images, playlists and users
// arrives from a peer or in a JSON document a peer carries, and lives for one request or in the
// expiring cache. Plain data; JSON reading matches keys without regard to letter case.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/byte_range.h"
#include "util/memory_budget.h"
#include "util/result.h"
#include "util/uuid.h"

namespace md::domain {

using TimePoint = std::chrono::system_clock::time_point;
using Resolution = std::string;

// The six HLS rendition names ("144p" ... "1080p"), compared byte for byte.
bool IsQualityResolution(std::string_view name);
bool IsPreviewDerivativeSize(std::string_view size);  // "360", "720", "1080"
bool IsLogoDerivativeSize(std::string_view size);     // "32", "64", "128"
bool IsBannerDerivativeSize(std::string_view size);   // "148", "296"

struct ResolutionFile {
  std::string Status;  // "status", omitted when empty; "done" = rendition complete
  std::string Error;   // "error", omitted when empty
};

// The file document of a record (RecordFile.FileData).
struct RecordFileData {
  std::string SourceS3ID;      // "source_s3_id"
  std::string SourceFilePath;  // "source_file_path"
  std::string S3Id;            // "s3_id": store of the HLS output, subtitles and summary
  std::string Path;            // "path": key prefix of the HLS output
  std::string M3U8Path;        // "m3u8_path"
  std::string Subtitles;       // "subtitles"
  std::string SubtitlesJSON;   // "subtitles_json"
  std::string Summary;         // "summary"
  std::string Sprites;         // "sprites"
  std::string HLSStatus;       // "hls_status", always written
  std::optional<ResolutionFile> Resolution360;   // "360"
  std::optional<ResolutionFile> Resolution480;   // "480"
  std::optional<ResolutionFile> Resolution720;   // "720"
  std::optional<ResolutionFile> Resolution1080;  // "1080"

  // True when the 1080p entry is present with status "done".
  bool Is1080Done() const { return Resolution1080 && Resolution1080->Status == "done"; }
};
// JSON with the omit-when-empty rules.
std::string ToJson(const RecordFileData& data);

struct RecordFile {
  Uuid ID;
  Uuid RecordID;
  std::string FileData;  // raw JSON text of a RecordFileData
  std::string S3ID;
  std::string Source;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  // Decodes FileData; never fails: a syntax error leaves everything empty, a value of the wrong
  // type leaves that field empty and the rest decoded.
  RecordFileData GetFileData() const;
  // The same, shared: the decoded document of a text decoded before on this thread is handed out
  // again instead of copied.
  std::shared_ptr<const RecordFileData> SharedFileData() const;
};

struct Record {
  std::string ID;
  std::string S3DirPath;
  std::string HlsEncKey;
  std::string S3ID;
  std::string UserID;
  std::string SourceEncKey;
  std::string SourceEncIv;
  TimePoint StartAt{};
  TimePoint EndAt{};
  std::optional<TimePoint> ExpirationTime;
  std::optional<TimePoint> DeletedAt;
  bool IsOnCloud = false;
  std::string TenantOrganizationID;
  std::string EventID;
};

struct Metadata {
  std::string MimeType;    // "mime_type"
  std::int64_t Size = 0;   // "size"
  double AspectRatio = 0;  // "aspect_ratio"
};

struct DerivativeData {
  std::string FilePath;   // "file_path"
  std::int64_t Size = 0;  // "size"
};

struct Derivatives {
  std::optional<DerivativeData> Size32, Size64, Size128, Size148, Size296, Size360, Size720,
      Size1080;
  // The entry for a size key ("32" ... "1080"), or null.
  const std::optional<DerivativeData>* BySize(std::string_view size) const;
};

struct ImageData {
  std::string BlurHash;             // "blur_hash"
  std::string FilePath;             // "file_path"
  domain::Metadata Metadata;        // "metadata"
  domain::Derivatives Derivatives;  // "derivatives"
  std::string S3ID;                 // "s3_id"
};
// Decoding as GetFileData does: never fails.
ImageData DecodeImageData(std::string_view json);
// The same decoding, reporting a syntax error or a value of the wrong type.
Result<ImageData> ParseImageData(std::string_view json);
// ParseImageData's document, shared: a text parsed before on this thread is handed out again
// instead of parsed (an image's viewers ask for the same document at once). Errors are not kept.
Result<std::shared_ptr<const ImageData>> SharedImageData(std::string_view json);
// A JSON array of ImageData; a decoding error leaves the list as far as it was decoded.
std::vector<ImageData> DecodeImageDataList(std::string_view json);
std::string ToJson(const ImageData& data);

struct BaseImage {
  Uuid ID;
  std::string ImageData;  // raw JSON text of an ImageData
};

struct AdBanner {
  Uuid ID;
  Uuid UserID;
  Uuid AdminUserID;
  Uuid ObjectID;
  std::string ObjectType;
  std::vector<ImageData> BannerData;
};

struct Playlist {
  Uuid ID;
  Uuid UserID;
  Uuid ChannelID;
  TimePoint CreatedAt{};
  std::string Name;
  std::int64_t RecordsCounter = 0;
};

struct User {
  Uuid ID;                     // "id"
  std::string Name;            // "name"
  std::string AvatarHttpPath;  // "avatar_http_path"
  std::string Initials;        // "initials"
  Uuid OrganizationID;         // "organization_id"
  Uuid DomainID;               // "domain_id"
};

// The content of one fetched file, wholly in memory. Moved, never copied, on its way to the client.
class ObjectBody;

// What part of an object a read asks for and on which conditions: the client's own Range,
// If-None-Match and If-Modified-Since, passed on to the store so that it sends only what is
// needed (a 304 carries no body, a range only its bytes). Empty: the whole object.
struct ReadRequest {
  std::optional<ByteRange> range;
  std::string if_none_match;
  std::string if_modified_since;
  bool head = false;  // the status and headers only: no byte of the body is read
};

// How a read was answered.
enum class ReadOutcome { kWhole, kPartial, kNotModified, kUnsatisfiable };

// What a store said about the object besides its bytes.
struct ObjectMeta {
  std::string ETag;          // the store's, quotes included; "" when it sent none
  std::string LastModified;  // an HTTP date; "" when the store sent none
  ReadOutcome Outcome = ReadOutcome::kWhole;
  ByteSpan Span;                // kPartial: the bytes the body holds
  std::int64_t TotalSize = -1;  // the object's complete length, -1 when unknown
  bool Ranges = false;          // read from a store object: ranges and conditions were honoured
};

// A file for an answer: its content in memory, or (Body set) still in the store, read a piece at a
// time while it is sent; FileContent is then empty. FileSize is the length of what is sent (of the
// range for a partial read; for a HEAD read, what the GET would send).
struct FileStream {
  std::string FileContent;
  std::string FileName;
  std::int64_t FileSize = 0;  // -1: unknown (a streamed body whose store declared no length)
  std::shared_ptr<ObjectBody> Body;
  ObjectMeta Meta;
  // FileContent's reservation from the budget of whole bodies in flight (null: none).
  std::shared_ptr<MemoryBudget::Hold> Hold;
};

// The outcome of `read` on a whole object of `size` bytes with these validators, decided as a store
// decides it: 304 when the conditions say so, else the range resolved (416 when it selects
// nothing), else the whole object. Sets Outcome, Span and TotalSize of `meta`.
void DecideRead(ObjectMeta& meta, std::int64_t size, const ReadRequest& read);

// "file not found": test with err.Is(ErrFileNotFound()).
const Error& ErrFileNotFound();
// "invalid object key": a key the store client refuses to send (see IsObjectKey). Test with
// err.Is(ErrInvalidKey()); the edges answer it as a bad request.
const Error& ErrInvalidKey();

}  // namespace md::domain

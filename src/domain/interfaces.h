#pragma once
// The collaborators of the domain layer, one small interface each. Production classes live in
// storage/ and peers/; tests inject fakes (tests/fakes/). Every operation is awaitable from the
// HTTP session's coroutine and never blocks a thread. Implementations are shared by all request
// tasks and must be safe for concurrent use.
// The context is lent for the call: the caller keeps it alive until the call's awaitable
// completes (co_await it in the same expression), and an implementation that keeps it longer (a
// detached task) copies it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/models.h"
#include "util/context.h"
#include "util/memory_budget.h"
#include "util/result.h"
#include "util/splice.h"
#include "util/uuid.h"

namespace md::domain {

template <class T>
using Task = boost::asio::awaitable<T>;

// ---- storage ------------------------------------------------------------------------------

struct ObjectInfo {
  std::string Key;
  // Of the body the answer carries (the range's length for a partial read); for a HEAD read, of
  // the body a GET would carry.
  std::int64_t Size = 0;
  std::string ETag;  // without its quotes
  std::string ContentType;
  ObjectMeta Meta;
};

// An object read whole from a store; the store connection is already released.
struct StoredObject {
  ObjectInfo Info;
  std::string Content;
  // Content's reservation from the budget of whole bodies in flight (null: none); given back when
  // the last copy goes.
  std::shared_ptr<MemoryBudget::Hold> Hold;
};

// The body of an object being read from a store, a piece at a time and only on demand, so that
// a slow reader slows the store and holds one piece of memory. Holds the store connection until
// the body was read to its end or the body is dropped (which closes it). Used by one coroutine.
class ObjectBody {
 public:
  virtual ~ObjectBody() = default;
  // The next piece, empty once the body is complete; valid until the next call. An error means
  // the body was cut off.
  virtual Task<Result<std::string_view>> Next() = 0;
  // Asks that the pieces read from now on be at most `bytes` long, as the reader's pace suits: a
  // body read from a store reads that much at once. A hint: a body may keep its own size.
  virtual void PreferPieceSize(std::size_t bytes) { (void)bytes; }
  // The rest of the body as a socket the kernel can move it from (see SpliceBytes), when none of
  // it lies in memory; null otherwise. Moving bytes that way reads them as Next would.
  virtual SpliceSource Splice() { return {}; }
};

// An ObjectBody over bytes already in memory, handed on in pieces of `piece_size`.
std::shared_ptr<ObjectBody> NewMemoryBody(std::string content, std::size_t piece_size);

// An object whose body is still being read from the store.
struct OpenedObject {
  ObjectInfo Info;  // Size -1: the store declared no length
  std::shared_ptr<ObjectBody> Body;
};

// Named S3 stores (one bucket each) addressed by store ID.
class S3Repository {
 public:
  virtual ~S3Repository() = default;
  virtual bool HasStore(const std::string& store_id) const = 0;
  // A GET URL valid for 10 seconds. Error "Error" for an unknown store or a failed presign.
  virtual Task<Result<std::string>> GetPresignURL(const Context& ctx, std::string key,
                                                  std::string store_id) = 0;
  // The object with its information. An object that cannot be inspected gives an error that
  // Is(ErrFileNotFound()), its text "<store's text>: file not found".
  virtual Task<Result<StoredObject>> GetObject(const Context& ctx, std::string key,
                                               std::string store_id) = 0;
  // The object as soon as the store answered with its status and headers; the body follows on
  // demand. Errors as GetObject: only a missing object Is(ErrFileNotFound()). The default reads
  // the object whole (for stores held in memory) and answers `read` from it.
  // `read` is honoured as Info.Meta tells; a 304 or 416 outcome has an empty body, a HEAD read
  // has none (Body null).
  virtual Task<Result<OpenedObject>> OpenObject(const Context& ctx, std::string key,
                                                std::string store_id, ReadRequest read);
  // false without error for "NoSuchKey"; false and the error for any other failure.
  virtual Task<Result<bool>> CheckObjectExists(const Context& ctx, std::string key,
                                               std::string store_id) = 0;
  virtual Task<Status> PutObject(const Context& ctx, std::string key, std::string store_id,
                                 std::int64_t size, std::string content) = 0;
};

// The video API's answer about a record or a channel: whether the caller may see it, and whether
// the record lives on the cloud instance.
struct RecordAccess {
  bool granted = false;
  bool on_cloud = false;
  bool operator==(const RecordAccess&) const = default;
};

// ---- peers --------------------------------------------------------------------------------

// The video API.
class ApiAdapter {
 public:
  virtual ~ApiAdapter() = default;
  // Resolves an access token; uses a fresh context limited by requestTimeOut, but carries the
  // request's metadata (request ID) from `ctx`.
  virtual Task<Result<Uuid>> GetUserIDByToken(const Context& ctx, std::string token) = 0;
  virtual Task<Result<RecordAccess>> HasAccessToRecord(const Context& ctx, Uuid user_id,
                                                       Uuid record_id) = 0;
  virtual Task<Result<RecordAccess>> HasAccessToChannel(const Context& ctx, Uuid user_id,
                                                        Uuid channel_id) = 0;
  virtual Task<Result<Record>> GetRecord(const Context& ctx, std::string record_id) = 0;
  virtual Task<Result<RecordFile>> GetRecordFileDataByRecordID(const Context& ctx,
                                                               Uuid record_id) = 0;
  virtual Task<Result<BaseImage>> GetRecordPreview(const Context& ctx, Uuid record_id,
                                                   Uuid preview_id, NullUuid user_id) = 0;
  virtual Task<Result<BaseImage>> GetChannelLogo(const Context& ctx, Uuid channel_id, Uuid logo_id,
                                                 NullUuid user_id) = 0;
  virtual Task<Result<BaseImage>> GetChannelBanner(const Context& ctx, Uuid channel_id,
                                                   Uuid banner_id, NullUuid user_id) = 0;
  virtual Task<Result<BaseImage>> GetPlaylistPreview(const Context& ctx, Uuid playlist_id,
                                                     NullUuid user_id) = 0;
  virtual Task<Result<BaseImage>> GetPlaylistPreviewByID(const Context& ctx, Uuid playlist_id,
                                                         Uuid preview_id, NullUuid user_id) = 0;
  virtual Task<Result<std::string>> GetRecordSprites(const Context& ctx, Uuid record_id,
                                                     NullUuid user_id) = 0;
  virtual Task<Result<Playlist>> GetPlaylistByID(const Context& ctx, Uuid playlist_id) = 0;
  virtual Task<Result<AdBanner>> GetAdBanner(const Context& ctx, Uuid banner_id) = 0;
};

// The users service. An answer whose OrgID or DomainID is not a UUID is an Error::Internal.
class UserService {
 public:
  virtual ~UserService() = default;
  virtual Task<Result<User>> GetUserByID(const Context& ctx, Uuid user_id) = 0;
};

// The policy service: are emotion labels enabled for an organization (cached 30 s).
class CgfsToolService {
 public:
  virtual ~CgfsToolService() = default;
  virtual Task<Result<bool>> GetEmotionEnabled(const Context& ctx, Uuid organization_id) = 0;
};

// The cloud instance of this service.
class MediaGateService {
 public:
  virtual ~MediaGateService() = default;
  virtual Task<Result<FileStream>> DownloadCloudFile(const Context& ctx, std::string file_path,
                                                     std::string s3_id) = 0;
  // (subtitles JSON, subtitles VTT).
  virtual Task<Result<std::pair<std::string, std::string>>> GetSubtitles(const Context& ctx,
                                                                         std::string record_id) = 0;
  virtual Task<Result<std::string>> GetSummary(const Context& ctx, std::string record_id) = 0;
};

using Headers = std::map<std::string, std::string>;

// The audit service peer.
class AuditService {
 public:
  virtual ~AuditService() = default;
  virtual Task<Status> Hit(const Context& ctx, std::string event, std::string payload,
                           Headers headers, std::string user_id, std::string user_ip) = 0;
};

// ---- interactors ----------------------------------------------------------------------------

// Where handlers obtain file content.
class File {
 public:
  virtual ~File() = default;
  virtual Task<Result<FileStream>> GetFile(const Context& ctx, std::string path,
                                           std::string key_prefix, std::string store_id) = 0;
  // The same file with its content left in the store (FileStream::Body), for answers that pass
  // the bytes on as they come, honouring `read` as FileStream::Meta tells. The default reads the
  // file whole and answers it whole.
  virtual Task<Result<FileStream>> OpenFile(const Context& ctx, std::string path,
                                            std::string key_prefix, std::string store_id,
                                            ReadRequest read);
  virtual Task<Result<FileStream>> GetCloudFile(const Context& ctx, std::string remote_path,
                                                std::string cache_name, std::string store_id,
                                                bool use_local_copy) = 0;
  virtual Task<Result<std::string>> GetPresignURL(const Context& ctx, std::string dir,
                                                  Resolution resolution, std::string file_name,
                                                  std::string store_id) = 0;
};

// The video API for everything that is not a file; one traced call per operation.
class Data {
 public:
  virtual ~Data() = default;
  virtual Task<Result<BaseImage>> GetRecordPreview(const Context& ctx, Uuid record_id,
                                                   Uuid preview_id, NullUuid user_id) = 0;
  virtual Task<Result<RecordAccess>> HasAccessToRecord(const Context& ctx, Uuid user_id,
                                                       Uuid record_id) = 0;
  virtual Task<Result<Record>> GetRecord(const Context& ctx, std::string record_id) = 0;
  virtual Task<Result<BaseImage>> GetChannelLogo(const Context& ctx, Uuid channel_id, Uuid logo_id,
                                                 NullUuid user_id) = 0;
  virtual Task<Result<BaseImage>> GetChannelBanner(const Context& ctx, Uuid channel_id,
                                                   Uuid banner_id, NullUuid user_id) = 0;
  virtual Task<Result<std::string>> GetRecordSprites(const Context& ctx, Uuid record_id,
                                                     NullUuid user_id) = 0;
  virtual Task<Result<BaseImage>> GetPlaylistPreview(const Context& ctx, Uuid playlist_id,
                                                     NullUuid user_id) = 0;
  virtual Task<Result<BaseImage>> GetPlaylistPreviewByID(const Context& ctx, Uuid playlist_id,
                                                         Uuid preview_id, NullUuid user_id) = 0;
  virtual Task<Result<RecordAccess>> HasAccessToChannel(const Context& ctx, Uuid user_id,
                                                        Uuid channel_id) = 0;
  virtual Task<Result<Playlist>> GetPlaylistByID(const Context& ctx, Uuid playlist_id) = 0;
};

// Audit reports of downloads.
class Audit {
 public:
  virtual ~Audit() = default;
  virtual Task<Status> SendAuditMessage(const Context& ctx, std::string event, std::string payload,
                                        Headers headers, std::string user_id,
                                        std::string user_ip) = 0;
};

}  // namespace md::domain

// The methods of the own gRPC API: raw files of the local stores, and the subtitles and summary
// of a record in the forms the calling instance hands out.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "domain/decrypt.h"
#include "gate/service.h"
#include "media/subtitles.h"
#include "util/paths.h"

namespace md::gate {

namespace pb = ::media_gate;

namespace {

constexpr std::string_view kMetricLabel = "GetFile";
// The piece in which DownloadCloudFile reads a file's body.
constexpr std::size_t kReadPiece = 1 << 20;
constexpr const char* kInvalidFileRequest = "invalid request, file path or s3 id required ";
constexpr const char* kInvalidFilePath =
    "invalid request, file path must name one object: no empty, \".\" or \"..\" element";

// Records the call's duration on every way out once armed.
class Measured {
 public:
  // Keeps a reference to the shared pointer, not a copy: the pointer passed in must outlive this
  // object. The callers pass the member request_time_.
  Measured(const std::shared_ptr<obs::RequestTimeHistogram>& histogram,
           std::chrono::steady_clock::time_point start)
      : histogram_(histogram), start_(start) {}
  // Without a histogram nothing is recorded. The cast drops fractions, so a call of 1.9 ms counts
  // as 1.
  ~Measured() {
    if (!histogram_) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    histogram_->Observe(kMetricLabel, static_cast<double>(ms));
  }
  // A copy would record the same call a second time when it is destroyed.
  Measured(const Measured&) = delete;
  Measured& operator=(const Measured&) = delete;

 private:
  const std::shared_ptr<obs::RequestTimeHistogram>& histogram_;
  std::chrono::steady_clock::time_point start_;
};

// A read that outlives the call (its deadline and its cancellation): a caller that gives up
// still fills the cache for the next one.
Context Uncancelled(const Context& ctx) {
  return ctx.Detached();
}

// A file too large for one answer, or for the whole-body limit: the caller learns why at once.
Error TooLarge(std::uint64_t size, std::uint64_t limit) {
  if (limit == kMaxFileInMessage) {
    return Error::Grpc(GrpcCode::kResourceExhausted,
                       fmt::format("file of {} bytes is larger than one gRPC message can carry "
                                   "({} bytes with the answer's other fields)",
                                   size, kMaxMessageSize));
  }
  return Error::Grpc(
      GrpcCode::kResourceExhausted,
      fmt::format("file of {} bytes exceeds the whole-body limit of {} bytes", size, limit));
}

Error OverBudget(const Error& why) {
  return Error::Grpc(GrpcCode::kResourceExhausted,
                     fmt::format("too many bytes of files in flight, retry later: {}", why.Text()));
}

}  // namespace

// Reads an opened file's body whole. Its size, when the store declared it, is checked and reserved
// before any byte is read; a body of unknown length grows the reservation as it arrives. A caller
// that went away ends the read between pieces.
Task<Result<std::string>> Methods::ReadWhole(const Context& ctx, domain::FileStream& file,
                                             MemoryBudget::Hold& hold,
                                             const logging::LoggerPtr& log) const {
  // Twice: the answer message, and the copy grpc serializes it into.
  if (budget_) hold = budget_->Empty();
  auto reserve = [&](std::uint64_t bytes) -> Status {
    if (hold.Grow(2 * bytes)) return Ok();
    return Error::WithSentinel(fmt::format("{} more bytes do not fit: {} of {} bytes in use",
                                           2 * bytes, budget_->InUse(), budget_->Limit()),
                               ErrOverBudget());
  };
  auto refuse = [&](const Error& err) -> Error {
    log->Error(err.Message());
    return err;
  };

  if (!file.Body) {  // read whole already
    if (file.FileContent.size() > max_file_size_) {
      co_return refuse(TooLarge(file.FileContent.size(), max_file_size_));
    }
    if (auto st = reserve(file.FileContent.size()); !st) co_return refuse(OverBudget(st.error()));
    co_return std::move(file.FileContent);
  }
  std::string content;
  if (file.FileSize >= 0) {
    const auto size = static_cast<std::uint64_t>(file.FileSize);
    if (size > max_file_size_) co_return refuse(TooLarge(size, max_file_size_));
    if (auto st = reserve(size); !st) co_return refuse(OverBudget(st.error()));
    content.reserve(size);
  }
  const auto cancel = ctx.Cancellation();
  file.Body->PreferPieceSize(kReadPiece);
  while (true) {
    if (cancel && cancel->Cancelled())
      co_return Error::Grpc(GrpcCode::kCancelled, "context canceled");
    auto piece = co_await file.Body->Next();
    if (!piece) {
      log->Error(piece.error().Text());
      co_return Error::Grpc(GrpcCode::kInternal, "failed to download file");
    }
    if (piece->empty()) break;
    if (file.FileSize < 0) {
      if (content.size() + piece->size() > max_file_size_) {
        co_return refuse(TooLarge(content.size() + piece->size(), max_file_size_));
      }
      if (auto st = reserve(piece->size()); !st) co_return refuse(OverBudget(st.error()));
    } else if (content.size() + piece->size() > content.capacity()) {
      log->Error("the store sent more than the length it declared");
      co_return Error::Grpc(GrpcCode::kInternal, "failed to download file");
    }
    content.append(*piece);
  }
  if (file.FileSize < 0) file.FileSize = static_cast<std::int64_t>(content.size());
  co_return content;
}

// What RecordTarget loads for one call: the record, its file row, and the document decoded from
// that row's FileData.
struct Methods::Target {
  domain::Record record;
  domain::RecordFile row;
  domain::RecordFileData data;
};

Methods::Methods(logging::LoggerPtr logger, std::shared_ptr<domain::File> file,
                 std::shared_ptr<domain::ApiAdapter> api, std::shared_ptr<domain::Cache> cache,
                 std::shared_ptr<obs::RequestTimeHistogram> request_time,
                 std::uint64_t max_file_size, std::shared_ptr<MemoryBudget> budget)
    : logger_(std::move(logger)),
      file_(std::move(file)),
      api_(std::move(api)),
      cache_(std::move(cache)),
      request_time_(std::move(request_time)),
      max_file_size_(std::min(max_file_size, kMaxFileInMessage)),
      budget_(std::move(budget)) {}

Task<Status> Methods::DownloadCloudFile(Context ctx, const pb::DownloadCloudFileRequest& req,
                                        pb::DownloadCloudFileResponse& out,
                                        MemoryBudget::Hold& hold) const {
  const auto start = std::chrono::steady_clock::now();
  const auto log = logger_->Named("grpc - DownloadCloudFile");
  if (req.file_path().empty() || req.s3_id().empty()) {
    log->Error(kInvalidFileRequest);
    co_return Error::Grpc(GrpcCode::kInvalidArgument, kInvalidFileRequest);
  }
  // Checked before the key is cleaned: "../other-bucket/key" must not be read, and neither
  // may "records/../../other-bucket/key".
  if (!IsObjectKey(req.file_path())) {
    log->Error(fmt::format("{}: {}", kInvalidFilePath, req.file_path()));
    co_return Error::Grpc(GrpcCode::kInvalidArgument, kInvalidFilePath);
  }
  Measured measured(request_time_, start);
  // Named, not a default argument: g++ 12 frees a temporary of a co_await expression wrongly.
  domain::ReadRequest whole;
  auto file = co_await file_->OpenFile(ctx, req.file_path(), "", req.s3_id(), std::move(whole));
  if (!file) {
    log->Error(file.error().Text());
    if (file.error().Is(domain::ErrFileNotFound())) {
      co_return Error::Grpc(GrpcCode::kNotFound, "file not found");
    }
    if (file.error().Is(domain::ErrInvalidKey())) {
      co_return Error::Grpc(GrpcCode::kInvalidArgument, kInvalidFilePath);
    }
    co_return Error::Grpc(GrpcCode::kInternal, "failed to download file");
  }
  auto content = co_await ReadWhole(ctx, *file, hold, log);
  if (!content) co_return content.error();
  out.set_file_name(std::move(file->FileName));
  out.set_file_size(file->FileSize);
  *out.mutable_file_content() = std::move(*content);
  co_return Ok();
}

// The lookup shared by GetSubtitles and GetSummary: record first, then its file row by the
// record's parsed UUID. ctx, record_id and log are references held across suspensions, so the
// caller must await the task while they are alive, as both callers do.
Task<Result<Methods::Target>> Methods::RecordTarget(const Context& ctx,
                                                    const std::string& record_id,
                                                    const logging::LoggerPtr& log) const {
  if (record_id.empty()) {
    log->Error("invalid record_id ");
    co_return Error("invalid record_id");
  }
  auto record = co_await api_->GetRecord(ctx, record_id);
  if (!record) {
    log->Error("invalid record id ");
    co_return Error("invalid record id");
  }
  // The video API answers its own IDs: one that is not a UUID is a broken invariant.
  auto id = Uuid::Parse(record->ID);
  if (!id)
    co_return Error::Internal(fmt::format("record ID {}: {}", record->ID, id.error().Text()));
  auto row = co_await api_->GetRecordFileDataByRecordID(ctx, *id);
  if (!row) co_return row.error();
  Target t;
  t.record = std::move(*record);
  // Must come before the row is moved away, since decoding reads the row's FileData.
  t.data = row->GetFileData();
  t.row = std::move(*row);
  co_return t;
}

Task<Status> Methods::GetSubtitles(Context ctx, const pb::GetSubtitlesRequest& req,
                                   pb::GetSubtitlesResponse& out) const {
  const auto start = std::chrono::steady_clock::now();
  const auto log = logger_->Named("grpc - GetSubtitles");
  auto t = co_await RecordTarget(ctx, req.record_id(), log);
  if (!t) co_return t.error();
  if (t->data.SubtitlesJSON.empty()) {
    co_return Error::Grpc(GrpcCode::kNotFound, "subtitles not found");
  }
  Measured measured(request_time_, start);

  const std::string cache_key = t->record.ID + "subtitles";
  auto subs = cache_->GetAs<media::SubtitlesJSON>(cache_key, domain::CacheFamily::kConverted);
  if (!subs) {
    const Context read_ctx = Uncancelled(ctx);
    auto doc = co_await file_->GetFile(read_ctx, t->data.SubtitlesJSON, "", t->data.S3Id);
    if (!doc) {
      log->Error(fmt::format("failed to get subtitles json: {}", doc.error().Text()));
      co_return doc.error();
    }
    auto converted = media::convertFromJSONToSubtitlesJSON(doc->FileContent);
    if (!converted && !converted.error().IsInternal()) {
      // Not a recognition document as stored: it is stored encrypted.
      auto plain =
          domain::DecryptFile(t->record.SourceEncKey, t->record.SourceEncIv, doc->FileContent);
      if (!plain) {
        log->Error(fmt::format("failed to DecryptFile: {}", plain.error().Text()));
        co_return plain.error();
      }
      converted = media::convertFromJSONToSubtitlesJSON(*plain);
      if (!converted && !converted.error().IsInternal()) {
        log->Error(
            fmt::format("failed to convertFromJSONToSubtitlesJSON: {}", converted.error().Text()));
      }
    }
    if (!converted) co_return converted.error();
    subs = std::move(*converted);
    cache_->Set(cache_key, *subs, kGateCacheLifetime);
  }
  out.set_subtitles_json(subs->JsonBytes(media::EmptyEmotion::kWrite));
  out.set_subtitles_vtt(subs->VttBytes());
  co_return Ok();
}

Task<Status> Methods::GetSummary(Context ctx, const pb::GetSummaryRequest& req,
                                 pb::GetSummaryResponse& out) const {
  const auto start = std::chrono::steady_clock::now();
  const auto log = logger_->Named("grpc - GetSummary");
  auto t = co_await RecordTarget(ctx, req.record_id(), log);
  if (!t) co_return t.error();
  if (t->data.Summary.empty()) co_return Ok();  // no summary: an empty answer, not an error
  Measured measured(request_time_, start);

  const std::string cache_key = t->record.ID + t->row.ID.String() + "summary";
  std::string summary = cache_->GetAs<std::string>(cache_key).value_or(std::string());
  domain::Cache::CountLookup(domain::CacheFamily::kConverted, !summary.empty());
  if (summary.empty()) {
    const Context read_ctx = Uncancelled(ctx);
    auto doc = co_await file_->GetFile(read_ctx, t->data.Summary, "", t->data.S3Id);
    if (!doc) {
      log->Error(fmt::format("failed to get summary json: {}", doc.error().Text()));
      co_return doc.error();
    }
    // A summary stored in plain text is passed on as it is, as the HTTP download does.
    if (media::IsSummaryJSON(doc->FileContent)) {
      summary = std::move(doc->FileContent);
    } else {
      auto plain =
          domain::DecryptFile(t->record.SourceEncKey, t->record.SourceEncIv, doc->FileContent);
      if (!plain) co_return plain.error();
      summary = std::move(*plain);
    }
    cache_->Set(cache_key, summary, kGateCacheLifetime);
  }
  out.set_summary_json(std::move(summary));
  co_return Ok();
}

}  // namespace md::gate

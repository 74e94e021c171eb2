#include "storage/s3_repository.h"

#include <fmt/format.h>

#include <chrono>

#include "domain/models.h"
#include "obs/meter.h"
#include "obs/tracing.h"
#include "util/paths.h"

namespace md::storage {

namespace {

// Built once on first use, which the language makes thread-safe for a local static.
const Error& UnknownStore() {
  static const Error err("Error");
  return err;
}

// A key with an empty, "." or ".." element is never sent: a store or a proxy in front of it that
// normalises paths would serve an object outside the bucket (or the bucket's listing).
std::optional<Error> RefusedKey(std::string_view key) {
  if (IsObjectKey(key)) return std::nullopt;
  return Error::WithSentinel(fmt::format("object key \"{}\"", key), domain::ErrInvalidKey());
}

// Only a missing object is "file not found"; a store that cannot be reached, refuses us or fails
// is an outage, which must not be answered as absence.
bool IsMissing(const Error& err) {
  return err.Is(ErrNoSuchKey()) || err.Is(ErrObjectNotFound());
}

Error ReadError(const Error& err) {
  if (err.Is(ErrOverBudget())) return Error::WithSentinel(err.Text(), ErrOverBudget());
  if (IsMissing(err)) {
    return Error::WithSentinel(err.Text(), domain::ErrFileNotFound());
  }
  return err;
}

class StoreBody final : public domain::ObjectBody {
 public:
  explicit StoreBody(std::unique_ptr<HttpBodyReader> reader) : reader_(std::move(reader)) {}

  // The reader's own awaitable: no frame of its own per piece.
  domain::Task<Result<std::string_view>> Next() override { return reader_->Read(); }
  void PreferPieceSize(std::size_t bytes) override { reader_->SetPieceSize(bytes); }
  SpliceSource Splice() override { return reader_->Splice(); }

 private:
  std::unique_ptr<HttpBodyReader> reader_;
};

constexpr const char* kOperationNames[] = {"GetObject", "HeadObject", "PutObject"};
constexpr const char* kOutcomeNames[] = {"ok", "not_found", "error"};

// Times one store request from its start and counts it when it ends.
class Timed {
 public:
  explicit Timed(const StoreMetrics::Operation& op)
      : op_(op), start_(std::chrono::steady_clock::now()) {}
  // Counts a read by its result: a missing object apart from a failure.
  template <class T>
  void Finish(const Result<T>& result) const {
    Done(result.ok()                 ? StoreMetrics::Outcome::kOk
         : IsMissing(result.error()) ? StoreMetrics::Outcome::kNotFound
                                     : StoreMetrics::Outcome::kError);
  }
  void Done(StoreMetrics::Outcome outcome) const {
    op_.requests[static_cast<int>(outcome)].Inc();
    op_.latency.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count());
  }

 private:
  const StoreMetrics::Operation& op_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

StoreMetrics StoreMetrics::For(const std::string& store_id) {
  auto& meter = obs::DefaultMeter();
  StoreMetrics m;
  for (int op = 0; op < kOperations; ++op) {
    for (int outcome = 0; outcome < kOutcomes; ++outcome) {
      m.ops[op].requests[outcome] =
          meter.Counter("media_delivery_store_requests_total",
                        "Requests to the object stores, by store, operation and outcome.",
                        {"store", "operation", "outcome"},
                        {store_id, kOperationNames[op], kOutcomeNames[outcome]});
    }
    m.ops[op].latency = meter.Histogram(
        "media_delivery_store_request_duration_seconds",
        "Time from a store request's start until its answer's header arrived, by store and "
        "operation.",
        {"store", "operation"}, {store_id, kOperationNames[op]}, obs::CallLatencyBounds(), 1e-9);
  }
  return m;
}

Repository::Repository(S3Clients clients) : clients_(std::move(clients)) {
  metrics_.reserve(clients_.List.size());
  for (const auto& c : clients_.List) metrics_.push_back(StoreMetrics::For(c.ID));
}

const StoreMetrics::Operation& Repository::MetricsOf(const S3Client* store,
                                                     StoreMetrics::Op op) const {
  return metrics_[static_cast<std::size_t>(store - clients_.List.data())].ops[static_cast<int>(op)];
}

const S3Client* Repository::GetClientByID(std::string_view store_id) const {
  return clients_.GetClientByID(store_id);
}

bool Repository::HasStore(const std::string& store_id) const {
  return clients_.GetClientByID(store_id) != nullptr;
}

domain::Task<Result<std::string>> Repository::GetPresignURL(const Context& ctx, std::string key,
                                                            std::string store_id) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "repository.GetPresignURL");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  if (auto refused = RefusedKey(key)) co_return *refused;
  auto url = store->Client->PresignGetObject(store->BucketName, key, kPresignExpiry);
  if (!url.ok()) co_return UnknownStore();
  co_return std::move(url).value();
}

domain::Task<Result<domain::StoredObject>> Repository::GetObject(const Context& ctx,
                                                                 std::string key,
                                                                 std::string store_id) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "repository.GetObject");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  if (auto refused = RefusedKey(key)) co_return *refused;
  const Timed timed(MetricsOf(store, StoreMetrics::Op::kGetObject));
  auto obj = co_await store->Client->GetObject(store->BucketName, key, traced.Ctx().Deadline());
  timed.Finish(obj);
  if (!obj.ok()) co_return ReadError(obj.error());
  co_return std::move(obj).value();
}

domain::Task<Result<domain::OpenedObject>> Repository::OpenObject(const Context& ctx,
                                                                  std::string key,
                                                                  std::string store_id,
                                                                  domain::ReadRequest read) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "repository.GetObject");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  if (auto refused = RefusedKey(key)) co_return *refused;
  if (read.head) {
    // A HEAD of the object: its length and validators decide the answer here, no body is read.
    const Timed timed(MetricsOf(store, StoreMetrics::Op::kHeadObject));
    auto info = co_await store->Client->StatObject(store->BucketName, key, traced.Ctx().Deadline());
    timed.Finish(info);
    if (!info.ok()) co_return ReadError(info.error());
    domain::OpenedObject opened;
    opened.Info = std::move(info.value());
    domain::ObjectMeta& meta = opened.Info.Meta;
    domain::DecideRead(meta, opened.Info.Size, read);
    opened.Info.Size = meta.Outcome == domain::ReadOutcome::kWhole ? meta.TotalSize
                       : meta.Outcome == domain::ReadOutcome::kPartial
                           ? static_cast<std::int64_t>(meta.Span.Length())
                           : 0;
    co_return opened;
  }
  const Timed timed(MetricsOf(store, StoreMetrics::Op::kGetObject));
  auto obj = co_await store->Client->GetObjectStream(store->BucketName, key, kStreamPieceSize,
                                                     traced.Ctx().Deadline(), std::move(read));
  timed.Finish(obj);
  if (!obj.ok()) co_return ReadError(obj.error());
  domain::OpenedObject opened;
  opened.Info = std::move(obj.value().Info);
  if (obj.value().Body) opened.Body = std::make_shared<StoreBody>(std::move(obj.value().Body));
  co_return opened;
}

domain::Task<Result<bool>> Repository::CheckObjectExists(const Context& ctx, std::string key,
                                                         std::string store_id) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "repository.CheckObjectExists");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  if (auto refused = RefusedKey(key)) co_return *refused;
  const Timed timed(MetricsOf(store, StoreMetrics::Op::kHeadObject));
  auto info = co_await store->Client->StatObject(store->BucketName, key, traced.Ctx().Deadline());
  if (info.ok()) {
    timed.Done(StoreMetrics::Outcome::kOk);
    co_return true;
  }
  if (info.error().Is(ErrNoSuchKey())) {
    timed.Done(StoreMetrics::Outcome::kNotFound);
    co_return false;
  }
  timed.Done(StoreMetrics::Outcome::kError);
  co_return info.error();
}

domain::Task<Status> Repository::PutObject(const Context& ctx, std::string key,
                                           std::string store_id, std::int64_t size,
                                           std::string content) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "repository.PutObject");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  if (auto refused = RefusedKey(key)) co_return *refused;
  // The upload is exactly `size` bytes of the content, as a sized reader would give.
  if (size >= 0) {
    if (static_cast<std::uint64_t>(size) > content.size()) co_return Error("unexpected EOF");
    content.resize(static_cast<std::size_t>(size));
  }
  const Timed timed(MetricsOf(store, StoreMetrics::Op::kPutObject));
  auto put = co_await store->Client->PutObject(store->BucketName, key, std::move(content),
                                               "application/octet-stream", traced.Ctx().Deadline());
  timed.Done(put.ok() ? StoreMetrics::Outcome::kOk : StoreMetrics::Outcome::kError);
  if (!put.ok()) co_return put.error();
  co_return Ok();
}

std::shared_ptr<domain::S3Repository> NewRepository(S3Clients clients) {
  return std::make_shared<Repository>(std::move(clients));
}

}  // namespace md::storage

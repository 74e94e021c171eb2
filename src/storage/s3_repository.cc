#include "storage/s3_repository.h"

#include "domain/models.h"
#include "obs/tracing.h"

namespace md::storage {

namespace {

const Error& UnknownStore() {
  static const Error err("Error");
  return err;
}

// Only a missing object is "file not found"; a store that cannot be reached, refuses us or fails
// is an outage, which must not be answered as absence.
Error ReadError(const S3Error& err) {
  if (err.IsNoSuchKey() || (err.status == 404 && !err.IsNoSuchBucket())) {
    return Error::WithSentinel(err.Text(), domain::ErrFileNotFound());
  }
  return err.ToError();
}

class StoreBody final : public domain::ObjectBody {
 public:
  explicit StoreBody(std::unique_ptr<HttpBodyReader> reader) : reader_(std::move(reader)) {}

  domain::Task<Result<std::string_view>> Next() override {
    auto piece = co_await reader_->Read();
    if (!piece.error.empty()) co_return Error(std::move(piece.error));
    co_return piece.data;
  }
  void PreferPieceSize(std::size_t bytes) override { reader_->SetPieceSize(bytes); }
  SpliceSource Splice() override { return reader_->Splice(); }

 private:
  std::unique_ptr<HttpBodyReader> reader_;
};

}  // namespace

Repository::Repository(S3Clients clients) : clients_(std::move(clients)) {}

const S3Client* Repository::GetClientByID(std::string_view store_id) const {
  return clients_.GetClientByID(store_id);
}

bool Repository::HasStore(const std::string& store_id) const {
  return clients_.GetClientByID(store_id) != nullptr;
}

domain::Task<Result<std::string>> Repository::GetPresignURL(Context ctx, std::string key,
                                                            std::string store_id) {
  auto [span_ctx, span] = obs::TraceFunc(ctx, "repository.GetPresignURL");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  auto url = store->Client->PresignGetObject(store->BucketName, key, kPresignExpiry);
  if (!url.ok()) co_return UnknownStore();
  co_return std::move(url).value();
}

domain::Task<Result<domain::StoredObject>> Repository::GetObject(Context ctx, std::string key,
                                                                 std::string store_id) {
  auto [span_ctx, span] = obs::TraceFunc(ctx, "repository.GetObject");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  auto obj = co_await store->Client->GetObject(store->BucketName, key, span_ctx.Deadline());
  if (!obj.ok()) co_return ReadError(obj.error());
  co_return std::move(obj).value();
}

domain::Task<Result<domain::OpenedObject>> Repository::OpenObject(Context ctx, std::string key,
                                                                  std::string store_id) {
  auto [span_ctx, span] = obs::TraceFunc(ctx, "repository.GetObject");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  auto obj = co_await store->Client->GetObjectStream(store->BucketName, key, kStreamPieceSize,
                                                     span_ctx.Deadline());
  if (!obj.ok()) co_return ReadError(obj.error());
  domain::OpenedObject opened;
  opened.Info = std::move(obj.value().Info);
  opened.Body = std::make_shared<StoreBody>(std::move(obj.value().Body));
  co_return opened;
}

domain::Task<Result<bool>> Repository::CheckObjectExists(Context ctx, std::string key,
                                                         std::string store_id) {
  auto [span_ctx, span] = obs::TraceFunc(ctx, "repository.CheckObjectExists");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  auto info = co_await store->Client->StatObject(store->BucketName, key, span_ctx.Deadline());
  if (info.ok()) co_return true;
  if (info.error().IsNoSuchKey()) co_return false;
  co_return info.error().ToError();
}

domain::Task<Status> Repository::PutObject(Context ctx, std::string key, std::string store_id,
                                           std::int64_t size, std::string content) {
  auto [span_ctx, span] = obs::TraceFunc(ctx, "repository.PutObject");
  const S3Client* store = clients_.GetClientByID(store_id);
  if (!store) co_return UnknownStore();
  // The upload is exactly `size` bytes of the content, as a sized reader would give.
  if (size >= 0) {
    if (static_cast<std::uint64_t>(size) > content.size()) co_return Error("unexpected EOF");
    content.resize(static_cast<std::size_t>(size));
  }
  auto put = co_await store->Client->PutObject(store->BucketName, key, std::move(content),
                                               "application/octet-stream", span_ctx.Deadline());
  if (!put.ok()) co_return put.error().ToError();
  co_return Ok();
}

std::shared_ptr<domain::S3Repository> NewRepository(S3Clients clients) {
  return std::make_shared<Repository>(std::move(clients));
}

}  // namespace md::storage

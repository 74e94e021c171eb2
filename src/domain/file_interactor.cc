#include "domain/file_interactor.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "obs/tracing.h"
#include "util/paths.h"

namespace md::domain {

namespace asio = boost::asio;

namespace {

// Stores the local copy of a cloud file unless one exists. Runs detached from the request: it
// owns the bytes and what it needs, and only logs its failures.
Task<void> StoreLocalCopy(std::shared_ptr<S3Repository> repo, logging::LoggerPtr logger,
                          std::string key, std::string store_id, std::int64_t size,
                          std::string content) {
  // A background context, because the request that started this task may be finished before the
  // copy is stored.
  const Context ctx = Context::Background();
  // Checked again because another request may have stored the same copy during the download.
  auto exists = co_await repo->CheckObjectExists(ctx, key, store_id);
  if (!exists.ok()) {
    // A failed check does not end the task: the copy is written anyway.
    logger->Error(fmt::format("CheckObjectExists error: {}", exists.error().Text()));
  } else if (exists.value()) {
    co_return;
  }
  auto put = co_await repo->PutObject(ctx, key, store_id, size, std::move(content));
  if (!put.ok()) logger->Error(fmt::format("PutObject error: {}", put.error().Text()));
}

// The key of `path` under `prefix`, as PathJoin makes it; a path that is a key already is taken
// as it is, without a copy.
std::string KeyOf(std::string_view prefix, std::string path) {
  if (prefix.empty() && IsObjectKey(path)) return path;
  return PathJoin({prefix, path});
}

// GetPresignURL in a span of its own: the coroutine that holds the span across the store's call.
Task<Result<std::string>> PresignTraced(S3Repository& repo, const Context& ctx, std::string key,
                                        std::string store_id) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "domain.GetPresignURL");
  co_return co_await repo.GetPresignURL(traced.Ctx(), std::move(key), std::move(store_id));
}

}  // namespace

FileInteractor::FileInteractor(std::shared_ptr<ApiAdapter> api_adapter,
                               std::shared_ptr<MediaGateService> media_gate,
                               std::shared_ptr<S3Repository> s3_repository,
                               logging::LoggerPtr logger)
    : api_adapter_(std::move(api_adapter)),
      media_gate_(std::move(media_gate)),
      s3_repository_(std::move(s3_repository)),
      logger_(logger ? std::move(logger) : logging::Logger::Discard()) {}

Task<Result<FileStream>> FileInteractor::GetFile(const Context& ctx, std::string path,
                                                 std::string key_prefix, std::string store_id) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "domain.GetFile");
  FileStream file;
  file.FileName = std::string(PathBase(path));
  std::string key = KeyOf(key_prefix, std::move(path));
  auto obj = co_await s3_repository_->GetObject(traced.Ctx(), std::move(key), std::move(store_id));
  if (!obj.ok()) {
    logger_->Named("s3Repository.GetObject")->Error(obj.error().Text());
    co_return obj.error().Wrap("S3 error");
  }
  file.FileSize = obj->Info.Size;
  file.FileContent = std::move(obj->Content);
  file.Meta = std::move(obj->Info.Meta);
  file.Meta.Ranges = false;  // read whole: the answer is made from memory
  file.Hold = std::move(obj->Hold);
  co_return file;
}

Task<Result<FileStream>> FileInteractor::OpenFile(const Context& ctx, std::string path,
                                                  std::string key_prefix, std::string store_id,
                                                  ReadRequest read) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "domain.GetFile");
  FileStream file;
  file.FileName = std::string(PathBase(path));
  std::string key = KeyOf(key_prefix, std::move(path));
  auto obj = co_await s3_repository_->OpenObject(traced.Ctx(), std::move(key), std::move(store_id),
                                                 std::move(read));
  if (!obj.ok()) {
    logger_->Named("s3Repository.GetObject")->Error(obj.error().Text());
    co_return obj.error().Wrap("S3 error");
  }
  file.FileSize = obj->Info.Size;
  file.Body = std::move(obj->Body);
  file.Meta = std::move(obj->Info.Meta);
  co_return file;
}

Task<Result<FileStream>> FileInteractor::GetCloudFile(const Context& ctx, std::string remote_path,
                                                      std::string cache_name, std::string store_id,
                                                      bool use_local_copy) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "domain.GetCloudFile");
  const Context& span_ctx = traced.Ctx();
  const std::string copy_key = PathJoin({"cache", cache_name});
  // Named when there is something to log: a child logger costs an allocation.
  auto log = [this] { return logger_->Named("GetCloudFile"); };

  if (use_local_copy) {
    auto exists = co_await s3_repository_->CheckObjectExists(span_ctx, copy_key, store_id);
    if (!exists.ok()) {
      log()->Error(fmt::format("CheckObjectExists error: {}", exists.error().Text()));
    } else if (exists.value()) {
      co_return co_await GetFile(span_ctx, copy_key, "", store_id);
    }
  }

  if (!media_gate_) {
    Error err("media gate client is not configured");
    log()->Error(fmt::format("DownloadCloudFile error: {}", err.Text()));
    co_return err.Wrap("GRPC error");
  }
  auto file = co_await media_gate_->DownloadCloudFile(span_ctx, remote_path, store_id);
  if (!file.ok()) {
    log()->Error(fmt::format("DownloadCloudFile error: {}", file.error().Text()));
    co_return file.error().Wrap("GRPC error");
  }

  if (use_local_copy) {
    // The copy task keeps its own bytes: the response's buffer is consumed independently.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex,
                   StoreLocalCopy(s3_repository_, log(), copy_key, store_id, file->FileSize,
                                  file->FileContent),
                   asio::detached);
  }
  co_return std::move(file).value();
}

Task<Result<std::string>> FileInteractor::GetPresignURL(const Context& ctx, std::string dir,
                                                        Resolution resolution,
                                                        std::string file_name,
                                                        std::string store_id) {
  std::string key = PathJoin({dir, resolution, file_name});
  // With no span to hold, the store's awaitable is the answer: no frame of this layer.
  if (!obs::Tracing(ctx)) {
    return s3_repository_->GetPresignURL(ctx, std::move(key), std::move(store_id));
  }
  return PresignTraced(*s3_repository_, ctx, std::move(key), std::move(store_id));
}

std::shared_ptr<File> NewFileInteractor(std::shared_ptr<ApiAdapter> api_adapter,
                                        std::shared_ptr<MediaGateService> media_gate,
                                        std::shared_ptr<S3Repository> s3_repository,
                                        logging::LoggerPtr logger) {
  return std::make_shared<FileInteractor>(std::move(api_adapter), std::move(media_gate),
                                          std::move(s3_repository), std::move(logger));
}

}  // namespace md::domain

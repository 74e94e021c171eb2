// Bodies held in memory, and the whole-read defaults of the streaming operations.

#include <algorithm>
#include <utility>

#include "domain/interfaces.h"
#include "util/validators.h"

namespace md::domain {

namespace {

// Hands out its content in consecutive pieces. The views point into content_, so they stay valid
// only as long as the body itself.
class MemoryBody final : public ObjectBody {
 public:
  // A piece size of 0 becomes 1, since Next would otherwise return empty pieces without ever
  // advancing.
  MemoryBody(std::string content, std::size_t piece_size)
      : content_(std::move(content)), piece_size_(std::max<std::size_t>(piece_size, 1)) {}

  Task<Result<std::string_view>> Next() override {
    // offset_ never passes content_.size(), so the subtraction cannot wrap. With 256 KiB pieces,
    // 600 KiB comes as 256, 256 and 88 KiB, and every later call returns an empty piece.
    const std::size_t n = std::min(piece_size_, content_.size() - offset_);
    const std::string_view piece(content_.data() + offset_, n);
    offset_ += n;
    co_return piece;
  }

 private:
  std::string content_;
  const std::size_t piece_size_;
  std::size_t offset_ = 0;
};

constexpr std::size_t kMemoryPiece = 256 * 1024;

}  // namespace

std::shared_ptr<ObjectBody> NewMemoryBody(std::string content, std::size_t piece_size) {
  return std::make_shared<MemoryBody>(std::move(content), piece_size);
}

void DecideRead(ObjectMeta& meta, std::int64_t size, const ReadRequest& read) {
  meta.TotalSize = size;
  meta.Span = {};
  if (NotModified(read.if_none_match, read.if_modified_since, meta.ETag, meta.LastModified)) {
    meta.Outcome = ReadOutcome::kNotModified;
    return;
  }
  if (!read.range || size < 0) {
    meta.Outcome = ReadOutcome::kWhole;
    return;
  }
  const auto span = Resolve(*read.range, static_cast<std::uint64_t>(size));
  if (!span) {
    meta.Outcome = ReadOutcome::kUnsatisfiable;
    return;
  }
  meta.Outcome = ReadOutcome::kPartial;
  meta.Span = *span;
}

Task<Result<OpenedObject>> S3Repository::OpenObject(const Context& ctx, std::string key,
                                                    std::string store_id, ReadRequest read) {
  auto obj = co_await GetObject(ctx, std::move(key), std::move(store_id));
  if (!obj) co_return obj.error();
  OpenedObject opened;
  opened.Info = std::move(obj->Info);
  ObjectMeta& meta = opened.Info.Meta;
  if (meta.ETag.empty() && !opened.Info.ETag.empty()) meta.ETag = '"' + opened.Info.ETag + '"';
  meta.Ranges = true;
  DecideRead(meta, static_cast<std::int64_t>(obj->Content.size()), read);
  std::string body;
  if (meta.Outcome == ReadOutcome::kWhole) {
    body = std::move(obj->Content);
  } else if (meta.Outcome == ReadOutcome::kPartial) {
    body = obj->Content.substr(meta.Span.first, meta.Span.Length());
  }
  opened.Info.Size = static_cast<std::int64_t>(body.size());  // a HEAD read too: what a GET sends
  if (!read.head) opened.Body = NewMemoryBody(std::move(body), kMemoryPiece);
  co_return opened;
}

Task<Result<FileStream>> File::OpenFile(const Context& ctx, std::string path,
                                        std::string key_prefix, std::string store_id,
                                        ReadRequest /*read*/) {
  // Not a coroutine: the awaitable of GetFile is the answer, with no frame of its own.
  return GetFile(ctx, std::move(path), std::move(key_prefix), std::move(store_id));
}

}  // namespace md::domain

#include "media/answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "api/errors.h"
#include "media/paced_writer.h"
#include "media/token_bucket.h"
#include "util/byte_range.h"
#include "util/validators.h"

namespace md::media {

namespace {

// The paced answer of content in memory, with status 200.
Task<Status> AnswerPaced(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                         std::string body) {
  const auto& deps = frame.Deps();
  auto bucket = TokenBucket::ForRate(deps.download_limit_rate);
  if (!bucket) {  // checked at start; reaching this is a bug
    rq.Fail(bucket.error().Text());
    co_return Error::Internal(bucket.error().Text());
  }
  if (auto st = co_await ex.Res().WriteHeader(200); !st) {
    rq.Fail(st.error().Text());
    co_return st;
  }
  auto st = co_await WritePaced(ex.Res(), std::move(body), std::move(bucket).value(), rq.ctx,
                                deps.pacing_wait);
  if (!st) rq.Fail(st.error().Text());
  co_return st;
}

// The paced answer of a body still in the store, with `status` (200 or 206).
Task<Status> AnswerBody(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                        domain::FileStream file, int status) {
  const auto& deps = frame.Deps();
  auto bucket = TokenBucket::ForRate(deps.download_limit_rate);
  if (!bucket) {  // checked at start; reaching this is a bug
    rq.Fail(bucket.error().Text());
    co_return Error::Internal(bucket.error().Text());
  }
  auto out = co_await WritePacedFrom(ex.Res(), *file.Body, std::move(bucket).value(), rq.ctx,
                                     deps.pacing_wait, status);
  // The store connection is closed (or back in the pool) before the answer is finished.
  file.Body.reset();
  if (out.status) co_return Ok();
  if (out.source_failed && !ex.Res().Committed()) {
    // Nothing went out yet: an answer like any other failed fetch.
    for (const char* name :
         {"Filename", "Cache-Control", "ETag", "Last-Modified", "Accept-Ranges", "Content-Range"}) {
      ex.Res().Header().Del(name);
    }
    auto refusal = FetchRefusal(out.status.error().Wrap("S3 error"));
    co_return co_await AnswerRefusal(frame, ex, rq, std::move(refusal));
  }
  rq.Fail(out.status.error().Text());
  if (out.source_failed) {
    logging::LoggerFromContext(rq.ctx)->Error(
        fmt::format("stream file {}: store read failed after {} of {} bytes, the answer is cut "
                    "off: {}",
                    file.FileName, out.written, file.FileSize, out.status.error().Text()));
  }
  co_return out.status;
}

Task<Status> AnswerDocument(http::Exchange& ex, RequestInfo& rq, Document doc) {
  auto& header = ex.Res().Header();
  bool not_modified = false;
  if (!doc.cache_control.empty()) header.Add("Cache-Control", std::string(doc.cache_control));
  if (doc.revalidate) {
    if (!doc.etag.empty()) header.Add("ETag", doc.etag);
    if (!doc.last_modified.empty()) header.Add("Last-Modified", doc.last_modified);
    not_modified =
        NotModified(rq.read.if_none_match, rq.read.if_modified_since, doc.etag, doc.last_modified);
  }
  // Not a conditional expression: g++ 12 mishandles temporaries of co_await inside one.
  Status st;
  if (not_modified) {
    st = co_await ex.Blob(304, doc.type, {});
  } else {
    st = co_await ex.Blob(200, doc.type, doc.bytes);
  }
  if (!st) rq.Fail(st.error().Text());
  co_return st;
}

Task<Status> AnswerRedirect(http::Exchange& ex, RequestInfo& rq, Redirect redirect) {
  // The URL is valid for seconds: no cache may keep the redirect.
  ex.Res().Header().Set("Cache-Control", std::string(kRedirectCacheControl));
  auto st = co_await ex.Redirect(302, redirect.url);
  if (!st) rq.Fail(st.error().Text());
  co_return st;
}

}  // namespace

Task<Status> AnswerRefusal(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                           Refusal refusal) {
  if (refusal.failure) rq.Fail(*refusal.failure);
  const auto& errors = *frame.Deps().errors;
  switch (refusal.body) {
    case Refusal::Body::kText: {
      rq.FailIfUnset(refusal.en);
      api::JSONError body;
      body.Code = refusal.status;
      body.Message = std::string(rq.Text(refusal.ru, refusal.en));
      co_return co_await ex.JSON(refusal.status, body.ToJson());
    }
    case Refusal::Body::kValidation: {
      rq.FailIfUnset(fmt::format("{}: {}", refusal.ru, refusal.en));
      const auto body = errors.NewCustomValidationError(refusal.ru, refusal.en);
      co_return co_await ex.JSON(body.Code, body.ToJson());
    }
    case Refusal::Body::kStatus:
      break;
  }
  rq.FailIfUnset(api::StatusText(refusal.status));
  const auto body =
      errors.NewJSONError(refusal.status, refusal.lang.empty() ? rq.lang : refusal.lang);
  co_return co_await ex.JSON(refusal.status, body.ToJson());
}

// Not a coroutine: it sets the header and hands the file over to the write that answers it.
Task<Status> AnswerStream(const Frame& frame, http::Exchange& ex, RequestInfo& rq, Stream stream) {
  domain::FileStream& file = stream.file;
  const domain::ObjectMeta& meta = file.Meta;
  // A streamed body, or the answer to a HEAD read, declares the store's length and is checked
  // against it as it is written.
  std::int64_t size = file.FileSize;
  const bool head_read = rq.read.head && meta.Ranges;
  if (!file.Body && !head_read) {
    size = static_cast<std::int64_t>(file.FileContent.size());
    if (file.FileSize != size) {
      // The declared length must match the body or the connection's framing breaks.
      rq.log->Warn(
          fmt::format("file {} declares {} bytes, holds {}", file.FileName, file.FileSize, size));
    }
  }
  auto& header = ex.Res().Header();
  if (meta.Outcome == domain::ReadOutcome::kUnsatisfiable) {
    header.Set("Accept-Ranges", "bytes");
    header.Set("Content-Range", UnsatisfiedContentRange(static_cast<std::uint64_t>(
                                    std::max<std::int64_t>(meta.TotalSize, 0))));
    auto refusal = Refusal::Status(416).Because(
        fmt::format("range {} of {} is not satisfiable",
                    rq.read.range ? rq.read.range->Header() : "", file.FileName));
    return AnswerRefusal(frame, ex, rq, std::move(refusal));
  }
  if (!stream.attachment.empty()) {
    header.Set("Content-Disposition",
               fmt::format("attachment; filename=\"{}\"", stream.attachment));
  }
  if (meta.Ranges) {
    if (!meta.ETag.empty()) header.Set("ETag", meta.ETag);
    if (!meta.LastModified.empty()) header.Set("Last-Modified", meta.LastModified);
    header.Set("Accept-Ranges", "bytes");
  }
  header.Set("Content-Type", std::string(stream.content_type));
  if (!stream.cache_control.empty()) header.Set("Cache-Control", std::string(stream.cache_control));
  if (meta.Outcome == domain::ReadOutcome::kNotModified) {
    file.Body.reset();
    return ex.Res().WriteHeader(304);
  }
  int status = 200;
  bool content_length = stream.content_length;
  header.Set("Filename", file.FileName);
  if (meta.Outcome == domain::ReadOutcome::kPartial) {
    status = 206;
    header.Set("Content-Range",
               meta.TotalSize >= 0
                   ? ContentRange(meta.Span, static_cast<std::uint64_t>(meta.TotalSize))
                   : "bytes " + std::to_string(meta.Span.first) + "-" +
                         std::to_string(meta.Span.last) + "/*");
    content_length = true;  // a part is always sent with its length
  }
  if (content_length && size >= 0) header.Set("Content-Length", std::to_string(size));
  if (head_read) return ex.Res().WriteHeader(status);
  if (file.Body) return AnswerBody(frame, ex, rq, std::move(file), status);
  return AnswerPaced(frame, ex, rq, std::move(file.FileContent));
}

// Not a coroutine: each answer's own coroutine takes its outcome over.
Task<Status> Answer(const Frame& frame, http::Exchange& ex, RequestInfo& rq, Outcome&& outcome) {
  if (auto* stream = std::get_if<Stream>(&outcome)) {
    return AnswerStream(frame, ex, rq, std::move(*stream));
  }
  if (auto* refusal = std::get_if<Refusal>(&outcome)) {
    return AnswerRefusal(frame, ex, rq, std::move(*refusal));
  }
  if (auto* doc = std::get_if<Document>(&outcome)) return AnswerDocument(ex, rq, std::move(*doc));
  return AnswerRedirect(ex, rq, std::move(std::get<Redirect>(outcome)));
}

namespace {
Task<Status> Unanswered(Error err) {
  co_return err;
}
}  // namespace

Task<Status> Answer(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                    Result<Outcome>&& outcome) {
  if (outcome) return Answer(frame, ex, rq, std::move(outcome).value());
  return Unanswered(outcome.error());
}

}  // namespace md::media

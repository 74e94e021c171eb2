#include <zlib.h>

#include <cstdlib>

#include "http/gzip_writer.h"
#include "http/middlewares.h"
#include "util/strings.h"

namespace md::http {

GzipWriter::~GzipWriter() {
  if (zinit_) deflateEnd(&zs_);
}

Task<Status> GzipWriter::WriteHeader(int status) {
  if (committed_) co_return Ok();
  committed_ = true;
  status_ = status;
  pending_ = true;
  co_return Ok();
}

Task<Status> GzipWriter::Write(std::string_view data) {
  // Once the answer is known not to be compressed, its pieces go straight through: no coroutine
  // of this layer for each.
  if (committed_ && !pending_ && !compress_ && !data.empty()) {
    size_ += static_cast<std::int64_t>(data.size());
    return inner_.Write(data);
  }
  return WriteThrough(data);
}

Task<Result<SpliceEnd*>> GzipWriter::OpenSplice(std::uint64_t bytes) {
  if (!committed_) {
    if (auto st = co_await WriteHeader(200); !st.ok()) co_return st.error();
  }
  if (pending_) {
    if (auto st = co_await Start(true); !st.ok()) co_return st.error();
  }
  if (compress_) co_return static_cast<SpliceEnd*>(nullptr);
  auto side = co_await inner_.OpenSplice(bytes);
  if (!side || *side == nullptr) co_return side;
  counter_.inner = *side;
  co_return &counter_;
}

Task<Status> GzipWriter::Finish() {
  if (!committed_) co_return Ok();
  if (pending_) co_return co_await Start(false);
  if (!compress_) co_return Ok();
  if (auto st = Deflate({}, Z_FINISH); !st.ok()) co_return st;
  co_return co_await inner_.Write(out_);
}

Task<Status> GzipWriter::WriteThrough(std::string_view data) {
  if (!committed_) {
    if (auto st = co_await WriteHeader(200); !st.ok()) co_return st;
  }
  if (data.empty()) co_return Ok();
  if (pending_) {
    if (auto st = co_await Start(true); !st.ok()) co_return st;
  }
  size_ += static_cast<std::int64_t>(data.size());
  if (!compress_) co_return co_await inner_.Write(data);
  if (auto st = Deflate(data, Z_SYNC_FLUSH); !st.ok()) co_return st;
  co_return co_await inner_.Write(out_);
}

Task<Status> GzipWriter::Start(bool has_body) {
  pending_ = false;
  HeaderMap& h = inner_.Header();
  const bool no_body_status = status_ < 200 || status_ == 204 || status_ == 304 || status_ == 206;
  // Only text shrinks: segments, keys and images are sent as stored, with their length, and
  // their answers do not vary with Accept-Encoding. A part (206) is never compressed: a range
  // counts the stored bytes.
  const bool compressible =
      IsCompressibleType(h.Get("Content-Type")) && h.Get("Content-Encoding").empty();
  if (compressible && status_ >= 200 && status_ != 204) h.Add("Vary", "Accept-Encoding");
  const bool head = req_.method == "HEAD";
  compress_ =
      compressible && has_body && !no_body_status && !head && h.Get("Content-Length") != "0";
  // A HEAD gets the header fields of the coded answer its GET would get, and a 304 the tag of
  // the coded answer it validates.
  const bool coded_fields =
      compress_ || (compressible && head && !no_body_status && h.Get("Content-Length") != "0");
  if (coded_fields || (compressible && status_ == 304)) {
    // The coded bytes are not the stored ones: their tag is only weakly the store's, and a
    // range of them means nothing.
    if (const auto tag = h.Get("ETag"); !tag.empty() && !tag.starts_with("W/")) {
      h.Set("ETag", "W/" + std::string(tag));
    }
  }
  if (coded_fields) {
    h.Del("Content-Length");
    h.Set("Content-Encoding", "gzip");
    h.Del("Accept-Ranges");
  }
  if (compress_) {
    if (deflateInit2(&zs_, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      co_return Error("gzip: deflateInit2 failed");
    }
    zinit_ = true;
  }
  co_return co_await inner_.WriteHeader(status_);
}

Status GzipWriter::Deflate(std::string_view data, int flush) {
  out_.clear();
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  do {
    const std::size_t used = out_.size();
    const std::size_t room = std::max<std::size_t>(deflateBound(&zs_, data.size()) + 64, 4096);
    out_.resize(used + room);
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
    zs_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return Error("gzip: deflate failed");
    out_.resize(used + room - zs_.avail_out);
  } while (zs_.avail_out == 0 || zs_.avail_in > 0);
  return Ok();
}

namespace {

// Puts the connection's writer back however the chain ends.
struct WriterRestore {
  Exchange& ex;
  ResponseWriter& original;
  ~WriterRestore() { ex.SetWriter(original); }
};

}  // namespace

bool IsCompressibleType(std::string_view content_type) {
  const std::string_view type = TrimBlanks(content_type.substr(0, content_type.find(';')));
  static constexpr std::string_view kText[] = {"application/json", "application/vnd.apple.mpegurl",
                                               "application/x-mpegurl", "application/javascript",
                                               "application/xml"};
  for (const auto& t : kText) {
    if (type == t || EqualsIgnoreCase(type, t)) return true;
  }
  const auto ends_with = [&](std::string_view tail) {
    return type.size() >= tail.size() &&
           EqualsIgnoreCase(type.substr(type.size() - tail.size()), tail);
  };
  return (type.size() >= 5 && EqualsIgnoreCase(type.substr(0, 5), "text/")) || ends_with("+json") ||
         ends_with("+xml");
}

// An explicit gzip entry outranks "*", wherever it stands: "gzip;q=0, *" sets `gzip` to false and
// `any` to true, and the answer is no. "br, *;q=0.5" is accepted through `any`; an empty header is
// not.
bool AcceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = TrimBlanks(accept_encoding.substr(0, comma));
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    double q = 1;
    if (const auto semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      item = TrimBlanks(item.substr(0, semi));
      while (!params.empty()) {
        const auto next = params.find(';');
        std::string_view p = TrimBlanks(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
          // The copy gives strtod its terminating null. Text that is no number yields 0, which
          // counts as a refusal.
          q = std::strtod(std::string(p.substr(2)).c_str(), nullptr);
        }
      }
    }
    if (EqualsIgnoreCase(item, "gzip") || EqualsIgnoreCase(item, "x-gzip")) gzip = q > 0;
    if (item == "*") any = q > 0;
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

namespace {

Task<Status> Compressed(Exchange& ex, int level, const HandlerFunc& next) {
  ResponseWriter& original = ex.Res();
  GzipWriter gz(original, ex.Req(), level);
  Status st;
  {
    // Declared after `gz`, in an inner scope, so the exchange stops pointing at `gz` before it is
    // destroyed, also when the chain throws.
    WriterRestore restore{ex, original};
    ex.SetWriter(gz);
    st = co_await next(ex);
  }
  // Noted even when the handler failed, so BodySize reports the uncompressed count rather than the
  // bytes sent.
  ex.NoteBodySize(gz.Size());
  if (!st.ok()) co_return st;
  co_return co_await gz.Finish();
}

}  // namespace

Middleware Gzip(int level) {
  return [level](HandlerFunc next) -> HandlerFunc {
    return [level, next = std::move(next)](Exchange& ex) -> Task<Status> {
      // A client that takes no gzip gets the rest of the chain's task as it is; whether its answer
      // varies with Accept-Encoding is known only once its Content-Type is, which the
      // connection's writer looks at as it writes the header.
      if (!AcceptsGzip(ex.Req().headers.Get("Accept-Encoding"))) {
        ex.Res().VaryOnCompressibleType();
        return next(ex);
      }
      return Compressed(ex, level, next);
    };
  };
}

}  // namespace md::http

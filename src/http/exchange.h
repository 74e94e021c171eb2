#pragma once
// What a handler or middleware sees of one HTTP exchange: the parsed request, the path parameters
// of the matched route, who asks (the caller), the request context and the response writer.
// The session owns the socket; handlers only read the request and write through ResponseWriter.
// An Exchange belongs to one request and is used from that request's coroutine only.

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/caller.h"
#include "util/context.h"
#include "util/result.h"
#include "util/splice.h"

namespace md::http {

template <class T>
using Task = boost::asio::awaitable<T>;

// The lengths of the names a set of header fields may hold, so that most lookups of a name that is
// not there end without a pass over the fields: a bit per length (modulo 64), set as names come,
// left set when they go.
class NameLengths {
 public:
  void Note(std::string_view name) { bits_ |= Bit(name); }
  bool MayHold(std::string_view name) const { return (bits_ & Bit(name)) != 0; }
  void Clear() { bits_ = 0; }

 private:
  static std::uint64_t Bit(std::string_view name) { return std::uint64_t{1} << (name.size() % 64); }
  std::uint64_t bits_ = 0;
};

// Header fields as views of their text, in order; names compare without regard to letter case.
// What the two kinds below share: the lookups and the blocks that text beyond their own room goes
// into (one allocation per field, never moved, freed with the fields).
class FieldList {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  using Fields = boost::container::small_vector<Field, 16>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const Fields& All() const { return fields_; }

 protected:
  FieldList() = default;
  ~FieldList() { FreeBlocks(); }
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;

  // Room for `n` bytes of text in a block of its own.
  char* NewBlock(std::size_t n);
  // Drops every field and block.
  void Clear();

  Fields fields_;
  NameLengths lengths_;

 private:
  const Field* Find(std::string_view name) const;
  void FreeBlocks();
  struct Block {
    Block* next;
  };
  Block* blocks_ = nullptr;
};

// An answer's header fields in the order they were set. A CR or LF in a name or value is kept as
// a blank, so that no field can split the header block it is written into. Their text is copied
// into room the map holds itself (a usual answer's fields fit, CORS, validators and request ID
// included), beyond it into blocks; so setting a field allocates nothing, and the views Get and
// All hand out stay valid for the map's life (a copy views its own text).
class HeaderMap : public FieldList {
 public:
  HeaderMap() = default;
  HeaderMap(const HeaderMap& other) : FieldList() { *this = other; }
  HeaderMap& operator=(const HeaderMap& other);

  // Replaces every field of `name` by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);

 private:
  // A copy of `name` and `value` side by side in the map's text.
  Field Keep(std::string_view name, std::string_view value);

  std::size_t used_ = 0;
  std::array<char, 1024> room_;
};

// A request's header fields in arrival order. The fields of a parsed head are views into one
// block that holds them all (copied once from the connection's buffer); fields set later go into
// its spare room or blocks of their own. Views stay valid for the life of the headers (a copy
// views its own text).
class RequestHeaders : public FieldList {
 public:
  RequestHeaders() = default;
  RequestHeaders(const RequestHeaders& other) : FieldList() { *this = other; }
  RequestHeaders& operator=(const RequestHeaders& other);

  // Replaces every field of `name` by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);

  // A parsed head's way in: each field is copied into the block as it is parsed, and viewed once
  // the head is complete (EndParsed), before any field is added otherwise.
  void AppendParsed(std::string_view name, std::string_view value);
  void EndParsed();

 private:
  struct Span {
    std::size_t name_at, name_size, value_at, value_size;
  };
  boost::container::small_vector<char, 512> block_;  // a usual head's fields fit inline
  boost::container::small_vector<Span, 16> spans_;   // where they lie, until EndParsed
};

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // the raw request target: path, then "?" and the query when present
  RequestHeaders headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the connection's peer
  // Whether the peer may name the client in "X-Forwarded-For"/"X-Real-Ip" (see TrustedProxies).
  bool forwarded_trusted = true;
  std::int64_t content_length = -1;  // declared length, -1 when not declared
  bool tls = false;

  // The raw (undecoded) path.
  std::string_view Path() const;
  std::string_view RawQuery() const;
  // The first value of a query parameter, percent-decoded as a query component ("+" is a blank).
  std::optional<std::string> QueryParam(std::string_view name) const;
};

// Writes the response: either whole, or headers first and then the body piece by piece.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; editable until the header is written.
  virtual HeaderMap& Header() = 0;
  // Sends the status line and headers. With a "Content-Length" header the body that follows must
  // have that length; without one the body is sent chunked. At most once.
  virtual Task<Status> WriteHeader(int status) = 0;
  // Sends a piece of the body (writing the header with 200 first when not yet written). Completes
  // once the bytes were handed to the connection, so a slow client slows the writer (backpressure);
  // `data` must stay valid until then. An error means the client is gone: stop writing.
  virtual Task<Status> Write(std::string_view data) = 0;
  // A whole answer: sends as WriteHeader(status) and then Write(body) do (the connection's writer
  // does both in one step).
  virtual Task<Status> WriteWhole(int status, std::string_view body) {
    if (auto st = co_await WriteHeader(status); !st) co_return st;
    if (body.empty()) co_return Ok();
    co_return co_await Write(body);
  }
  // For `bytes` of the body that the kernel moves to the client from another socket (SpliceBytes)
  // instead of passing them through Write: sends what is held back (the header) and returns the
  // connection's socket as a sink, whose moved bytes count as written. Null when the bytes must
  // pass through Write (a content coding, TLS, a chunked or bodiless answer, or `bytes` other than
  // what the declared length leaves); an error when the client is gone.
  virtual Task<Result<SpliceEnd*>> OpenSplice(std::uint64_t bytes) {
    (void)bytes;
    co_return static_cast<SpliceEnd*>(nullptr);
  }
  // Asks the writer to add "Vary: Accept-Encoding" when the answer turns out to be of a type that
  // is compressed for clients that take gzip (the gzip middleware asks for the answers it lets
  // pass untouched). Writers that sit in front of the connection's writer pass it on.
  virtual void VaryOnCompressibleType() {}
  virtual bool Committed() const = 0;
  virtual int StatusCode() const = 0;
  // Body bytes written so far (before any transfer encoding).
  virtual std::int64_t Size() const = 0;
};

class Exchange {
 public:
  Exchange(Request& request, ResponseWriter& writer, Context ctx)
      : request_(request), writer_(&writer), ctx_(std::move(ctx)) {}

  Request& Req() { return request_; }
  const Request& Req() const { return request_; }
  ResponseWriter& Res() { return *writer_; }
  const ResponseWriter& Res() const { return *writer_; }
  // Middlewares that transform the body (gzip) or observe it put their own writer in front.
  void SetWriter(ResponseWriter& writer) { writer_ = &writer; }

  // The body bytes the handler wrote, before any content coding: what a middleware that recodes
  // the body noted, else what the connection's writer counted.
  std::int64_t BodySize() const { return body_size_ >= 0 ? body_size_ : writer_->Size(); }
  void NoteBodySize(std::int64_t size) { body_size_ = size; }

  const Context& Ctx() const { return ctx_; }
  void SetCtx(Context ctx) { ctx_ = std::move(ctx); }

  // The raw value of a path parameter of the matched route ("" when absent).
  std::string_view Param(std::string_view name) const;
  // A parameter as the router found it: both views stay valid for the exchange's life (the name
  // is the route's, the value lies in the request's target).
  struct ParamView {
    std::string_view name;
    std::string_view value;
  };
  static constexpr std::size_t kMaxParams = 12;  // a route has at most this many parameters
  void SetParams(const ParamView* params, std::size_t n) {
    n_params_ = std::min(n, kMaxParams);
    std::copy_n(params, n_params_, params_.begin());
  }
  // Parameters held by the exchange itself (tests, routes built by hand).
  void SetParams(std::vector<std::pair<std::string, std::string>> params);
  // The pattern of the matched route ("/v2/records/:record_id/hls/:m3u8_file"), "" when none; it
  // must outlive the exchange (the router's own text).
  std::string_view RoutePath() const { return route_path_; }
  void SetRoutePath(std::string_view path) { route_path_ = path; }
  // The matched route's number in its router (every method of a path has its own), -1 for none.
  int RouteId() const { return route_id_; }
  void SetRouteId(int id) { route_id_ = id; }

  // Who asks, as the access middlewares resolved it: the anonymous caller until they did.
  domain::Caller& caller() { return caller_; }
  const domain::Caller& caller() const { return caller_; }
  // Whether the request carries no access token, as CheckUnAuth found; unset where it did not run.
  std::optional<bool> UnAuth() const { return un_auth_; }
  void SetUnAuth(bool un_auth) { un_auth_ = un_auth; }

  // Whole answers. An error status (400 and above) is sent with "Cache-Control: no-store".
  Task<Status> Blob(int status, std::string_view content_type, std::string_view body);
  // JSON body followed by a line feed, as the error answers are written.
  Task<Status> JSON(int status, std::string_view json);
  Task<Status> NoContent(int status);
  Task<Status> Redirect(int status, std::string_view location);

 private:
  Request& request_;
  ResponseWriter* writer_;
  std::int64_t body_size_ = -1;
  Context ctx_;
  std::array<ParamView, kMaxParams> params_{};
  std::size_t n_params_ = 0;
  std::vector<std::pair<std::string, std::string>> owned_params_;
  std::string_view route_path_;
  int route_id_ = -1;
  domain::Caller caller_;
  std::optional<bool> un_auth_;
};

using HandlerFunc = std::function<Task<Status>(Exchange&)>;
using Middleware = std::function<HandlerFunc(HandlerFunc next)>;

}  // namespace md::http

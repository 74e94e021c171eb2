#pragma once
// HTTP/1.1 exchanges with one endpoint over a keep-alive connection pool (internal to the S3
// client). Connections belong to the io_context of the coroutine that opened them and are only
// reused by coroutines of that same io_context. Safe for concurrent use.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/memory_budget.h"
#include "util/result.h"
#include "util/splice.h"

namespace md::storage {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT"
  std::string target;  // path and query, already encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set by HttpTransport::Prepare for a request sent many times: its head as written and its name
  // in error texts, made once instead of on every send (and by Extend). Empty: made on each send.
  std::string wire_head;
  std::string what;
};

// An answer as the client reads it: its status, the fields of its head it uses (as sent, the
// first one of a name sent twice; empty when absent) and, read whole, its body.
struct HttpResponse {
  int status = 0;
  std::string content_length;
  std::string content_type;
  std::string etag;
  std::string last_modified;
  std::string content_range;
  std::string body;
};

// An answer read whole.
struct HttpAnswer {
  HttpResponse response;
  // The body's reservation from the whole-body budget; null without a budget.
  std::shared_ptr<MemoryBudget::Hold> hold;
};

struct TransportOptions {
  std::string host;  // "host[:port]", no scheme
  bool use_ssl = false;
  bool insecure_skip_verify = false;
  std::chrono::milliseconds connect_timeout{5000};
  // Longest a single read or write may stall before the exchange fails.
  std::chrono::milliseconds io_timeout{30000};
  std::size_t max_idle_connections = 64;
  std::chrono::seconds max_idle_time{30};
  // Largest body Exchange reads whole; a longer answer fails instead of filling the memory.
  std::uint64_t max_body_size = std::uint64_t{512} << 20;
  // Bytes of whole bodies in flight, process-wide: Exchange reserves a body's declared length
  // before it reads it (a body of unknown length as it arrives) and fails at once when it does
  // not fit. Null: no budget.
  std::shared_ptr<MemoryBudget> budget;
};

// The body of an answer, read a piece at a time on demand: nothing is read ahead, so a caller
// that reads slowly slows the sender (the connection's flow control), and memory stays at one
// piece. Holds its connection: it goes back to the pool once the body was read to the end, and is
// closed when the reader is dropped before that. Used by one coroutine of the io_context that
// opened it.
class HttpBodyReader {
 public:
  virtual ~HttpBodyReader() = default;
  // The answer's status and headers (the body is empty); the caller may take fields out of it.
  virtual const HttpResponse& Head() const = 0;
  virtual HttpResponse& Head() = 0;
  // The body's length when the answer declared it.
  virtual std::optional<std::uint64_t> ContentLength() const = 0;
  // The next piece of the body (at most the piece size), empty once the body is complete. The
  // piece stays valid until the next call. An error when the read failed: the body is cut off
  // and the reader is done.
  virtual boost::asio::awaitable<Result<std::string_view>> Read() = 0;
  // The piece size of the reads from now on (at least 1).
  virtual void SetPieceSize(std::size_t bytes) = 0;
  // The rest of a body of known length over a plain connection, once nothing of it lies in
  // memory: its socket for SpliceBytes, which reads it as Read would. Null otherwise. Like Read,
  // the call uses up the piece read last.
  virtual SpliceSource Splice() { return {}; }
};

class HttpTransport {
 public:
  explicit HttpTransport(TransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One request and its whole answer. A pooled connection that turns out closed before any byte
  // of the answer arrived is replaced by a fresh one, once. The error of a body that did not fit
  // the whole-body budget Is(ErrOverBudget()).
  boost::asio::awaitable<Result<HttpAnswer>> Exchange(
      const HttpRequest& request, std::optional<std::chrono::steady_clock::time_point> deadline);

  // One request whose answer's body is read by the caller, `piece_size` bytes at most at a time.
  // Returns as soon as the status and headers arrived. The same single retry on a closed pooled
  // connection as Exchange.
  boost::asio::awaitable<Result<std::unique_ptr<HttpBodyReader>>> Open(
      const HttpRequest& request, std::size_t piece_size,
      std::optional<std::chrono::steady_clock::time_point> deadline);

  // Builds the request's head and error name once (see HttpRequest::wire_head). Call it before the
  // request is shared; a request changed afterwards must be prepared again.
  void Prepare(HttpRequest& request) const;
  // A prepared request with `headers` added after its own: it goes out as the whole request,
  // prepared, would, without the head being built anew. Its `headers` hold only the added ones.
  HttpRequest Extend(const HttpRequest& prepared,
                     std::vector<std::pair<std::string, std::string>> headers) const;

  void CloseIdle();
  std::size_t IdleCount() const;
  std::uint64_t OpenedCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace md::storage

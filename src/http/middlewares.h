#pragma once
// The global steps of the HTTP front, outermost first: panic recovery, request metrics, tracing,
// the request logger, CORS and gzip. Each is an object with a plain call before the handler and
// one after it, which the front (front.h) runs in that fixed order inside one coroutine per
// request; the Middleware forms below wrap the same steps for a chain composed by hand. Each keeps
// no state between requests beyond thread-safe metrics, so one instance serves all connections.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/exchange.h"
#include "logging/logger.h"
#include "obs/tracing.h"

namespace prometheus {
class Registry;
}

namespace md::http {

// The client address: the first X-Forwarded-For entry, else X-Real-Ip, else the peer's IP. The
// headers count only when the peer is trusted to set them (Request::forwarded_trusted).
std::string RealIP(const Request& req);

// The request target with the value of every "accessToken" query parameter replaced by
// "REDACTED", so that access tokens never reach the log.
std::string RedactedURI(const Request& req);

// ---- panic recovery ------------------------------------------------------------------------

// A plain line writer (the framework's own log, not the structured logger).
using PlainLog = std::function<void(std::string_view line)>;
PlainLog StderrPlainLog();

// The answer to a fault (an exception or an error for which Error::IsInternal() holds): writes
// "[PANIC RECOVER] <fault> <stack>" (stack at most 4096 bytes) and answers 500
// {"code":500,"message":"Internal Server Error"}. A response already started is cut off instead
// (the error goes on to the connection, which closes).
Task<Status> RecoverFrom(Exchange& ex, const PlainLog& log, std::string_view fault);

// Catches any exception escaping the rest of the chain, and any returned error for which
// Error::IsInternal() holds, and answers it with RecoverFrom.
Middleware PanicRecover(PlainLog log = StderrPlainLog());

// ---- request metrics -----------------------------------------------------------------------

// Request count, latency and request/response sizes per status code, method and route pattern,
// under the prefix "http_server_", plus the standard process metrics computed at scrape time.
class RequestMetrics {
 public:
  explicit RequestMetrics(std::shared_ptr<prometheus::Registry> registry);
  ~RequestMetrics();
  // Counts a request served since `start`: its status code (500 when `aborted` by a fault), method,
  // route pattern, and the sizes of the request and of the body bytes sent.
  void Record(const Exchange& ex, std::chrono::steady_clock::time_point start, bool aborted) const;
  Middleware Handler() const;
  // GET handler: the text exposition of the registry and the process metrics.
  HandlerFunc ScrapeHandler() const;
  // The exposition text (what ScrapeHandler answers).
  std::string Scrape() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- tracing -------------------------------------------------------------------------------

using SpanOpener = std::function<std::pair<Context, obs::Span>(const Context&, std::string_view)>;
using Skipper = bool (*)(const Exchange&);

// Opens a server span per request named "<METHOD> <route pattern>" (the method alone when no
// route matched; "HTTP" for a non-standard method), as a child of the request's W3C trace context
// ("traceparent", "tracestate") when it carries a valid one. The span records the method, route,
// target, status code and `service_name`; 5xx answers are errors. `open` opens the span. Without
// one, the process's tracer does, and nothing at all is done while no tracer is installed and no
// trace context is propagated.
class TracingStep {
 public:
  TracingStep(std::string service_name, Skipper skipper, SpanOpener open = nullptr);
  // Before the handler: the span to end after it, none when the request is not traced. The
  // exchange's context becomes the span's.
  std::optional<obs::Span> Begin(Exchange& ex) const;
  // After the handler: the answer's status on the span, which then ends.
  static void End(obs::Span& span, const Exchange& ex, const Status& st);

 private:
  std::string service_name_;
  Skipper skipper_;
  SpanOpener open_;
  bool own_tracer_;
};

// The TracingStep around the rest of the chain.
Middleware Tracing(std::string service_name, Skipper skipper, SpanOpener open = nullptr);

// ---- request logger ------------------------------------------------------------------------

struct RequestLoggerConfig {
  std::string request_id_field;  // header name and log field of the request ID
  std::string service_name;
  std::string service_version;
};

// Logs "started call" and "finished call" for every request with a request ID (read from the
// header when it is at most 128 characters of visible ASCII, else made: a fresh UUID), sets the ID
// on the response, carries it as gRPC metadata in the context and stores the per-request logger
// there. A request aborted as internal failure (exception or Error::IsInternal()) gets no "finished
// call" line.
class RequestLogStep {
 public:
  RequestLogStep(logging::LoggerPtr base, RequestLoggerConfig config);

  // What "finished call" needs of "started call".
  struct Open {
    logging::LoggerPtr logger;
    std::chrono::steady_clock::time_point start;
    std::string remote_ip;
    std::string user_agent;
  };
  // Before the handler: the request ID, the context and "started call". Nothing to finish when
  // the request logger does not log at info level.
  std::optional<Open> Begin(Exchange& ex) const;
  // After the handler, unless it failed as internal: "finished call".
  void End(const Open& open, const Exchange& ex) const;

 private:
  logging::LoggerPtr base_;
  RequestLoggerConfig config_;
  std::string md_key_;  // the metadata key of the request ID: gRPC keys are lower case
  // The fields of the two lines that never change, encoded once.
  std::string started_tail_;   // latency_ms (0), service, version
  std::string finished_head_;  // request_headers, request_form_values
  std::string finished_tail_;  // service, version
};

// The RequestLogStep around the rest of the chain.
Middleware RequestLogger(logging::LoggerPtr base, RequestLoggerConfig config);

// ---- CORS ----------------------------------------------------------------------------------

struct CorsConfig {
  std::vector<std::string> allow_origins;  // "*" or exact origins; "*" may stand for a subdomain
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
};

// Simple requests from an allowed origin get Access-Control-Allow-Origin (+ credentials and
// exposed headers), and "Vary: Origin" when that names the request's origin. A preflight (OPTIONS)
// is answered 204 here; it carries the Access-Control-* headers only when the origin, the requested
// method and every requested header are allowed.
class CorsStep {
 public:
  explicit CorsStep(CorsConfig config);
  // Sets the answer's CORS headers. True for a preflight, which is then answered 204 (NoContent)
  // instead of running the handler.
  bool Apply(Exchange& ex) const;

 private:
  CorsConfig cfg_;
  std::string methods_;
  std::string allow_headers_;
  std::string expose_;
};

// The CorsStep in front of the rest of the chain.
Middleware Cors(CorsConfig config);

// ---- gzip ----------------------------------------------------------------------------------

// Compresses the body with gzip when the request's Accept-Encoding allows it and the answer is
// text (IsCompressibleType), piece by piece (each Write is flushed, so a paced stream stays
// paced). Not for HEAD, 1xx/204/304/206, empty bodies or bodies that already carry a
// Content-Encoding. Adds "Vary: Accept-Encoding" to the answers that may be compressed (text),
// whatever the client accepts; a compressed answer's ETag becomes weak and loses Accept-Ranges.
// The writer that compresses lives in the caller's frame (gzip_writer.h).
Middleware Gzip(int level = -1);
// Whether answers of this Content-Type are worth compressing: text/*, JSON, XML and playlists.
// Media (video/mp2t, application/octet-stream, image/*) is compressed already or does not shrink.
bool IsCompressibleType(std::string_view content_type);
// Whether an Accept-Encoding value accepts gzip (q-values honoured).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace md::http

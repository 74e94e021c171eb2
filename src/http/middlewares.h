#pragma once
// The global middlewares of the HTTP front, outermost first: panic recovery, request metrics,
// tracing, the request logger, CORS and gzip. Each keeps no state between requests beyond
// thread-safe metrics, so one instance serves all connections.

#include <functional>
#include <memory>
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

// Catches any exception escaping the rest of the chain, and any returned error for which
// Error::IsInternal() holds: writes "[PANIC RECOVER] <error> <stack>" (stack at most 4096 bytes)
// and answers 500 {"code":500,"message":"Internal Server Error"}. A response already started is
// cut off instead (the error goes on to the connection, which closes).
Middleware PanicRecover(PlainLog log = StderrPlainLog());

// ---- request metrics -----------------------------------------------------------------------

// Request count, latency and request/response sizes per status code, method and route pattern,
// under the prefix "http_server_", plus the standard process metrics computed at scrape time.
class RequestMetrics {
 public:
  explicit RequestMetrics(std::shared_ptr<prometheus::Registry> registry);
  ~RequestMetrics();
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
using Skipper = std::function<bool(const Exchange&)>;

// Opens a server span per request named "<METHOD> <route pattern>" (the method alone when no
// route matched; "HTTP" for a non-standard method) around the rest of the chain, as a child of the
// request's W3C trace context ("traceparent", "tracestate") when it carries a valid one. The span
// records the method, route, target, status code and `service_name`; 5xx answers are errors.
// `open` opens the span. Without one, the process's tracer does, and a request is handed on
// untouched while no tracer is installed and no trace context is propagated.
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
Middleware Cors(CorsConfig config);

// ---- gzip ----------------------------------------------------------------------------------

// Compresses the body with gzip when the request's Accept-Encoding allows it and the answer is
// text (IsCompressibleType), piece by piece (each Write is flushed, so a paced stream stays
// paced). Not for HEAD, 1xx/204/304/206, empty bodies or bodies that already carry a
// Content-Encoding. Adds "Vary: Accept-Encoding" to the answers that may be compressed (text),
// whatever the client accepts; a compressed answer's ETag becomes weak and loses Accept-Ranges.
Middleware Gzip(int level = -1);
// Whether answers of this Content-Type are worth compressing: text/*, JSON, XML and playlists.
// Media (video/mp2t, application/octet-stream, image/*) is compressed already or does not shrink.
bool IsCompressibleType(std::string_view content_type);
// Whether an Accept-Encoding value accepts gzip (q-values honoured).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace md::http

#include "http/middlewares.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "util/percent.h"
#include "util/recover.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace md::http {

namespace {

// The request logger is named after the decoded path; a path with a broken escape keeps its text.
std::string LoggerName(std::string_view raw_path) {
  auto decoded = PathUnescape(raw_path);
  return decoded ? std::move(*decoded) : std::string(raw_path);
}

std::string_view StripBrackets(std::string_view s) {
  if (s.starts_with('[')) s.remove_prefix(1);
  if (s.ends_with(']')) s.remove_suffix(1);
  return s;
}

// An incoming request ID travels on to the peers as gRPC metadata and into every log line: only a
// short one of visible ASCII is taken.
constexpr std::size_t kMaxRequestIdLength = 128;

bool UsableRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool IsStandardMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (auto k : kMethods) {
    if (k == m) return true;
  }
  return false;
}

}  // namespace

std::string RealIP(const Request& req) {
  if (req.forwarded_trusted) {
    if (auto xff = req.headers.Get("X-Forwarded-For"); !xff.empty()) {
      if (auto comma = xff.find(','); comma != std::string_view::npos && comma > 0) {
        return std::string(StripBrackets(TrimBlanks(xff.substr(0, comma))));
      }
      return std::string(xff);
    }
    if (auto real = req.headers.Get("X-Real-Ip"); !real.empty()) {
      return std::string(StripBrackets(real));
    }
  }
  std::string_view addr = req.remote_addr;
  if (auto colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
  return std::string(StripBrackets(addr));
}

std::string RedactedURI(const Request& req) {
  const std::string_view target = req.target;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const auto eq = pair.find('=');
    if (QueryUnescapeLenient(pair.substr(0, eq)) == "accessToken") {
      out.append(pair.substr(0, eq));
      out.append("=REDACTED");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

PlainLog StderrPlainLog() {
  return [](std::string_view line) {
    std::string out(line);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
  };
}

Middleware PanicRecover(PlainLog log) {
  return [log = std::move(log)](HandlerFunc next) -> HandlerFunc {
    return [log, next = std::move(next)](Exchange& ex) -> Task<Status> {
      Status st;
      auto fault = co_await AwaitRecovering([&] { return next(ex); }, st);
      if (!fault) co_return st;
      std::string line = "[PANIC RECOVER] ";
      line += *fault;
      line += " ";
      line += StackText();
      line += "\n";
      if (log) log(line);
      if (ex.Res().Committed()) co_return Error("aborted: " + *fault);
      co_return co_await ex.JSON(500, R"({"code":500,"message":"Internal Server Error"})");
    };
  };
}

namespace {

Task<Status> Traced(Exchange& ex, obs::Span span, const HandlerFunc& next) {
  Status st = co_await next(ex);
  int status = ex.Res().StatusCode();
  if (!st && !ex.Res().Committed()) status = st.error().HttpStatus().value_or(500);
  span.SetAttribute("http.status_code", static_cast<std::int64_t>(status));
  if (status >= 500) span.SetStatus(obs::SpanStatus::kError);
  if (!st) span.SetAttribute("error", st.error().Text());
  co_return st;
}

}  // namespace

Middleware Tracing(std::string service_name, Skipper skipper, SpanOpener open) {
  const bool own_tracer = !open;
  if (own_tracer) {
    open = [](const Context& ctx, std::string_view name) {
      return obs::StartSpan(ctx, "http", name, obs::SpanKind::kServer);
    };
  }
  return [service_name = std::move(service_name), skipper = std::move(skipper),
          open = std::move(open), own_tracer](HandlerFunc next) -> HandlerFunc {
    return [service_name, skipper, open, own_tracer,
            next = std::move(next)](Exchange& ex) -> Task<Status> {
      // Without a recording span the rest of the chain's task is handed back as it is.
      if (own_tracer && !obs::GlobalTracerProvider() && !obs::PropagationEnabled()) {
        return next(ex);  // tracing is off: no span, no trace context
      }
      if (skipper && skipper(ex)) return next(ex);
      const Request& req = ex.Req();
      std::string name = IsStandardMethod(req.method) ? req.method : "HTTP";
      if (!ex.RoutePath().empty()) {
        name += " ";
        name += ex.RoutePath();
      }
      // The parent is the caller's span when the request carries a trace context.
      Context parent = obs::ExtractTraceContext(ex.Ctx(), req.headers.Get("traceparent"),
                                                req.headers.Get("tracestate"));
      auto [ctx, span] = open(parent, name);
      ex.SetCtx(std::move(ctx));
      if (!span.Recording()) return next(ex);
      span.SetAttribute("http.method", IsStandardMethod(req.method) ? req.method : "_OTHER");
      span.SetAttribute("http.target", std::string(req.Path()));
      span.SetAttribute("http.scheme", req.tls ? "https" : "http");
      span.SetAttribute("net.host.name", service_name);
      if (!ex.RoutePath().empty()) span.SetAttribute("http.route", ex.RoutePath());
      if (auto ua = req.headers.Get("User-Agent"); !ua.empty()) {
        span.SetAttribute("user_agent.original", std::string(ua));
      }
      return Traced(ex, std::move(span), next);
    };
  };
}

namespace {

Task<Status> Logged(Exchange& ex, const RequestLoggerConfig& cfg, logging::LoggerPtr rlog,
                    std::chrono::steady_clock::time_point start, const HandlerFunc& next) {
  const Request& req = ex.Req();
  const std::string remote_ip = RealIP(req);
  const std::string user_agent(req.headers.Get("User-Agent"));
  rlog->InfoBatched("started call", {{"remote_ip", remote_ip},
                                     {"user_agent", user_agent},
                                     {"request_len", req.content_length},
                                     {"latency_ms", std::int64_t{0}},
                                     {"service", cfg.service_name},
                                     {"version", cfg.service_version}});

  Status st = co_await next(ex);
  // An aborted request goes on to the recovery without a closing line, like an exception.
  if (!st.ok() && st.error().IsInternal()) co_return st;

  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  std::string redacted;  // only a query can hold a token
  std::string_view uri = req.target;
  if (uri.find('?') != std::string_view::npos) uri = redacted = RedactedURI(req);
  logging::LoggerFromContext(ex.Ctx())->InfoBatched(
      "finished call", {{"request_headers", "map[]"},
                        {"request_form_values", "map[]"},
                        {"remote_ip", remote_ip},
                        {"user_agent", user_agent},
                        {"content_len", req.headers.Get("Content-Length")},
                        {"response_size", ex.BodySize()},
                        {"uri", uri},
                        {"status", std::int64_t{ex.Res().StatusCode()}},
                        {"latency_ms", static_cast<std::int64_t>(latency)},
                        {"service", cfg.service_name},
                        {"version", cfg.service_version}});
  co_return st;
}

}  // namespace

Middleware RequestLogger(logging::LoggerPtr base, RequestLoggerConfig config) {
  auto shared = std::make_shared<const RequestLoggerConfig>(std::move(config));
  // The metadata key of the request ID: gRPC keys are lower case.
  std::string md_key = ToLower(shared->request_id_field);
  return [base = std::move(base), shared,
          md_key = std::move(md_key)](HandlerFunc next) -> HandlerFunc {
    return [base, shared, md_key, next = std::move(next)](Exchange& ex) -> Task<Status> {
      const RequestLoggerConfig& cfg = *shared;
      const auto start = std::chrono::steady_clock::now();
      Request& req = ex.Req();
      const std::string& field = cfg.request_id_field;

      std::string id(field.empty() ? std::string_view() : req.headers.Get(field));
      if (!UsableRequestId(id)) {
        id = Uuid::NewRandom().String();
        if (!field.empty()) req.headers.Set(field, id);
      }
      if (!field.empty()) ex.Res().Header().Set(field, id);

      Metadata incoming = ex.Ctx().IncomingMetadata();
      std::erase_if(incoming, [&](const auto& p) { return p.first == md_key; });
      incoming.emplace_back(md_key, id);
      Context ctx = ex.Ctx().WithIncomingMetadata(std::move(incoming));
      ctx = ctx.WithOutgoingMetadata({{md_key, id}});

      const std::string_view path = req.Path();
      const std::string decoded =
          path.find('%') == std::string_view::npos ? std::string() : LoggerName(path);
      logging::LoggerPtr rlog = base->Child({{field, id},
                                             {"method", req.method},
                                             {"protocol", "http"},
                                             {"http.service", cfg.service_name}},
                                            decoded.empty() ? path : decoded);
      ex.SetCtx(logging::ContextWithLogger(ctx, rlog));
      // The two lines are the only users of their fields: most deployments log at "warn" and
      // skip them, and the rest of the chain's task is handed back as it is.
      if (!rlog->Enabled(logging::Level::kInfo)) return next(ex);
      return Logged(ex, cfg, std::move(rlog), start, next);
    };
  };
}

}  // namespace md::http

#include "http/middlewares.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "util/json_writer.h"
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
  // Bytes from 0x80 up fail whether char is signed (they turn negative) or unsigned; spaces and
  // control characters fail as well.
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// The match is case-sensitive, so "get" is not standard. Tracing relies on this to keep
// client-made method names out of span names.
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
  // Cuts at the last colon, because an IPv6 address has colons of its own; the brackets come off
  // afterwards. remote_addr must therefore carry a port, or the last group of such an address
  // would be lost.
  if (auto colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
  return std::string(StripBrackets(addr));
}

// Works pair by pair: "/a?x=1&accessToken=abc" becomes "/a?x=1&accessToken=REDACTED". Other pairs
// are copied as written, empty ones included, so the log shows what the client sent.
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
    // The name is compared unescaped, so "access%54oken=abc" is caught too, yet logged in its own
    // spelling. A bare name without "=" also gains "=REDACTED".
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

Task<Status> RecoverFrom(Exchange& ex, const PlainLog& log, std::string_view fault) {
  std::string line = "[PANIC RECOVER] ";
  line += fault;
  line += " ";
  line += StackText();
  line += "\n";
  if (log) log(line);
  if (ex.Res().Committed()) co_return Error("aborted: " + std::string(fault));
  co_return co_await ex.JSON(500, R"({"code":500,"message":"Internal Server Error"})");
}

Middleware PanicRecover(PlainLog log) {
  return [log = std::move(log)](HandlerFunc next) -> HandlerFunc {
    return [log, next = std::move(next)](Exchange& ex) -> Task<Status> {
      Status st;
      auto fault = co_await AwaitRecovering([&] { return next(ex); }, st);
      if (!fault) co_return st;
      co_return co_await RecoverFrom(ex, log, *fault);
    };
  };
}

TracingStep::TracingStep(std::string service_name, Skipper skipper, SpanOpener open)
    : service_name_(std::move(service_name)),
      skipper_(skipper),
      open_(std::move(open)),
      own_tracer_(!open_) {
  if (own_tracer_) {
    open_ = [](const Context& ctx, std::string_view name) {
      return obs::StartSpan(ctx, "http", name, obs::SpanKind::kServer);
    };
  }
}

std::optional<obs::Span> TracingStep::Begin(Exchange& ex) const {
  if (own_tracer_ && !obs::GlobalTracerProvider() && !obs::PropagationEnabled()) {
    return std::nullopt;  // tracing is off: no span, no trace context
  }
  if (skipper_ && skipper_(ex)) return std::nullopt;
  const Request& req = ex.Req();
  std::string name = IsStandardMethod(req.method) ? req.method : "HTTP";
  if (!ex.RoutePath().empty()) {
    name += " ";
    name += ex.RoutePath();
  }
  // The parent is the caller's span when the request carries a trace context.
  Context parent = obs::ExtractTraceContext(ex.Ctx(), req.headers.Get("traceparent"),
                                            req.headers.Get("tracestate"));
  auto [ctx, span] = open_(parent, name);
  ex.SetCtx(std::move(ctx));
  if (!span.Recording()) return std::nullopt;
  span.SetAttribute("http.method", IsStandardMethod(req.method) ? req.method : "_OTHER");
  span.SetAttribute("http.target", std::string(req.Path()));
  span.SetAttribute("http.scheme", req.tls ? "https" : "http");
  span.SetAttribute("net.host.name", service_name_);
  if (!ex.RoutePath().empty()) span.SetAttribute("http.route", std::string(ex.RoutePath()));
  if (auto ua = req.headers.Get("User-Agent"); !ua.empty()) {
    span.SetAttribute("user_agent.original", std::string(ua));
  }
  return std::move(span);
}

void TracingStep::End(obs::Span& span, const Exchange& ex, const Status& st) {
  int status = ex.Res().StatusCode();
  if (!st && !ex.Res().Committed()) status = st.error().HttpStatus().value_or(500);
  span.SetAttribute("http.status_code", static_cast<std::int64_t>(status));
  if (status >= 500) span.SetStatus(obs::SpanStatus::kError);
  if (!st) span.SetAttribute("error", st.error().Text());
  span.End();
}

Middleware Tracing(std::string service_name, Skipper skipper, SpanOpener open) {
  auto step =
      std::make_shared<const TracingStep>(std::move(service_name), skipper, std::move(open));
  return [step](HandlerFunc next) -> HandlerFunc {
    return [step, next = std::move(next)](Exchange& ex) -> Task<Status> {
      std::optional<obs::Span> span = step->Begin(ex);
      // Without a recording span the rest of the chain's task is handed back as it is.
      if (!span) return next(ex);
      return [](Exchange& ex, obs::Span span, const HandlerFunc& next) -> Task<Status> {
        Status st = co_await next(ex);
        TracingStep::End(span, ex, st);
        co_return st;
      }(ex, std::move(*span), next);
    };
  };
}

RequestLogStep::RequestLogStep(logging::LoggerPtr base, RequestLoggerConfig config)
    : base_(std::move(base)),
      config_(std::move(config)),
      md_key_(ToLower(config_.request_id_field)) {
  finished_tail_ = ",\"service\":";
  AppendJsonString(finished_tail_, config_.service_name, JsonEscaping::kMinimal);
  finished_tail_ += ",\"version\":";
  AppendJsonString(finished_tail_, config_.service_version, JsonEscaping::kMinimal);
  started_tail_ = ",\"latency_ms\":0" + finished_tail_;
  finished_head_ = ",\"request_headers\":\"map[]\",\"request_form_values\":\"map[]\"";
}

std::optional<RequestLogStep::Open> RequestLogStep::Begin(Exchange& ex) const {
  const auto start = std::chrono::steady_clock::now();
  Request& req = ex.Req();
  const std::string& field = config_.request_id_field;

  std::string_view id = field.empty() ? std::string_view() : req.headers.Get(field);
  char fresh[36];  // a new ID's text, copied wherever it is kept
  if (!UsableRequestId(id)) {
    id = std::string_view(fresh, static_cast<std::size_t>(Uuid::NewRandom().Write(fresh) - fresh));
    if (!field.empty()) req.headers.Set(field, id);
  }
  if (!field.empty()) ex.Res().Header().Set(field, id);

  Metadata incoming = ex.Ctx().IncomingMetadata();
  std::erase_if(incoming, [&](const auto& p) { return p.first == md_key_; });
  incoming.emplace_back(md_key_, id);
  Metadata outgoing;
  outgoing.reserve(1);
  outgoing.emplace_back(md_key_, id);
  const Context ctx = ex.Ctx().WithMetadata(std::move(incoming), std::move(outgoing));

  const std::string_view path = req.Path();
  const std::string decoded =
      path.find('%') == std::string_view::npos ? std::string() : LoggerName(path);
  logging::LoggerPtr rlog = base_->Child({{field, id},
                                          {"method", req.method},
                                          {"protocol", "http"},
                                          {"http.service", config_.service_name}},
                                         decoded.empty() ? path : decoded);
  ex.SetCtx(logging::ContextWithLogger(ctx, rlog));
  // The two lines are the only users of their fields: most deployments log at "warn" and skip
  // them.
  if (!rlog->Enabled(logging::Level::kInfo)) return std::nullopt;
  Open open{std::move(rlog), start, RealIP(req), std::string(req.headers.Get("User-Agent"))};
  open.logger->InfoBatched("started call", {{"remote_ip", open.remote_ip},
                                            {"user_agent", open.user_agent},
                                            {"request_len", req.content_length},
                                            {"", logging::JsonMembers{started_tail_}}});
  return open;
}

void RequestLogStep::End(const Open& open, const Exchange& ex) const {
  const Request& req = ex.Req();
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - open.start)
                           .count();
  std::string redacted;  // only a query can hold a token
  std::string_view uri = req.target;
  if (uri.find('?') != std::string_view::npos) uri = redacted = RedactedURI(req);
  // The request's logger, as stored in the context by Begin().
  open.logger->InfoBatched("finished call", {{"", logging::JsonMembers{finished_head_}},
                                             {"remote_ip", open.remote_ip},
                                             {"user_agent", open.user_agent},
                                             {"content_len", req.headers.Get("Content-Length")},
                                             {"response_size", ex.BodySize()},
                                             {"uri", uri},
                                             {"status", std::int64_t{ex.Res().StatusCode()}},
                                             {"latency_ms", static_cast<std::int64_t>(latency)},
                                             {"", logging::JsonMembers{finished_tail_}}});
}

Middleware RequestLogger(logging::LoggerPtr base, RequestLoggerConfig config) {
  auto step = std::make_shared<const RequestLogStep>(std::move(base), std::move(config));
  return [step](HandlerFunc next) -> HandlerFunc {
    return [step, next = std::move(next)](Exchange& ex) -> Task<Status> {
      std::optional<RequestLogStep::Open> open = step->Begin(ex);
      if (!open) return next(ex);
      return [](Exchange& ex, const RequestLogStep& step, RequestLogStep::Open open,
                const HandlerFunc& next) -> Task<Status> {
        Status st = co_await next(ex);
        // An aborted request goes on to the recovery without a closing line, like an exception.
        if (!st.ok() && st.error().IsInternal()) co_return st;
        step.End(open, ex);
        co_return st;
      }(ex, *step, std::move(*open), next);
    };
  };
}

}  // namespace md::http

#include "peers/connection.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <unordered_map>

#include "obs/tracing.h"
#include "peers/grpc_wire.h"
#include "peers/tls.h"
#include "util/serial.h"
#include "util/strings.h"

namespace md::peers {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The HTTP/2 connections of one io_context, by host. Lives and dies with the io_context, so no
// socket outlives the context it belongs to; only that context's thread touches it.
class Registry : public asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline asio::execution_context::id id;

  explicit Registry(asio::execution_context& ctx) : service(ctx) {}

  // An unknown key yields an empty slot, which the caller fills in place through the reference.
  std::shared_ptr<H2Connection>& Slot(std::uint64_t key) { return connections_[key]; }
  std::weak_ptr<void> Alive() const { return alive_; }

 private:
  // Runs while the io_context is going away. The life token goes first, so that no thread's
  // remembered pointer passes for valid. The map is emptied before the connections shut down, as
  // dropping their calls destroys coroutine frames that hold connections too.
  void shutdown() override {
    alive_.reset();
    auto connections = std::move(connections_);
    connections_.clear();
    for (auto& [key, conn] : connections) {
      if (conn) conn->Shutdown();
    }
  }

  std::unordered_map<std::uint64_t, std::shared_ptr<H2Connection>> connections_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The registry of the context this thread runs, remembered per thread so that a call does not
// take the context's service lock; the remembered one is checked for life, as a context may be
// replaced by another at the same address.
Registry& RegistryOf(asio::execution_context& ctx) {
  thread_local asio::execution_context* cached_ctx = nullptr;
  thread_local Registry* cached = nullptr;
  thread_local std::weak_ptr<void> cached_alive;
  if (cached_ctx == &ctx && !cached_alive.expired()) return *cached;
  Registry& reg = asio::use_service<Registry>(ctx);
  cached_ctx = &ctx;
  cached = &reg;
  cached_alive = reg.Alive();
  return reg;
}

// The next turn of this thread's calls to the peer whose first host is `key`: each thread takes
// the hosts in turn on its own, so that no call writes a counter other threads write.
std::size_t NextTurn(std::uint64_t key) {
  thread_local std::unordered_map<std::uint64_t, std::size_t> turns;
  return turns[key]++;
}

// Sockets live on the io_context itself, not on a caller's strand, so that every coroutine of the
// context may share them.
asio::any_io_executor IoExecutor(const asio::any_io_executor& ex) {
  using Inner = asio::io_context::executor_type;
  if (const auto* strand = ex.target<asio::strand<Inner>>()) return strand->get_inner_executor();
  return ex;
}

// "host:port", "[v6]:port" or a bare host (port 443).
std::shared_ptr<HostTarget> ParseHost(const std::string& host) {
  // "[::1]:50051" gives name ::1 and port 50051; "db:7000" splits at its one colon; "::1" has
  // several, so it is taken whole with port 443. The authority keeps the text as configured.
  auto t = std::make_shared<HostTarget>();
  t->authority = host;
  std::string name = host;
  std::string port = "443";
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    name = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':') {
      port = host.substr(close + 2);
    }
  } else if (const auto colon = host.rfind(':');
             colon != std::string::npos && host.find(':') == colon) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  t->name = name;
  t->port = port;
  return t;
}

bool IsLower(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

Metadata OutgoingPairs(const Context& ctx) {
  Metadata out;
  const Metadata& in = ctx.OutgoingMetadata();
  out.reserve(in.size());
  for (auto& [key, value] : in) {
    std::string k = IsLower(key) ? key : ToLower(key);
    if (!LegalMetadata(k, value)) continue;
    if (IsBinaryKey(k)) {
      out.emplace_back(std::move(k), Base64Unpadded(value));
    } else {
      out.emplace_back(std::move(k), value);
    }
  }
  return out;
}

// Whether every pair goes out as it is: lower-case, legal, nothing to encode.
bool SentAsItIs(const Metadata& md) {
  for (const auto& [key, value] : md) {
    if (!IsLower(key) || IsBinaryKey(key) || !LegalMetadata(key, value)) return false;
  }
  return true;
}

// The pairs a call sends: the context's own where they go out as they are (the usual case, with
// nothing copied), else `own`, made from them, with the trace context in place of any they
// carried.
const Metadata* OutgoingMetadata(const Context& ctx, Metadata& own) {
  Metadata trace;
  obs::InjectTraceContext(ctx, trace);
  const Metadata& in = ctx.OutgoingMetadata();
  if (trace.empty() && SentAsItIs(in)) return &in;
  own = OutgoingPairs(ctx);
  if (!trace.empty()) {
    std::erase_if(
        own, [](const auto& kv) { return kv.first == "traceparent" || kv.first == "tracestate"; });
    for (auto& kv : trace) own.push_back(std::move(kv));
  }
  return &own;
}

// `message` behind its prefix in this thread's call buffer; valid until the next call of the
// thread starts. Its sizes were cached by the ByteSizeLong that Serializable was given.
std::string_view SerializeForCall(const google::protobuf::MessageLite& message) {
  thread_local std::string buffer;
  constexpr std::size_t kKept = 64 * 1024;  // a rare large request does not stay in memory
  if (buffer.capacity() > kKept) std::string().swap(buffer);
  const auto size = static_cast<std::size_t>(message.GetCachedSize());
  buffer.resize(kMessagePrefixSize + size);
  auto* p = reinterpret_cast<std::uint8_t*>(buffer.data());
  WritePrefix(p, size);
  message.SerializeWithCachedSizesToArray(p + kMessagePrefixSize);
  return buffer;
}

}  // namespace

Error NoAddressError() {
  return Error::Grpc(GrpcCode::kUnavailable, "name resolver produced zero addresses");
}

Result<std::shared_ptr<Connection>> New(const ClientOptions& options) {
  std::shared_ptr<asio::ssl::context> tls;
  if (options.tls.enabled) {
    auto made = NewTlsContext(options.tls);
    if (!made) return made.error();
    tls = std::move(*made);
  }
  std::vector<std::shared_ptr<const HostTarget>> hosts;
  hosts.reserve(options.hosts.size());
  for (const auto& h : options.hosts) {
    auto t = ParseHost(h);
    t->tls = tls;
    t->verify = !options.tls.insecure_skip_verify;
    hosts.push_back(std::move(t));
  }
  return std::make_shared<Connection>(std::move(hosts), options.transport, options.name);
}

Connection::Connection(std::vector<std::shared_ptr<const HostTarget>> hosts,
                       TransportOptions options, std::string name)
    : options_(options), name_(std::move(name)) {
  hosts_.reserve(hosts.size());
  for (auto& t : hosts) {
    hosts_.push_back(Host{std::move(t), NextSerial(), std::make_shared<HostHealth>(options_)});
  }
}

Connection::~Connection() {
  for (auto& m : methods_) delete m.load(std::memory_order_relaxed);
}

const Connection::MethodMetrics* Connection::MetricsOf(std::string_view path) {
  if (name_.empty()) return nullptr;
  for (std::size_t i = 0;; ++i) {
    if (i == kMethods) {
      if (const MethodMetrics* other = methods_[kMethods].load(std::memory_order_acquire)) {
        return other;
      }
      break;
    }
    const MethodMetrics* m = methods_[i].load(std::memory_order_acquire);
    if (m == nullptr) break;
    if (m->path == path) return m;
  }
  std::lock_guard lock(methods_mu_);
  std::size_t i = 0;
  for (; i < kMethods; ++i) {
    const MethodMetrics* m = methods_[i].load(std::memory_order_relaxed);
    if (m == nullptr) break;
    if (m->path == path) return m;
  }
  if (i == kMethods && methods_[kMethods].load(std::memory_order_relaxed) != nullptr) {
    return methods_[kMethods].load(std::memory_order_relaxed);
  }
  auto made = std::make_unique<MethodMetrics>();
  made->path = i < kMethods ? std::string(path) : std::string("other");
  std::string_view method = made->path;
  if (method.starts_with('/')) method.remove_prefix(1);
  auto& meter = obs::DefaultMeter();
  for (std::size_t code = 0; code < kCodes; ++code) {
    made->calls[code] =
        meter.Counter("media_delivery_peer_calls_total",
                      "Unary calls to the gRPC peers, by peer, method and gRPC status code.",
                      {"peer", "method", "grpc_code"},
                      {name_, method, GrpcCodeName(static_cast<GrpcCode>(code))});
  }
  made->latency =
      meter.Histogram("media_delivery_peer_call_duration_seconds",
                      "Time from a gRPC peer call's start until its end, by peer and "
                      "method.",
                      {"peer", "method"}, {name_, method}, obs::CallLatencyBounds(), 1e-9);
  MethodMetrics* m = made.release();
  methods_[i].store(m, std::memory_order_release);
  return m;
}

std::size_t Connection::Next(std::size_t turn) const {
  const std::size_t n = hosts_.size();
  if (n == 1) return 0;
  const std::size_t start = turn % n;
  const auto now = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t idx = (start + i) % n;
    if (!hosts_[idx].health->InBackoff(now)) return idx;
  }
  return start;
}

Result<UnaryRequest> Connection::Prepare(const Context& ctx, Timeout timeout,
                                         std::string_view framed,
                                         google::protobuf::MessageLite* response,
                                         CallParts& parts) const {
  if (hosts_.empty()) return NoAddressError();
  parts.cancel = ctx.Cancellation();
  if (parts.cancel && parts.cancel->Cancelled()) {
    return Error::Grpc(GrpcCode::kCancelled, "context canceled");
  }
  auto deadline = ctx.Deadline();
  const auto now = Clock::now();
  if (timeout) {
    const auto limit = now + std::chrono::duration_cast<Clock::duration>(*timeout);
    if (!deadline || limit < *deadline) deadline = limit;
  }
  if (deadline && *deadline <= now) {
    return Error::Grpc(GrpcCode::kDeadlineExceeded, "context deadline exceeded");
  }
  return UnaryRequest{
      {}, framed, OutgoingMetadata(ctx, parts.own), deadline, parts.cancel.get(), response};
}

asio::awaitable<Result<std::string>> Connection::Run(const Context& ctx, Timeout timeout,
                                                     std::string_view path,
                                                     const google::protobuf::MessageLite* message,
                                                     std::string framed,
                                                     google::protobuf::MessageLite* response) {
  if (message != nullptr && !Serializable(*message, message->ByteSizeLong())) {
    co_return MarshalError();
  }
  // The client span of the call: named "pkg.Service/Method", its context sent to the peer.
  const std::string_view method = path.starts_with('/') ? path.substr(1) : path;
  obs::ScopedSpan traced(ctx, "grpc-client", method, obs::SpanKind::kClient);
  obs::Span& span = traced.OpenSpan();
  if (span.Recording()) {
    const auto slash = method.find('/');
    span.SetAttribute("rpc.system", "grpc");
    span.SetAttribute("rpc.service", std::string(method.substr(0, slash)));
    if (slash != std::string_view::npos) {
      span.SetAttribute("rpc.method", std::string(method.substr(slash + 1)));
    }
  }
  const MethodMetrics* metrics = MetricsOf(path);
  const auto start = metrics ? Clock::now() : Clock::time_point();

  Result<std::string> result = std::string();
  CallParts parts;
  auto request = Prepare(traced.Ctx(), timeout, framed, response, parts);
  if (!request) {
    result = request.error();
  } else {
    request->path = path;
    const auto ex = IoExecutor(co_await asio::this_coro::executor);
    Registry& registry = RegistryOf(asio::query(ex, asio::execution::context));
    for (int attempt = 0;; ++attempt) {
      const Host& host = hosts_[Next(hosts_.size() > 1 ? NextTurn(hosts_.front().key) : 0)];
      if (host.health->InBackoff(Clock::now())) {
        result = Error::Grpc(GrpcCode::kUnavailable, host.health->LastError());
        break;
      }
      auto& slot = registry.Slot(host.key);
      if (!slot || !slot->Accepting()) {
        slot = H2Connection::Create(ex, host.target, host.health, options_);
      }
      auto conn = slot;
      // The message's bytes are copied by the connection as the call starts, before anything
      // else runs on this thread: one buffer of the thread serves every call.
      if (message != nullptr) request->body = SerializeForCall(*message);
      UnaryOutcome outcome = co_await conn->Unary(*request);
      if (outcome.retryable && attempt == 0) continue;
      result = std::move(outcome.result);
      break;
    }
  }

  const GrpcCode code = result ? GrpcCode::kOk : result.error().Grpc().value_or(GrpcCode::kUnknown);
  if (metrics != nullptr) {
    const auto c = static_cast<std::size_t>(code);
    metrics->calls[c < kCodes ? c : static_cast<std::size_t>(GrpcCode::kUnknown)].Inc();
    metrics->latency.Observe(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
  if (span.Recording()) {
    span.SetAttribute("rpc.grpc.status_code", static_cast<std::int64_t>(code));
    if (!result) span.SetStatus(obs::SpanStatus::kError, result.error().Text());
  }
  co_return result;
}

}  // namespace md::peers

#include "tracing/otlp_exporter.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "otlp_trace.pb.h"
#include "peers/grpc_wire.h"

namespace md::tracing {

namespace asio = boost::asio;
namespace otlp = opentelemetry::proto::collector::trace::v1;

namespace {

constexpr std::chrono::nanoseconds kFirstRest = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kLongestRest = std::chrono::minutes(1);
constexpr std::string_view kExportPath =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

bool IsZero(const obs::SpanId& id) {
  for (auto b : id) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// The request is written straight in the protobuf wire format (the schema's field numbers): a
// batch is encoded on every export, and building message objects first would cost several times
// as much. The generated classes parse it in the tests.
namespace wire {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

void Varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void Tag(std::string& out, std::uint32_t field, WireType type) {
  Varint(out, (field << 3) | type);
}

void Bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  Tag(out, field, kLength);
  Varint(out, bytes.size());
  out.append(bytes);
}

void Fixed64(std::string& out, std::uint32_t field, std::uint64_t v) {
  Tag(out, field, kFixed64);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

void Fixed32(std::string& out, std::uint32_t field, std::uint32_t v) {
  Tag(out, field, kFixed32);
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// Scratch buffers reused for every span of one request.
struct Scratch {
  std::string any;
  std::string kv;
  std::string status;
};

// KeyValue {1: key, 2: AnyValue {1: string | 2: bool | 3: int64 | 4: double}}.
void KeyValue(std::string& out, std::uint32_t field, std::string_view key,
              const obs::AttributeValue& v, Scratch& s) {
  s.any.clear();
  if (const auto* str = std::get_if<std::string>(&v)) {
    Bytes(s.any, 1, *str);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    Tag(s.any, 2, kVarint);
    Varint(s.any, *b ? 1 : 0);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    Tag(s.any, 3, kVarint);
    Varint(s.any, static_cast<std::uint64_t>(*i));
  } else if (const auto* d = std::get_if<double>(&v)) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, d, sizeof bits);
    Fixed64(s.any, 4, bits);
  }
  s.kv.clear();
  Bytes(s.kv, 1, key);
  Bytes(s.kv, 2, s.any);
  Bytes(out, field, s.kv);
}

template <std::size_t N>
std::string_view View(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// Span fields 1 to 16 as the schema numbers them.
void Span(std::string& out, const obs::SpanData& span, Scratch& s) {
  Bytes(out, 1, View(span.trace_id));
  Bytes(out, 2, View(span.span_id));
  if (!span.trace_state.empty()) Bytes(out, 3, span.trace_state);
  if (!IsZero(span.parent_span_id)) Bytes(out, 4, View(span.parent_span_id));
  Bytes(out, 5, span.name);
  Tag(out, 6, kVarint);
  Varint(out, static_cast<std::uint64_t>(span.kind));
  Fixed64(out, 7, static_cast<std::uint64_t>(span.start_unix_nano));
  Fixed64(out, 8, static_cast<std::uint64_t>(span.end_unix_nano));
  for (const auto& a : span.attributes) KeyValue(out, 9, a.key, a.value, s);
  if (span.status != obs::SpanStatus::kUnset) {
    s.status.clear();
    if (!span.status_message.empty()) Bytes(s.status, 2, span.status_message);
    Tag(s.status, 3, kVarint);
    Varint(s.status, static_cast<std::uint64_t>(span.status));
    Bytes(out, 15, s.status);
  }
  Fixed32(out, 16, 1);  // the W3C flags: exported spans are sampled
}

}  // namespace wire

std::string EncodeExportRequest(const std::vector<Tag>& resource,
                                const std::vector<obs::SpanData>& spans) {
  wire::Scratch scratch;
  // ScopeSpans.spans (field 2) of each tracer, in the order the tracers first appear.
  std::vector<std::pair<std::string_view, std::string>> scopes;
  std::string one;
  for (const auto& span : spans) {
    auto it = std::find_if(scopes.begin(), scopes.end(),
                           [&](const auto& sc) { return sc.first == span.scope; });
    if (it == scopes.end()) it = scopes.insert(scopes.end(), {span.scope, std::string()});
    one.clear();
    wire::Span(one, span, scratch);
    wire::Bytes(it->second, 2, one);
  }
  std::string resource_spans;
  std::string body;
  for (const auto& [key, value] : resource) {
    wire::KeyValue(body, 1, key, obs::AttributeValue(value), scratch);
  }
  wire::Bytes(resource_spans, 1, body);  // ResourceSpans.resource
  for (auto& [name, spans_field] : scopes) {
    std::string scope;
    wire::Bytes(scope, 1, name);  // InstrumentationScope.name
    body.clear();
    wire::Bytes(body, 1, scope);  // ScopeSpans.scope
    body += spans_field;
    wire::Bytes(resource_spans, 2, body);  // ResourceSpans.scope_spans
  }
  std::string request;
  request.reserve(resource_spans.size() + 8);
  wire::Bytes(request, 1, resource_spans);  // ExportTraceServiceRequest.resource_spans
  return request;
}

OtlpExporter::OtlpExporter(std::shared_ptr<peers::Connection> collector, std::vector<Tag> resource)
    : collector_(std::move(collector)),
      resource_(std::move(resource)),
      io_(std::make_unique<asio::io_context>(1)) {}

OtlpExporter::~OtlpExporter() {
  Shutdown();
}

Status OtlpExporter::Export(std::vector<obs::SpanData>& spans, std::chrono::nanoseconds timeout) {
  if (!io_) return Error("exporter is shut down");
  // After a failure the collector is given a rest (1 s, doubling up to a minute) before the next
  // batch is encoded and sent: a collector that is down costs no encoding.
  const auto now = std::chrono::steady_clock::now();
  if (now < rest_until_) return Error(last_error_);
  auto outcome = Send(spans, timeout);
  if (outcome) {
    rest_ = std::chrono::nanoseconds(0);
    return outcome;
  }
  rest_ = std::clamp<std::chrono::nanoseconds>(rest_ * 2, kFirstRest, kLongestRest);
  rest_until_ = std::chrono::steady_clock::now() + rest_;
  last_error_ = outcome.error().Text();
  return outcome;
}

Status OtlpExporter::Send(std::vector<obs::SpanData>& spans, std::chrono::nanoseconds timeout) {
  std::string body = EncodeExportRequest(resource_, spans);
  std::optional<Result<std::string>> answer;
  // The exporter's own calls are never traced: that would feed spans back into the queue.
  Context ctx = obs::WithoutTracing(Context::Background());
  io_->restart();
  asio::co_spawn(
      *io_,
      [&]() -> asio::awaitable<void> {
        answer = co_await collector_->Call(ctx, timeout, kExportPath, peers::FrameMessage(body));
      },
      asio::detached);
  // Runs until the call is over; work the connection leaves behind runs with the next export.
  while (!answer && io_->run_one() > 0) {
  }
  if (!answer) return Error("export did not complete");
  if (!*answer) return answer->error();
  otlp::ExportTraceServiceResponse resp;
  if (resp.ParseFromString(**answer) && resp.has_partial_success() &&
      resp.partial_success().rejected_spans() > 0) {
    return Error(fmt::format("collector rejected {} spans: {}",
                             resp.partial_success().rejected_spans(),
                             resp.partial_success().error_message()));
  }
  return Ok();
}

void OtlpExporter::Shutdown() {
  // Destroying the context closes its HTTP/2 connections.
  io_.reset();
}

}  // namespace md::tracing

#include "tracing/otlp_exporter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "otlp_trace.pb.h"

// GCC 12 misreads the frame allocator of asio coroutines at -O1 and above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace md::tracing {

namespace asio = boost::asio;
namespace otlp = opentelemetry::proto::collector::trace::v1;

namespace {

constexpr std::string_view kExportPath =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

void SetValue(otlp::AnyValue* out, const obs::AttributeValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out->set_string_value(*s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out->set_bool_value(*b);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out->set_int_value(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out->set_double_value(*d);
  }
}

template <std::size_t N>
std::string Bytes(const std::array<std::uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

bool IsZero(const obs::SpanId& id) {
  for (auto b : id) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

std::string EncodeExportRequest(const std::vector<Tag>& resource,
                                const std::vector<obs::SpanData>& spans) {
  otlp::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* res = rs->mutable_resource();
  for (const auto& [key, value] : resource) {
    auto* kv = res->add_attributes();
    kv->set_key(key);
    kv->mutable_value()->set_string_value(value);
  }
  std::map<std::string_view, otlp::ScopeSpans*> scopes;
  for (const auto& s : spans) {
    auto& scope = scopes[s.scope];
    if (!scope) {
      scope = rs->add_scope_spans();
      scope->mutable_scope()->set_name(s.scope);
    }
    auto* span = scope->add_spans();
    span->set_trace_id(Bytes(s.trace_id));
    span->set_span_id(Bytes(s.span_id));
    if (!s.trace_state.empty()) span->set_trace_state(s.trace_state);
    if (!IsZero(s.parent_span_id)) span->set_parent_span_id(Bytes(s.parent_span_id));
    span->set_name(s.name);
    span->set_kind(static_cast<otlp::Span::SpanKind>(s.kind));
    span->set_start_time_unix_nano(static_cast<std::uint64_t>(s.start_unix_nano));
    span->set_end_time_unix_nano(static_cast<std::uint64_t>(s.end_unix_nano));
    for (const auto& a : s.attributes) {
      auto* kv = span->add_attributes();
      kv->set_key(a.key);
      SetValue(kv->mutable_value(), a.value);
    }
    // The W3C flags of the span: exported spans are sampled.
    span->set_flags(1);
    if (s.status != obs::SpanStatus::kUnset) {
      auto* st = span->mutable_status();
      st->set_code(static_cast<otlp::Status::StatusCode>(s.status));
      st->set_message(s.status_message);
    }
  }
  return req.SerializeAsString();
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
  std::string body = EncodeExportRequest(resource_, spans);
  std::optional<Result<std::string>> answer;
  // The exporter's own calls are never traced: that would feed spans back into the queue.
  Context ctx = obs::WithoutTracing(Context::Background());
  io_->restart();
  asio::co_spawn(
      *io_,
      [&]() -> asio::awaitable<void> {
        answer = co_await collector_->Call(ctx, timeout, kExportPath, std::move(body));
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

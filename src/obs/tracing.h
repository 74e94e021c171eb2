#pragma once
// Spans. Until a tracer provider is installed every span is a no-op and nothing is propagated;
// the seam is TraceFunc, which the domain and storage layers call to open a child span of the
// request's span. The current span travels in the request Context.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/context.h"
#include "util/result.h"

namespace md::obs {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// What identifies a span across processes (the W3C trace context).
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  bool sampled = false;
  bool remote = false;  // came from another process
  std::string trace_state;

  bool Valid() const;
};

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3 };
enum class SpanStatus { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
struct Attribute {
  std::string key;
  AttributeValue value;
};

// A finished (or finishing) sampled span, as exporters see it.
struct SpanData {
  std::string scope;  // name of the tracer that made it
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};  // all zero: a root span
  std::string trace_state;
  std::int64_t start_unix_nano = 0;
  std::int64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  SpanStatus status = SpanStatus::kUnset;
  std::string status_message;
};

// Receives every sampled span when it ends. Implementations are thread-safe and never block for
// long: OnEnd runs on a request's path.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Exports what is pending and stops; later spans are dropped. Idempotent.
  virtual Status Shutdown(std::chrono::nanoseconds timeout) = 0;
};

// Decides whether a new span is sampled. Thread-safe.
class Sampler {
 public:
  virtual ~Sampler() = default;
  // `parent` is null for a root span.
  virtual bool ShouldSample(const SpanContext* parent, const TraceId& trace_id) const = 0;
};

// Keeps the share `fraction` of trace IDs: those whose last 8 bytes, read big-endian and shifted
// right by one, fall below fraction * 2^63. 0 (or less) keeps none, 1 (or more) keeps all.
std::shared_ptr<const Sampler> TraceIdRatioBased(double fraction);
// Follows the parent's decision; asks `root` for spans without a parent.
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root);

// A span being recorded (sampled, with a provider) or a no-op one. Move-only; one task uses it.
// Ends (and is handed to the processor) on End() or destruction, whichever comes first.
class Span {
 public:
  Span() = default;
  Span(Span&&) = default;
  Span& operator=(Span&& other) noexcept;
  ~Span() { End(); }

  void End();
  bool Recording() const { return data_ != nullptr; }
  // The span's name; empty for a no-op span.
  const std::string& Name() const;
  void SetAttribute(std::string key, AttributeValue value);
  void SetStatus(SpanStatus status, std::string message = {});

 private:
  friend class TracerProvider;
  Span(std::unique_ptr<SpanData> data, std::shared_ptr<SpanProcessor> processor)
      : data_(std::move(data)), processor_(std::move(processor)) {}
  std::unique_ptr<SpanData> data_;
  std::shared_ptr<SpanProcessor> processor_;
};

// Makes spans: IDs from a per-thread generator seeded from the system's random source, the
// sampler's decision, and the processor for the sampled ones. Thread-safe.
class TracerProvider {
 public:
  TracerProvider(std::shared_ptr<const Sampler> sampler, std::shared_ptr<SpanProcessor> processor);

  // A span named `name` of the tracer `scope`, child of `parent` (null or invalid: a root span).
  // The returned SpanContext is the new span's, sampled or not.
  std::pair<SpanContext, Span> Start(const SpanContext* parent, std::string_view scope,
                                     std::string_view name, SpanKind kind) const;

  // Stops the processor (pending spans are exported first). Idempotent.
  Status Shutdown(std::chrono::nanoseconds timeout) const;

 private:
  std::shared_ptr<const Sampler> sampler_;
  std::shared_ptr<SpanProcessor> processor_;
};

// The process-global provider (null: tracing is off) and the W3C propagation switch. Installing
// is done once at start; reads take no lock. An installed provider lives until the process ends.
void SetTracerProvider(std::shared_ptr<const TracerProvider> provider);
const TracerProvider* GlobalTracerProvider();
void SetPropagation(bool enabled);
bool PropagationEnabled();

// The current span's context in `ctx`, or null.
const SpanContext* CurrentSpanContext(const Context& ctx);
// A context whose current span is `sc` (for a remote parent, or to hand a span down).
Context ContextWithSpan(const Context& ctx, SpanContext sc);
// A context in which no span is opened (the exporter's own calls must not be traced).
Context WithoutTracing(const Context& ctx);

// Opens a span of the tracer `scope` as a child of the context's current span; returns the child
// context (carrying the new span) and the span. A no-op span and `ctx` itself when no provider is
// installed or tracing is suppressed in `ctx`.
std::pair<Context, Span> StartSpan(const Context& ctx, std::string_view scope,
                                   std::string_view name, SpanKind kind = SpanKind::kInternal);
// As above for a context the caller no longer needs: with no span to open it is handed back
// moved, so that tracing off costs no reference count.
std::pair<Context, Span> StartSpan(Context&& ctx, std::string_view scope, std::string_view name,
                                   SpanKind kind = SpanKind::kInternal);

// Whether StartSpan can open a span in `ctx` at all: a provider is installed and tracing is not
// suppressed there. False lets a caller skip what only a span needs.
bool Tracing(const Context& ctx);

// A span of the tracer "domain" named `name` (the operation), child of the context's span.
inline std::pair<Context, Span> TraceFunc(const Context& ctx, std::string_view name) {
  return StartSpan(ctx, "domain", name);
}
inline std::pair<Context, Span> TraceFunc(Context&& ctx, std::string_view name) {
  return StartSpan(std::move(ctx), "domain", name);
}

// A span open for the length of a scope, with the context to hand on while it is: the span's
// child context while tracing, else the parent context itself, neither copied nor changed (no
// reference count, no node). Holds a reference to `ctx`, which must outlive it; not movable.
class ScopedSpan {
 public:
  ScopedSpan(const Context& ctx, std::string_view scope, std::string_view name,
             SpanKind kind = SpanKind::kInternal);
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  const Context& Ctx() const { return child_ ? *child_ : parent_; }
  Span& OpenSpan() { return span_; }

 private:
  const Context& parent_;
  std::optional<Context> child_;  // set only while a span is open
  Span span_;
};

// A span of the tracer "domain" named `name`, as TraceFunc opens it, for the length of a scope.
inline ScopedSpan TraceScope(const Context& ctx, std::string_view name) {
  return ScopedSpan(ctx, "domain", name);
}

// ---- W3C Trace Context ---------------------------------------------------------------------

// The span context of a "traceparent" header ("00-<32 hex>-<16 hex>-<2 hex>", lower-case hex,
// non-zero IDs; later versions may append "-..." fields) with its "tracestate"; invalid: nothing.
std::optional<SpanContext> ParseTraceParent(std::string_view traceparent,
                                            std::string_view tracestate = {});
std::string FormatTraceParent(const SpanContext& sc);

// `ctx` with the remote parent of the given headers, when propagation is on and they are valid.
Context ExtractTraceContext(const Context& ctx, std::string_view traceparent,
                            std::string_view tracestate);
// The context's span as "traceparent" (and "tracestate" when not empty) pairs, replacing pairs of
// those keys in `md`; nothing when propagation is off or there is no span.
void InjectTraceContext(const Context& ctx, Metadata& md);

}  // namespace md::obs

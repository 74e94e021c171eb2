#include "obs/tracing.h"

#include <atomic>
#include <mutex>
#include <random>

namespace md::obs {

namespace {

constexpr std::string_view kSpanKey = "obs.span";
constexpr std::string_view kSuppressKey = "obs.suppress";

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& a) {
  for (auto b : a) {
    if (b != 0) return false;
  }
  return true;
}

// Per-thread generator seeded from the system's random source: IDs are unpredictable and no lock
// is taken on a request's path.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

template <std::size_t N>
void FillRandom(std::array<std::uint8_t, N>& out) {
  // An all-zero ID counts as invalid in SpanContext::Valid, so such a draw is repeated.
  do {
    // Each draw fills up to 8 bytes: an array of 16 takes two draws.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = Generator()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) {
        out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
      }
    }
  } while (AllZero(out));
}

std::int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decides from the trace ID alone, so the same ID and fraction give the same answer wherever the
// question is asked.
class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double fraction) {
    if (fraction >= 1) {
      all_ = true;
    } else if (fraction > 0) {
      // The bound is the fraction's share of the 63-bit range: 0.25 gives 2^61, and about a
      // quarter of random IDs fall below it. At 0 or less it stays 0, which no value is below; 1
      // and more are handled above through all_.
      bound_ = static_cast<std::uint64_t>(fraction * 9223372036854775808.0);  // 2^63
    }
  }
  bool ShouldSample(const SpanContext* /*parent*/, const TraceId& id) const override {
    if (all_) return true;
    std::uint64_t x = 0;
    // Reads the last 8 bytes as a big-endian number. The shift below drops its lowest bit to match
    // the 63-bit bound.
    for (std::size_t i = 8; i < 16; ++i) x = (x << 8) | id[i];
    return (x >> 1) < bound_;
  }

 private:
  bool all_ = false;
  std::uint64_t bound_ = 0;
};

class ParentBasedSampler final : public Sampler {
 public:
  explicit ParentBasedSampler(std::shared_ptr<const Sampler> root) : root_(std::move(root)) {}
  bool ShouldSample(const SpanContext* parent, const TraceId& id) const override {
    // A valid parent's decision is taken over, so a trace is not recorded in part; the root
    // sampler decides for spans without one.
    if (parent && parent->Valid()) return parent->sampled;
    return root_->ShouldSample(parent, id);
  }

 private:
  std::shared_ptr<const Sampler> root_;
};

// The installed provider, read without a lock on every span. Providers once installed are kept
// until the process ends, so a span being started while another one is installed stays valid.
std::atomic<const TracerProvider*> g_provider{nullptr};
std::atomic<bool> g_propagate{false};
std::mutex g_keep_mu;
std::vector<std::shared_ptr<const TracerProvider>> g_keep;  // guarded by g_keep_mu

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed either
}

template <std::size_t N>
bool ParseHex(std::string_view text, std::array<std::uint8_t, N>& out) {
  // The length must fit exactly, which also keeps the indexes below in range.
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "af" becomes 10 * 16 + 15 = 175. Bytes are stored as they are read, so a failure further on
    // leaves out partly written.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <std::size_t N>
void AppendHex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

}  // namespace

bool SpanContext::Valid() const {
  return !AllZero(trace_id) && !AllZero(span_id);
}

std::shared_ptr<const Sampler> TraceIdRatioBased(double fraction) {
  return std::make_shared<RatioSampler>(fraction);
}

std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root) {
  return std::make_shared<ParentBasedSampler>(std::move(root));
}

// ---- Span ----------------------------------------------------------------------------------

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // Ends the span held so far, so that it is reported before its data is replaced.
    End();
    data_ = std::move(other.data_);
    processor_ = std::move(other.processor_);
  }
  return *this;
}

void Span::End() {
  if (!data_) return;
  data_->end_unix_nano = NowUnixNano();
  // Moving the data out leaves data_ null, which makes a second End do nothing and later setters
  // ignore their input.
  auto data = std::move(data_);
  if (processor_) processor_->OnEnd(std::move(*data));
  processor_.reset();
}

const std::string& Span::Name() const {
  static const std::string kEmpty;
  return data_ ? data_->name : kEmpty;
}

void Span::SetAttribute(std::string key, AttributeValue value) {
  // Appends without looking for the key, so a key set twice is stored twice.
  if (data_) data_->attributes.push_back({std::move(key), std::move(value)});
}

void Span::SetStatus(SpanStatus status, std::string message) {
  if (!data_) return;
  data_->status = status;
  // A message is kept for errors only; another status clears an earlier one.
  data_->status_message = status == SpanStatus::kError ? std::move(message) : std::string();
}

// ---- provider ------------------------------------------------------------------------------

TracerProvider::TracerProvider(std::shared_ptr<const Sampler> sampler,
                               std::shared_ptr<SpanProcessor> processor)
    : sampler_(std::move(sampler)), processor_(std::move(processor)) {}

std::pair<SpanContext, Span> TracerProvider::Start(const SpanContext* parent,
                                                   std::string_view scope, std::string_view name,
                                                   SpanKind kind) const {
  // An invalid parent is treated as none: the span starts a new trace instead of inheriting a zero
  // ID.
  if (parent && !parent->Valid()) parent = nullptr;
  SpanContext sc;
  if (parent) {
    sc.trace_id = parent->trace_id;
    sc.trace_state = parent->trace_state;
  } else {
    FillRandom(sc.trace_id);
  }
  FillRandom(sc.span_id);
  // Needs the trace ID in place, since a sampler may decide from it.
  sc.sampled = sampler_->ShouldSample(parent, sc.trace_id);
  // An unsampled span still gets a full context, so its children stay in the same trace and the
  // decision can be passed on. The Span itself is empty and its methods do nothing.
  if (!sc.sampled || !processor_) return {std::move(sc), Span()};

  auto data = std::make_unique<SpanData>();
  data->scope = std::string(scope);
  data->name = std::string(name);
  data->kind = kind;
  data->trace_id = sc.trace_id;
  data->span_id = sc.span_id;
  if (parent) data->parent_span_id = parent->span_id;
  data->trace_state = sc.trace_state;
  data->attributes.reserve(8);  // what the HTTP and gRPC spans set, without growing
  data->start_unix_nano = NowUnixNano();
  return {std::move(sc), Span(std::move(data), processor_)};
}

Status TracerProvider::Shutdown(std::chrono::nanoseconds timeout) const {
  if (!processor_) return Ok();
  return processor_->Shutdown(timeout);
}

void SetTracerProvider(std::shared_ptr<const TracerProvider> provider) {
  std::lock_guard lock(g_keep_mu);
  // The pointer must be read before the shared_ptr is moved into g_keep. Release here pairs with
  // the acquire in GlobalTracerProvider, so a reader sees a fully built provider. A null provider
  // turns tracing off, while those installed earlier stay alive.
  g_provider.store(provider.get(), std::memory_order_release);
  if (provider) g_keep.push_back(std::move(provider));
}

const TracerProvider* GlobalTracerProvider() {
  return g_provider.load(std::memory_order_acquire);
}

void SetPropagation(bool enabled) {
  g_propagate.store(enabled, std::memory_order_release);
}
bool PropagationEnabled() {
  return g_propagate.load(std::memory_order_acquire);
}

// ---- context -------------------------------------------------------------------------------

const SpanContext* CurrentSpanContext(const Context& ctx) {
  return ctx.Get<SpanContext>(kSpanKey);
}

Context ContextWithSpan(const Context& ctx, SpanContext sc) {
  return ctx.WithValue(std::string(kSpanKey), std::move(sc));
}

// Marks the Context so that StartSpan makes no span from it or from contexts derived from it. The
// current span context stays in place.
Context WithoutTracing(const Context& ctx) {
  return ctx.WithValue(std::string(kSuppressKey), true);
}

bool Tracing(const Context& ctx) {
  return GlobalTracerProvider() != nullptr && !ctx.HasValue(kSuppressKey);
}

std::pair<Context, Span> StartSpan(const Context& ctx, std::string_view scope,
                                   std::string_view name, SpanKind kind) {
  const TracerProvider* provider = GlobalTracerProvider();
  if (!provider || ctx.HasValue(kSuppressKey)) return {ctx, Span()};
  auto [sc, span] = provider->Start(CurrentSpanContext(ctx), scope, name, kind);
  return {ContextWithSpan(ctx, std::move(sc)), std::move(span)};
}

std::pair<Context, Span> StartSpan(Context&& ctx, std::string_view scope, std::string_view name,
                                   SpanKind kind) {
  const TracerProvider* provider = GlobalTracerProvider();
  if (!provider || ctx.HasValue(kSuppressKey)) return {std::move(ctx), Span()};
  auto [sc, span] = provider->Start(CurrentSpanContext(ctx), scope, name, kind);
  return {ContextWithSpan(ctx, std::move(sc)), std::move(span)};
}

ScopedSpan::ScopedSpan(const Context& ctx, std::string_view scope, std::string_view name,
                       SpanKind kind)
    : parent_(ctx) {
  const TracerProvider* provider = GlobalTracerProvider();
  if (!provider || ctx.HasValue(kSuppressKey)) return;
  auto [sc, span] = provider->Start(CurrentSpanContext(ctx), scope, name, kind);
  child_.emplace(ContextWithSpan(ctx, std::move(sc)));
  span_ = std::move(span);
}

// ---- W3C Trace Context ---------------------------------------------------------------------

std::optional<SpanContext> ParseTraceParent(std::string_view tp, std::string_view tracestate) {
  // version "-" trace-id "-" parent-id "-" flags
  if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return std::nullopt;
  std::array<std::uint8_t, 1> version{};
  std::array<std::uint8_t, 1> flags{};
  // Version ff is forbidden by the standard.
  if (!ParseHex(tp.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 is exactly 55 characters; later versions may only add "-"-led fields.
  if (version[0] == 0 ? tp.size() != 55 : (tp.size() > 55 && tp[55] != '-')) return std::nullopt;
  SpanContext sc;
  // The fields start at 3, 36 and 53, after the dashes at 2, 35 and 52: 2 + 1 + 32 + 1 + 16 + 1 +
  // 2 = 55 characters. IDs that are all zeros are refused through Valid.
  if (!ParseHex(tp.substr(3, 32), sc.trace_id) || !ParseHex(tp.substr(36, 16), sc.span_id) ||
      !ParseHex(tp.substr(53, 2), flags) || !sc.Valid()) {
    return std::nullopt;
  }
  // Bit 0 is the sampled flag and the other bits are ignored: 03 counts as sampled, 02 does not.
  sc.sampled = (flags[0] & 1) != 0;
  sc.remote = true;
  // At most 32 list members of at most 256 characters each; a longer value is dropped whole.
  if (tracestate.size() <= 32 * 257) sc.trace_state = std::string(tracestate);
  return sc;
}

// Writes version 00 whatever version was parsed, and of the flags just the sampled bit.
std::string FormatTraceParent(const SpanContext& sc) {
  std::string out;
  out.reserve(55);
  out += "00-";
  AppendHex(out, sc.trace_id);
  out += '-';
  AppendHex(out, sc.span_id);
  out += sc.sampled ? "-01" : "-00";
  return out;
}

Context ExtractTraceContext(const Context& ctx, std::string_view traceparent,
                            std::string_view tracestate) {
  if (traceparent.empty() || !PropagationEnabled()) return ctx;
  auto sc = ParseTraceParent(traceparent, tracestate);
  // A malformed header is ignored, so the request goes on with its Context unchanged and its first
  // span starts a new trace unless a span is already there.
  if (!sc) return ctx;
  return ContextWithSpan(ctx, std::move(*sc));
}

void InjectTraceContext(const Context& ctx, Metadata& md) {
  if (!PropagationEnabled()) return;
  const SpanContext* sc = CurrentSpanContext(ctx);
  if (!sc || !sc->Valid()) return;
  // Entries from an earlier hop or call are removed first, so md ends up with one traceparent.
  // This comes after the checks above: without a valid span context md stays untouched.
  std::erase_if(
      md, [](const auto& kv) { return kv.first == "traceparent" || kv.first == "tracestate"; });
  md.emplace_back("traceparent", FormatTraceParent(*sc));
  if (!sc->trace_state.empty()) md.emplace_back("tracestate", sc->trace_state);
}

}  // namespace md::obs

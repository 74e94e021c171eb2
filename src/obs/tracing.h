#pragma once
// Spans. Until a tracer is installed every span is a no-op; the seam is TraceFunc, which the
// domain and storage layers call to open a child span of the request's span.

#include <string>
#include <string_view>
#include <utility>

#include "util/context.h"

namespace md::obs {

class Span {
 public:
  Span() = default;
  explicit Span(std::string name) : name_(std::move(name)) {}
  Span(Span&&) = default;
  Span& operator=(Span&&) = default;
  ~Span() { End(); }
  void End() { ended_ = true; }
  const std::string& Name() const { return name_; }
  bool Recording() const { return false; }

 private:
  std::string name_;
  bool ended_ = false;
};

// Opens a span named `name` as a child of the context's current span (a no-op span while tracing
// is off) and returns the child context with it. The span ends when the returned Span is
// destroyed or End() is called.
inline std::pair<Context, Span> TraceFunc(const Context& ctx, std::string_view name) {
  return {ctx, Span(std::string(name))};
}

}  // namespace md::obs

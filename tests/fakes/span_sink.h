#pragma once
// Tracing on for one test: a provider that samples every span and keeps the ended ones.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "obs/tracing.h"

namespace md::fakes {

// Keeps every ended span, in the order they ended. Thread-safe.
class SpanSink : public obs::SpanProcessor {
 public:
  void OnEnd(obs::SpanData span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(span));
  }
  Status Shutdown(std::chrono::nanoseconds) override { return Ok(); }
  std::vector<obs::SpanData> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(spans_, {});
  }

 private:
  std::mutex mu_;
  std::vector<obs::SpanData> spans_;
};

// Installs a provider over `sink` for its lifetime; tracing is off again once it is gone.
class ScopedTracing {
 public:
  explicit ScopedTracing(std::shared_ptr<SpanSink> sink) {
    obs::SetTracerProvider(std::make_shared<obs::TracerProvider>(
        obs::ParentBased(obs::TraceIdRatioBased(1)), std::move(sink)));
  }
  ~ScopedTracing() { obs::SetTracerProvider(nullptr); }
  ScopedTracing(const ScopedTracing&) = delete;
  ScopedTracing& operator=(const ScopedTracing&) = delete;
};

}  // namespace md::fakes

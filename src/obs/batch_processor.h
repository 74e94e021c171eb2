#pragma once
// The batch span processor: ended spans wait in a bounded queue and a thread of its own hands them
// to the exporter in batches. A full queue drops spans (and counts them) instead of blocking the
// request that ended them. Its counts are the metrics media_delivery_spans_exported_total and
// media_delivery_spans_dropped_total{reason="queue_full"|"export_failed"}.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "obs/meter.h"
#include "obs/tracing.h"

namespace md::obs {

// Sends batches of spans somewhere. Called from the processor's thread only, one call at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Exports `spans` within `timeout`; an error loses them (no retry).
  virtual Status Export(std::vector<SpanData>& spans, std::chrono::nanoseconds timeout) = 0;
  // Releases connections; no Export follows.
  virtual void Shutdown() = 0;
};

struct BatchOptions {
  std::size_t max_queue_size = 2048;
  std::chrono::nanoseconds batch_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds export_timeout = std::chrono::seconds(30);
  std::size_t max_export_batch_size = 512;
  // Export failures and drops are logged at most once per this period.
  std::chrono::nanoseconds log_period = std::chrono::minutes(1);
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  using Clock = std::chrono::steady_clock;
  // `log` may be null.
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options,
                     logging::LoggerPtr log);
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;
  Status Shutdown(std::chrono::nanoseconds timeout) override;

  // Spans dropped because the queue was full (or the processor stopped).
  std::uint64_t Dropped() const;
  // Spans the exporter took, and spans lost with failed exports.
  std::uint64_t Exported() const;
  std::uint64_t FailedToExport() const;

 private:
  void Run();
  void ExportBatch(std::vector<SpanData>& batch);
  void MaybeLog(bool force);

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  logging::LoggerPtr log_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<SpanData> queue_;  // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  Clock::time_point deadline_;   // of the shutdown; guarded by mu_
  std::uint64_t dropped_ = 0;    // guarded by mu_
  std::uint64_t exported_ = 0;   // guarded by mu_
  std::uint64_t failed_ = 0;     // guarded by mu_
  std::string last_error_;       // guarded by mu_

  // Worker-only state: what was last logged.
  Clock::time_point last_log_{};
  std::uint64_t logged_dropped_ = 0;
  std::uint64_t logged_failed_ = 0;

  std::mutex shutdown_mu_;
  bool shut_down_ = false;  // guarded by shutdown_mu_
  std::thread worker_;

  // The span counters in the process's meter, read at scrape time; dropped first on destruction.
  std::vector<CallbackRegistration> counters_;
};

}  // namespace md::obs

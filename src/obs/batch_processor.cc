#include "obs/batch_processor.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace md::obs {

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options,
                                       logging::LoggerPtr log)
    : exporter_(std::move(exporter)), options_(options), log_(std::move(log)) {
  if (options_.max_queue_size == 0) options_.max_queue_size = 1;
  if (options_.max_export_batch_size == 0) options_.max_export_batch_size = 1;
  queue_.reserve(std::min<std::size_t>(options_.max_queue_size, 4096));
  worker_ = std::thread([this] { Run(); });
  auto& meter = DefaultMeter();
  counters_.push_back(meter.Callback(Meter::Type::kCounter, "media_delivery_spans_exported_total",
                                     "Trace spans the collector took.", {}, {},
                                     [this] { return static_cast<double>(Exported()); }));
  static const std::vector<std::string> kReason{"reason"};
  static constexpr std::string_view kDroppedHelp =
      "Trace spans lost: the queue was full (or tracing stopped), or their export failed.";
  counters_.push_back(meter.Callback(Meter::Type::kCounter, "media_delivery_spans_dropped_total",
                                     kDroppedHelp, kReason, {"queue_full"},
                                     [this] { return static_cast<double>(Dropped()); }));
  counters_.push_back(meter.Callback(Meter::Type::kCounter, "media_delivery_spans_dropped_total",
                                     kDroppedHelp, kReason, {"export_failed"},
                                     [this] { return static_cast<double>(FailedToExport()); }));
}

BatchSpanProcessor::~BatchSpanProcessor() {
  (void)Shutdown(options_.export_timeout);
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.max_queue_size) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    // Equality signals once as the queue reaches a full batch, by default at the 512th span. Spans
    // that arrive while the worker is exporting need no signal, since Run tests the size before it
    // sleeps.
    wake = queue_.size() == options_.max_export_batch_size;
  }
  if (wake) wake_.notify_one();
}

std::uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t BatchSpanProcessor::Exported() const {
  std::lock_guard lock(mu_);
  return exported_;
}

std::uint64_t BatchSpanProcessor::FailedToExport() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void BatchSpanProcessor::Run() {
  std::vector<SpanData> batch;
  auto next_export = Clock::now() + options_.batch_timeout;
  for (;;) {
    bool stop = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, next_export, [&] {
        return stopping_ || queue_.size() >= options_.max_export_batch_size;
      });
      stop = stopping_;
      if (stop && Clock::now() >= deadline_) {  // out of time: what is left is lost
        dropped_ += queue_.size();
        queue_.clear();
      }
      const std::size_t n = std::min(queue_.size(), options_.max_export_batch_size);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      // While stopping, the wait above returns at once, so the loop goes on batch by batch and
      // ends when nothing is left.
      if (stop && batch.empty()) break;
    }
    if (!batch.empty()) ExportBatch(batch);
    batch.clear();
    next_export = Clock::now() + options_.batch_timeout;
    MaybeLog(false);
  }
  MaybeLog(true);
}

void BatchSpanProcessor::ExportBatch(std::vector<SpanData>& batch) {
  const std::size_t n = batch.size();
  auto timeout = options_.export_timeout;
  {
    std::lock_guard lock(mu_);
    // During a shutdown an export gets no more than the time left: 30 s configured and 2 s to the
    // deadline gives 2 s. At zero or less the exporter is not called and the batch counts as
    // failed.
    if (stopping_) timeout = std::min<std::chrono::nanoseconds>(timeout, deadline_ - Clock::now());
  }
  Status st = timeout.count() > 0 ? exporter_->Export(batch, timeout)
                                  : Status(Error("shutdown timeout reached"));
  std::lock_guard lock(mu_);
  if (st) {
    exported_ += n;
  } else {
    failed_ += n;
    last_error_ = st.error().Text();
  }
}

void BatchSpanProcessor::MaybeLog(bool force) {
  if (!log_) return;
  const auto now = Clock::now();
  // Returning here leaves the logged_ counters as they are, so the next line covers the skipped
  // gains too: 512 logged and 1536 failed by then gives spans_lost 1024.
  if (!force && last_log_ != Clock::time_point{} && now - last_log_ < options_.log_period) return;
  std::uint64_t dropped = 0;
  std::uint64_t failed = 0;
  std::string error;
  {
    std::lock_guard lock(mu_);
    dropped = dropped_;
    failed = failed_;
    error = last_error_;
  }
  if (failed == logged_failed_ && dropped == logged_dropped_) return;
  if (failed != logged_failed_) {
    log_->Error(fmt::format("traces export failed: {}", error),
                {logging::F("spans_lost", static_cast<std::int64_t>(failed - logged_failed_))});
  }
  if (dropped != logged_dropped_) {
    log_->Warn("trace span queue is full; spans were dropped",
               {logging::F("spans_dropped", static_cast<std::int64_t>(dropped - logged_dropped_))});
  }
  logged_failed_ = failed;
  logged_dropped_ = dropped;
  last_log_ = now;
}

Status BatchSpanProcessor::Shutdown(std::chrono::nanoseconds timeout) {
  // Held through the join, so a second caller waits until the first has finished and then gets Ok.
  std::lock_guard guard(shutdown_mu_);
  if (shut_down_) return Ok();
  shut_down_ = true;
  std::uint64_t failed_before = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    deadline_ = Clock::now() + timeout;
    failed_before = failed_;
  }
  wake_.notify_one();
  // The worker exports what is queued, each batch within what is left of `timeout`, then ends.
  if (worker_.joinable()) worker_.join();
  exporter_->Shutdown();
  std::lock_guard lock(mu_);
  if (failed_ != failed_before) return Error("exporting spans: " + last_error_);
  return Ok();
}

}  // namespace md::obs

/*
 * Answers readiness checks for a store from a remembered success or from a single shared probe.
 * Check looks at the last success first; when that is missing or too old, ProbeOnce either starts
 * a probe and owns it, or queues behind the one in flight. The owner records the outcome and wakes
 * the queued checks on their own executors. The mutex guards the shared state and is not held
 * while the store is being probed.
 */
#include "storage/s3_health.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace md::storage {

namespace asio = boost::asio;

// `probing` and `waiters` change together under `mu`: checks queue only while `probing` is true,
// and the owner clears the flag and takes the list in one locked step, so no waiter is left
// behind.
struct S3HealthProbeState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  bool probing = false;
  bool last_outcome = false;
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(bool)> handler;
  };
  std::vector<Waiter> waiters;
};

namespace {

// Resumes a waiting check on its own executor.
void Resume(asio::any_io_executor ex, asio::any_completion_handler<void(bool)> handler,
            bool online) {
  // Posting instead of calling keeps the waiter's continuation off the prober's stack.
  asio::post(ex, [h = std::move(handler), online]() mutable { std::move(h)(online); });
}

// Resolves with the outcome of the probe running now (or of the one that just ended). Not a
// coroutine: g++ 12 destroys a lambda temporary inside a co_await expression twice.
asio::awaitable<bool> WaitForProbe(std::shared_ptr<S3HealthProbeState> shared,
                                   asio::any_io_executor ex) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [shared, ex](auto handler) {
        std::unique_lock lock(shared->mu);
        if (shared->probing) {
          shared->waiters.push_back(S3HealthProbeState::Waiter{ex, std::move(handler)});
          return;
        }
        // The probe can end between ProbeOnce's look at `probing` and this lock. Queueing now
        // would miss the wake-up that has already gone out, so the stored outcome is delivered
        // instead.
        const bool outcome = shared->last_outcome;
        lock.unlock();
        Resume(ex, std::move(handler), outcome);
      },
      asio::use_awaitable);
}

}  // namespace

// An empty clock falls back to steady_clock, which changes of the system time do not move; a null
// logger is replaced before anything is logged through it.
S3HealthCheckService::S3HealthCheckService(std::shared_ptr<S3Api> connection,
                                           obs::HCStatus error_status, logging::LoggerPtr logger,
                                           HealthClock clock,
                                           std::chrono::milliseconds probe_timeout)
    : connection_(std::move(connection)),
      error_status_(std::move(error_status)),
      logger_(logger ? logger->Named("HealthCheck") : logging::Logger::Discard()),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      probe_timeout_(probe_timeout),
      shared_(std::make_shared<S3HealthProbeState>()) {}

S3HealthCheckService::~S3HealthCheckService() = default;

asio::awaitable<bool> S3HealthCheckService::ProbeOnce() {
  auto shared = shared_;
  bool start = false;
  {
    std::lock_guard lock(shared->mu);
    if (!shared->probing) {
      shared->probing = true;
      start = true;
    }
  }
  if (start) {
    // Members are used again after this wait, so the component must outlive a running check.
    const bool online = co_await connection_->Probe(probe_timeout_);
    std::vector<S3HealthProbeState::Waiter> waiters;
    {
      std::lock_guard lock(shared->mu);
      shared->probing = false;
      shared->last_outcome = online;
      // Stamped when the probe ends, so its own duration does not use up the 10 seconds. A failure
      // leaves the stamp as it was.
      if (online) shared->last_success = clock_();
      waiters.swap(shared->waiters);
    }
    for (auto& waiter : waiters) Resume(waiter.executor, std::move(waiter.handler), online);
    co_return online;
  }
  // Another check is probing this store: wait for its outcome instead of probing twice.
  auto ex = co_await asio::this_coro::executor;
  const bool outcome = co_await WaitForProbe(shared, ex);
  co_return outcome;
}

asio::awaitable<Status> S3HealthCheckService::Check() {
  if (!connection_) co_return obs::ErrComponentNotInitialized();
  {
    std::lock_guard lock(shared_->mu);
    // The comparison is strict: a success 9.9 seconds old still answers, one exactly 10 seconds
    // old leads to a probe.
    if (shared_->last_success && clock_() - *shared_->last_success < kHealthSuccessTTL) {
      co_return Ok();
    }
  }
  if (co_await ProbeOnce()) co_return Ok();
  // Checks that shared one failed probe each log their own line.
  logger_->Error("s3 connection failed");
  co_return Error("s3 connection failed");
}

std::shared_ptr<obs::MonitoredService> NewS3HealthCheckService(std::shared_ptr<S3Api> connection,
                                                               obs::HCStatus error_status,
                                                               logging::LoggerPtr logger) {
  return std::make_shared<S3HealthCheckService>(std::move(connection), std::move(error_status),
                                                std::move(logger));
}

std::vector<std::shared_ptr<obs::MonitoredService>> NewS3HealthComponents(
    const std::vector<std::shared_ptr<S3Api>>& connections, logging::LoggerPtr logger) {
  std::vector<std::shared_ptr<obs::MonitoredService>> out;
  out.reserve(connections.size());
  for (const auto& conn : connections) {
    out.push_back(NewS3HealthCheckService(conn, obs::kStatusFail, logger));
  }
  return out;
}

}  // namespace md::storage

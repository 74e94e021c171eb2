#include "storage/s3_health.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/inbox.h"

namespace md::storage {

namespace asio = boost::asio;

struct S3HealthProbeState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  bool probing = false;
  std::string last_failure = "no probe ran";  // empty: the last probe found the store online
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(std::string)> handler;
  };
  std::vector<Waiter> waiters;
};

namespace {

// Resumes a waiting check on its own executor (a check of another thread may be waiting).
void Resume(asio::any_io_executor ex, asio::any_completion_handler<void(std::string)> handler,
            std::string failure) {
  PostToContext(ex, [h = std::move(handler), failure = std::move(failure)]() mutable {
    std::move(h)(std::move(failure));
  });
}

// Resolves with the outcome of the probe running now (or of the one that just ended). Not a
// coroutine: g++ 12 destroys a lambda temporary inside a co_await expression twice.
asio::awaitable<std::string> WaitForProbe(std::shared_ptr<S3HealthProbeState> shared,
                                          asio::any_io_executor ex) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [shared, ex](auto handler) {
        std::unique_lock lock(shared->mu);
        if (shared->probing) {
          shared->waiters.push_back(S3HealthProbeState::Waiter{ex, std::move(handler)});
          return;
        }
        std::string outcome = shared->last_failure;
        lock.unlock();
        Resume(ex, std::move(handler), std::move(outcome));
      },
      asio::use_awaitable);
}

}  // namespace

S3HealthCheckService::S3HealthCheckService(std::shared_ptr<S3Api> connection,
                                           obs::HCStatus error_status, logging::LoggerPtr logger,
                                           HealthClock clock,
                                           std::chrono::milliseconds probe_timeout,
                                           std::string store_id)
    : connection_(std::move(connection)),
      store_id_(std::move(store_id)),
      error_status_(std::move(error_status)),
      logger_(logger ? logger->Named("HealthCheck") : logging::Logger::Discard()),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      probe_timeout_(probe_timeout),
      shared_(std::make_shared<S3HealthProbeState>()) {}

S3HealthCheckService::~S3HealthCheckService() = default;

asio::awaitable<std::string> S3HealthCheckService::ProbeOnce() {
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
    const Status probed = co_await connection_->Probe(probe_timeout_);
    // A store that did not answer always has a reason to show.
    std::string failure = probed ? std::string() : probed.error().Text();
    if (!probed && failure.empty()) failure = "no answer";
    std::vector<S3HealthProbeState::Waiter> waiters;
    {
      std::lock_guard lock(shared->mu);
      shared->probing = false;
      shared->last_failure = failure;
      if (probed) shared->last_success = clock_();
      waiters.swap(shared->waiters);
    }
    for (auto& waiter : waiters) Resume(waiter.executor, std::move(waiter.handler), failure);
    co_return failure;
  }
  // Another check is probing this store: wait for its outcome instead of probing twice.
  auto ex = co_await asio::this_coro::executor;
  std::string outcome = co_await WaitForProbe(shared, ex);
  co_return outcome;
}

asio::awaitable<Status> S3HealthCheckService::Check() {
  if (!connection_) co_return obs::ErrComponentNotInitialized();
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->last_success && clock_() - *shared_->last_success < kHealthSuccessTTL) {
      co_return Ok();
    }
  }
  const std::string failure = co_await ProbeOnce();
  if (failure.empty()) co_return Ok();
  // The answer's body keeps its one fixed text; the log says which store and why.
  logger_->Error("s3 connection failed",
                 {logging::F("s3_id", store_id_), logging::F("error", failure)});
  co_return Error("s3 connection failed");
}

std::shared_ptr<obs::MonitoredService> NewS3HealthCheckService(std::shared_ptr<S3Api> connection,
                                                               obs::HCStatus error_status,
                                                               logging::LoggerPtr logger,
                                                               std::string store_id) {
  return std::make_shared<S3HealthCheckService>(std::move(connection), std::move(error_status),
                                                std::move(logger), HealthClock{},
                                                kHealthProbeTimeout, std::move(store_id));
}

std::vector<std::shared_ptr<obs::MonitoredService>> NewS3HealthComponents(
    const std::vector<std::shared_ptr<S3Api>>& connections, logging::LoggerPtr logger,
    const std::vector<std::string>& store_ids) {
  std::vector<std::shared_ptr<obs::MonitoredService>> out;
  out.reserve(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    out.push_back(NewS3HealthCheckService(connections[i], obs::kStatusFail, logger,
                                          i < store_ids.size() ? store_ids[i] : std::string()));
  }
  return out;
}

}  // namespace md::storage

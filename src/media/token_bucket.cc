/*
 * Meters bytes against a balance that refills at a fixed rate, holds at most about one second's
 * worth and may go below zero. ForRate checks the rate and starts the bucket full; Take then
 * refills from the clock, subtracts and returns how long to wait. Nothing here sleeps or locks.
 */
#include "media/token_bucket.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace md::media {

namespace {
// Far above any real link; keeps the capacity and the token arithmetic exact in a double.
constexpr double kMaxCapacity = 4503599627370496.0;  // 2^52

TokenBucket::Clock OrSteady(TokenBucket::Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}
}  // namespace

Status ValidateDownloadLimitRate(double mib_per_second) {
  const double rate = mib_per_second * kBytesPerMebibyte;
  // Flooring refuses rates under one byte per second, which would give a capacity of 0.
  if (!std::isfinite(rate) || !(std::floor(rate) >= 1.0)) {
    return Error(fmt::format(
        "application.download_limit_rate must be positive and at least 1 byte/s, got {}",
        mib_per_second));
  }
  return Ok();
}

Result<TokenBucket> TokenBucket::ForRate(double mib_per_second, Clock clock) {
  if (auto st = ValidateDownloadLimitRate(mib_per_second); !st) return st.error();
  const double rate = mib_per_second * kBytesPerMebibyte;
  const auto capacity = static_cast<std::int64_t>(std::min(std::floor(rate), kMaxCapacity));
  return TokenBucket(rate, capacity, std::move(clock));
}

// last_ is set by calling clock_, so clock_ must be declared before last_ in the class.
TokenBucket::TokenBucket(double bytes_per_second, std::int64_t capacity, Clock clock)
    : rate_(bytes_per_second),
      capacity_(capacity),
      tokens_(static_cast<double>(capacity)),
      clock_(OrSteady(std::move(clock))),
      last_(clock_()) {}

void TokenBucket::Refill() {
  const TimePoint now = clock_();
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(capacity_), tokens_ + elapsed * rate_);
  last_ = now;
}

double TokenBucket::Tokens() {
  Refill();
  return tokens_;
}

std::chrono::nanoseconds TokenBucket::Take(std::int64_t n) {
  Refill();
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  // The shortfall stays as debt for later calls. At 1000 bytes/s, taking 1500 from a full bucket
  // of 1000 leaves -500, a wait of 500000000 ns.
  const double wait_ns = std::ceil(-tokens_ / rate_ * 1e9);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns));
}

}  // namespace md::media

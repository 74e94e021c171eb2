#pragma once
// The token bucket that paces one response body: tokens are bytes, refilled continuously at a fixed
// rate up to one second's worth, and the bucket starts full. Owned by one request's coroutine;
// not thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>

#include "util/result.h"

namespace md::media {

// download_limit_rate is in mebibytes per second.
inline constexpr double kBytesPerMebibyte = 1048576.0;

// Checks that `download_limit_rate` can build a bucket: a finite rate whose one-second capacity is
// at least one byte. Error: "application.download_limit_rate must be positive and at least 1
// byte/s, got 0".
Status ValidateDownloadLimitRate(double mib_per_second);

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // A bucket for `download_limit_rate` (MiB/s); the error of ValidateDownloadLimitRate otherwise.
  // An empty clock means std::chrono::steady_clock.
  static Result<TokenBucket> ForRate(double mib_per_second, Clock clock = {});

  // `bytes_per_second` > 0 and `capacity` >= 1 (checked by ForRate).
  TokenBucket(double bytes_per_second, std::int64_t capacity, Clock clock = {});

  // Takes `n` tokens (1 <= n <= Capacity()) and returns how long the caller must wait before
  // spending them: zero when the bucket held enough. Tokens taken before they exist are owed,
  // so the next Take waits for them too.
  std::chrono::nanoseconds Take(std::int64_t n);

  // Tokens at the current time; negative while tokens are owed.
  double Tokens();
  double Rate() const { return rate_; }
  std::int64_t Capacity() const { return capacity_; }

 private:
  void Refill();

  double rate_;
  std::int64_t capacity_;
  double tokens_;
  Clock clock_;
  TimePoint last_;
};

}  // namespace md::media

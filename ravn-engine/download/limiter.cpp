// The bandwidth limiter: one token bucket shared by every blob download.
#include <cmath>
#include <limits>

#include "ravn-engine/download/download.hpp"

namespace ravn {

BandwidthLimiter::BandwidthLimiter(std::uint64_t rate, Clock clock) : rate_(rate), clock_(std::move(clock)) {}

std::uint64_t BandwidthLimiter::rate_from_kib(std::uint64_t kib_per_second) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return kib_per_second > kMax / 1024 ? kMax : kib_per_second * 1024;
}

std::chrono::nanoseconds BandwidthLimiter::reserve(std::uint64_t n) {
  const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate == 0) return std::chrono::nanoseconds::zero();
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  const double r = static_cast<double>(rate);
  double tokens = 0;
  {
    std::lock_guard lock(mutex_);
    if (!bucket_) bucket_ = Bucket{r, now};
    double elapsed = 0;
    if (now > bucket_->last) elapsed = std::chrono::duration<double>(now - bucket_->last).count();
    tokens = std::min(bucket_->tokens + elapsed * r, r) - static_cast<double>(n);
    bucket_->tokens = tokens;
    bucket_->last = now;
  }
  if (tokens >= 0) return std::chrono::nanoseconds::zero();
  const double wait_ns = std::round(-tokens / r * 1e9);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (!(wait_ns < kMax)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns));
}

}  // namespace ravn

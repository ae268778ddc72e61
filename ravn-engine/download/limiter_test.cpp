#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "ravn-engine/download/download.hpp"

namespace ravn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that only moves when the test moves it.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000s;
  BandwidthLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(BandwidthLimiter, UnlimitedNeverWaitsAndLeavesTheBucketEmpty) {
  FakeClock clock;
  BandwidthLimiter limiter(0, clock.fn());
  EXPECT_EQ(limiter.reserve(1ull << 40), 0ns);
  EXPECT_EQ(limiter.reserve(1ull << 40), 0ns);
  // The first limited reservation still starts from a full bucket.
  limiter.set_rate(1024);
  EXPECT_EQ(limiter.reserve(1024), 0ns);
  EXPECT_EQ(limiter.reserve(512), 500ms);
}

TEST(BandwidthLimiter, ChargesInFullAndQueuesDebt) {
  FakeClock clock;
  BandwidthLimiter limiter(1024, clock.fn());
  EXPECT_EQ(limiter.reserve(1024), 0ns);  // a full bucket pays the first second
  EXPECT_EQ(limiter.reserve(1024), 1s);   // right after: a second of debt
  EXPECT_EQ(limiter.reserve(1024), 2s);   // queued behind the first debt
  clock.now += 3s;                        // the debt is paid off
  EXPECT_EQ(limiter.reserve(1024), 0ns);

  BandwidthLimiter big(1024, clock.fn());
  EXPECT_EQ(big.reserve(3072), 2s);  // larger than a bucket: a wait of more than a second
}

TEST(BandwidthLimiter, IdleTimeFillsTheBucketToOneSecondAtMost) {
  FakeClock clock;
  BandwidthLimiter limiter(1000, clock.fn());
  EXPECT_EQ(limiter.reserve(1000), 0ns);
  clock.now += 1h;
  EXPECT_EQ(limiter.reserve(1000), 0ns);
  EXPECT_EQ(limiter.reserve(250), 250ms);  // no burst beyond one second's worth
  clock.now -= 10s;                        // a clock reading earlier counts as no time
  EXPECT_EQ(limiter.reserve(250), 500ms);
}

TEST(BandwidthLimiter, RateChangeKeepsTheBalance) {
  FakeClock clock;
  BandwidthLimiter limiter(1000, clock.fn());
  EXPECT_EQ(limiter.reserve(1500), 500ms);  // balance -500
  limiter.set_rate(2000);
  clock.now += 500ms;  // +1000 at the new rate: balance 500
  EXPECT_EQ(limiter.reserve(500), 0ns);
  EXPECT_EQ(limiter.reserve(1000), 500ms);
  EXPECT_EQ(limiter.rate(), 2000u);
}

TEST(BandwidthLimiter, KibRatesSaturateInsteadOfWrapping) {
  EXPECT_EQ(BandwidthLimiter::rate_from_kib(0), 0u);
  EXPECT_EQ(BandwidthLimiter::rate_from_kib(8), 8192u);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(BandwidthLimiter::rate_from_kib(kMax / 1024), kMax / 1024 * 1024);
  EXPECT_EQ(BandwidthLimiter::rate_from_kib(kMax / 1024 + 1), kMax);  // would wrap to 0 (unlimited)
  EXPECT_EQ(BandwidthLimiter::rate_from_kib(kMax), kMax);
}

TEST(BandwidthLimiter, SteadyStreamConvergesToTheRate) {
  // Several tasks reserving 16 KiB chunks and sleeping what they are told (on the fake
  // clock): the bytes passed over a long stretch match the rate.
  FakeClock clock;
  const std::uint64_t rate = 1 << 20;
  BandwidthLimiter limiter(rate, clock.fn());
  std::vector<Clock::time_point> ready(4, clock.now);
  std::uint64_t bytes = 0;
  const auto start = clock.now;
  while (clock.now - start < 100s) {
    auto it = std::min_element(ready.begin(), ready.end());
    clock.now = std::max(clock.now, *it);
    bytes += 16384;
    *it = clock.now + limiter.reserve(16384);
  }
  const double seconds = std::chrono::duration<double>(clock.now - start).count();
  EXPECT_NEAR(static_cast<double>(bytes) / seconds, static_cast<double>(rate), rate * 0.02);
}

}  // namespace
}  // namespace ravn

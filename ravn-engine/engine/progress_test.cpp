// The arithmetic of the download phase's progress tick.
#include <gtest/gtest.h>

#include <limits>

#include "ravn-engine/engine/engine.hpp"

namespace ravn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TickCase {
  const char* name;
  double speed_before;
  std::uint64_t last_bytes;
  std::chrono::nanoseconds since_last;  // negative: the clock reads earlier than the last tick
  CounterValues counters;
  double speed_after;
  std::uint64_t speed_bps;
  std::optional<std::uint64_t> eta;
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const TickCase kCases[] = {
    // The first tick comes at once: dt is the floor of 1 ms. Every byte of these counters
    // arrived over the network (bytes_received follows bytes_done).
    {"first tick at once", 0.0, 0, 0ns, {.bytes_done = 1000, .bytes_total = 3'001'000}, 1e6, 1'000'000, 3},
    {"steady rate", 1000.0, 0, 250ms, {.bytes_done = 250, .bytes_total = 10'250}, 1000.0, 1000, 10},
    {"a rise enters with alpha 0.05",
     1000.0,
     0,
     250ms,
     {.bytes_done = 500, .bytes_total = 500},
     1050.0,
     1050,
     0},
    {"no new bytes lowers the speed by 1 - alpha",
     1000.0,
     500,
     250ms,
     {.bytes_done = 500, .bytes_total = 1450},
     950.0,
     950,
     1},
    {"below one byte per second reports 0 and no time left",
     0.5,
     7,
     250ms,
     {.bytes_done = 7, .bytes_total = 100},
     0.475,
     0,
     std::nullopt},
    {"a clock that went back counts as 1 ms",
     0.0,
     0,
     -5s,
     {.bytes_done = 3, .bytes_total = 3},
     3000.0,
     3000,
     0},
    {"counters behind the last tick add nothing",
     0.0,
     900,
     1s,
     {.bytes_done = 100, .bytes_total = 1000},
     0.0,
     0,
     std::nullopt},
    {"five seconds or more replace the speed",
     123.0,
     0,
     10s,
     {.bytes_done = 1000, .bytes_total = 2000},
     100.0,
     100,
     10},
    {"whole seconds and nanoseconds",
     0.0,
     0,
     1500ms,
     {.bytes_done = 3000, .bytes_total = 3000},
     2000.0,
     2000,
     0},
    {"a huge rate saturates",
     0.0,
     0,
     0ns,
     {.bytes_done = kMax, .bytes_total = kMax},
     1.8446744073709552e22,
     kMax,
     0},
    {"more done than total leaves no time", 0.0, 0, 1s, {.bytes_done = 10, .bytes_total = 5}, 10.0, 10, 0},
};

TEST(ProgressTick, Table) {
  const auto t0 = Clock::now();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeedMeter meter{.last_bytes = c.last_bytes, .speed = c.speed_before, .last_tick = t0};
    CounterValues counters = c.counters;
    counters.bytes_received = counters.bytes_done;
    counters.files_done = 2;
    counters.files_total = 5;
    Progress p = progress_tick(meter, t0 + c.since_last, counters);
    EXPECT_DOUBLE_EQ(meter.speed, c.speed_after);
    EXPECT_EQ(meter.last_bytes, c.counters.bytes_done);
    EXPECT_EQ(meter.last_tick, t0 + c.since_last);
    EXPECT_EQ(p, (Progress{.phase = ProgressPhase::Downloading,
                           .bytes_done = c.counters.bytes_done,
                           .bytes_total = c.counters.bytes_total,
                           .files_done = 2,
                           .files_total = 5,
                           .speed_bps = c.speed_bps,
                           .eta_secs = c.eta}));
  }
}

TEST(ProgressTick, ASpeedOfExactlyZeroTakesTheNextSampleWhole) {
  const auto t0 = Clock::now();
  SpeedMeter meter{.last_tick = t0};
  progress_tick(meter, t0 + 250ms, {.bytes_done = 0});
  EXPECT_EQ(meter.speed, 0.0);
  progress_tick(meter, t0 + 500ms, {.bytes_done = 500, .bytes_received = 500});
  EXPECT_DOUBLE_EQ(meter.speed, 2000.0);  // not 5 % of it
}

// A resume finds 100 MiB in part files and then receives 1 MiB/s: the restored bytes are
// done at once, never speed, so neither the speed nor the time left is ever off by them,
// whether the restored bytes are counted before the first tick or while ticks run.
TEST(ProgressTick, BytesRestoredFromDiskAreNeverSpeed) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kRestored = 100 * kMiB;
  constexpr std::uint64_t kTotal = 200 * kMiB;
  for (const int restored_at_tick : {0, 1, 4}) {
    SCOPED_TRACE(restored_at_tick);
    const auto t0 = Clock::now();
    SpeedMeter meter{.last_tick = t0};
    CounterValues counters{.bytes_total = kTotal};
    // The first tick comes at once, then one every 250 ms with a quarter MiB more received.
    for (int tick = 0; tick <= 20; ++tick) {
      if (tick == restored_at_tick) counters.bytes_done += kRestored;
      if (tick > 0) {
        counters.bytes_done += kMiB / 4;
        counters.bytes_received += kMiB / 4;
      }
      const Progress p = progress_tick(meter, t0 + tick * 250ms, counters);
      EXPECT_EQ(p.bytes_done, counters.bytes_done);
      if (tick == 0) {
        EXPECT_EQ(p.speed_bps, 0U);  // nothing received yet
        EXPECT_EQ(p.eta_secs, std::nullopt);
        continue;
      }
      EXPECT_NEAR(static_cast<double>(p.speed_bps), static_cast<double>(kMiB), 1.0) << "tick " << tick;
      ASSERT_TRUE(p.eta_secs);
      EXPECT_NEAR(static_cast<double>(*p.eta_secs),
                  static_cast<double>((kTotal - counters.bytes_done) / kMiB), 1.0)
          << "tick " << tick;
    }
  }
}

}  // namespace
}  // namespace ravn

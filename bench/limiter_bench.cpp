// Cost of one bandwidth reservation: with the limit off (no lock at all), with a limit from
// one thread, and from several threads contending for the limiter lock.
#include <benchmark/benchmark.h>

#include "ravn-engine/download/download.hpp"

namespace {

void BM_ReserveUnlimited(benchmark::State& state) {
  ravn::BandwidthLimiter limiter(0);
  for (auto _ : state) benchmark::DoNotOptimize(limiter.reserve(16384));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveUnlimited);

ravn::BandwidthLimiter& shared_limiter() {
  // Effectively never in debt, so the figure is the arithmetic and the lock.
  static ravn::BandwidthLimiter limiter(1ull << 50);
  return limiter;
}

void BM_ReserveLimited(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shared_limiter().reserve(16384));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveLimited)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_CountersAdd(benchmark::State& state) {
  static ravn::DownloadCounters counters;
  const std::string key = "data/d" + std::to_string(state.thread_index()) + "/file.pak";
  for (auto _ : state) counters.add(key, 16384);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountersAdd)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

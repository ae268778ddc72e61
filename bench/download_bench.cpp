// The download phase against a real web server, beside curl.
//
// Starts nginx on a loopback port with a temporary configuration serving a folder laid out
// like the distribution server's blob paths, then stages the same files with both
// contenders in every iteration: `download_files` (hashing, part files, verification
// included) and `curl --parallel --parallel-max N` writing plain files to the same disk,
// each followed by one `sync` that is part of its time. The two run alternately, the first
// of an iteration rotating, because whoever runs after a large writer pays for its
// write-back. Reports both throughputs and their ratio for (a) 16 files of 64 MiB and
// (b) 10,000 files of 16 KiB. A second set measures the bandwidth limiter's achieved rate
// at 1, 10 and 100 MiB/s.
//
// Skips with a message when nginx or curl is missing. Run by hand:
//   build/<dir>/bench/download_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "ravn-engine/download/download.hpp"

namespace {

namespace fs = std::filesystem;
using ravn::bench::Clock;
using ravn::bench::web_bench;
constexpr std::string_view kGame = "game-a";

struct Served {
  std::vector<ravn::FileEntry> files;
  std::uint64_t bytes = 0;
};

// Serves `count` blobs of `size` bytes, listed under paths below `prefix`.
Served make_blobs(std::size_t count, std::size_t size, const std::string& prefix) {
  Served s;
  for (std::size_t i = 0; i < count; ++i) {
    const auto digest =
        ravn::bench::serve_blob(kGame, ravn::bench::content(size, i + (size > 1'000'000 ? 100'000u : 0u)));
    s.files.push_back({fmt::format("{}/d{}/f{}.bin", prefix, i % 64, i), size, digest});
    s.bytes += size;
  }
  return s;
}

// web_bench() and a check that nginx serves its folder to our client; empty when usable.
std::string skip_reason() {
  static const std::string reason = [] {
    if (!web_bench().skip.empty()) return web_bench().skip;
    auto client =
        ravn::DistributionClient::create(web_bench().nginx->origin(), true, "RavnLauncher/0.1.5 (Windows)");
    auto probe = client->get("/probe.txt");
    if (!probe || probe->status() != 200)
      return std::string("nginx does not serve the bench folder; skipping");
    return std::string();
  }();
  return reason;
}

// Seconds the driver takes to stage `served` (0 on failure); with `sync_after`, one sync
// of the disk is part of the time.
double stage_with_driver(const Served& served, std::uint64_t concurrency, const fs::path& root,
                         std::uint64_t rate, double* steady_rate = nullptr, bool sync_after = false) {
  auto client =
      ravn::DistributionClient::create(web_bench().nginx->origin(), true, "RavnLauncher/0.1.5 (Windows)");
  // The install operation creates the install folder before its download phase.
  fs::create_directories(root);
  ravn::DownloadOptions options;
  options.concurrency = concurrency;
  options.max_attempts = 1;  // a failure is a broken bench, not something to wait out
  ravn::BandwidthLimiter limiter(rate);
  ravn::DownloadCounters counters;
  ravn::OperationControl control;
  ravn::DownloadJob job{*client,  kGame,  "01HQZX3V8K2M4N6P8R0T2V4X6Z", root, options, limiter,
                        counters, control};
  const auto start = Clock::now();
  // Sample the counters one second in, past the limiter's initial one-second burst.
  std::atomic<bool> done{false};
  std::uint64_t bytes_at_1s = 0;
  Clock::time_point at_1s{};
  std::thread sampler([&] {
    while (!done.load() && Clock::now() - start < std::chrono::seconds(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bytes_at_1s = counters.bytes_done.load();
    at_1s = Clock::now();
  });
  auto result = ravn::download_files(job, served.files);
  if (sync_after) ravn::test::run_program({web_bench().sync});
  const auto end = Clock::now();
  done = true;
  sampler.join();
  if (!result) {
    fmt::print(stderr, "download failed: {}\n", result.error().display());
    return 0;
  }
  if (steady_rate) {
    *steady_rate = static_cast<double>(counters.bytes_done.load() - bytes_at_1s) /
                   std::chrono::duration<double>(end - at_1s).count();
  }
  return std::chrono::duration<double>(end - start).count();
}

// args: file count, file size, concurrency
void BM_StageBesideCurl(benchmark::State& state) {
  if (const std::string skip = skip_reason(); !skip.empty()) {
    state.SkipWithError(skip.c_str());
    return;
  }
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  const auto concurrency = static_cast<std::uint64_t>(state.range(2));
  const Served served = make_blobs(count, size, fmt::format("set{}x{}", count, size));
  auto work = [](int round) { return web_bench().dir->path() / fmt::format("work{}", round); };
  // A round's folders go once both have run: at the next round's first run, outside its time.
  int removed = 0;
  auto tidy = [&](int round) {
    for (; removed < round; ++removed) fs::remove_all(work(removed));
  };
  const auto runs = ravn::bench::alternate(
      state,
      [&](int round) {
        tidy(round);
        return ravn::bench::curl_then_sync(kGame, served.files, concurrency, work(round) / "curl");
      },
      [&](int round) {
        tidy(round);
        return stage_with_driver(served, concurrency, work(round) / "install", 0, nullptr, true);
      });
  tidy(runs.rounds);
  fs::remove_all(web_bench().www() / "v1");
  if (runs.failed) {
    state.SkipWithError("a contender failed; see the messages above");
    return;
  }
  const double bytes = static_cast<double>(served.bytes) * runs.rounds;
  state.counters["ours_MiBps"] = bytes / runs.ours / (1 << 20);
  state.counters["curl_MiBps"] = bytes / runs.anchor / (1 << 20);
  state.counters["ratio"] = runs.anchor / runs.ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * served.bytes));
}
BENCHMARK(BM_StageBesideCurl)
    ->ArgNames({"files", "size", "concurrency"})
    ->Args({16, 64 << 20, 4})
    ->Args({10'000, 16 << 10, 4})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// arg: the limit in MiB/s. About five seconds of data at the limit, four downloads at once.
void BM_LimiterAchievedRate(benchmark::State& state) {
  if (const std::string skip = skip_reason(); !skip.empty()) {
    state.SkipWithError(skip.c_str());
    return;
  }
  const std::uint64_t rate = static_cast<std::uint64_t>(state.range(0)) << 20;
  const std::size_t files = 8;
  const Served served =
      make_blobs(files, static_cast<std::size_t>(rate * 5 / files), fmt::format("lim{}", rate));
  double steady = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path work = web_bench().dir->path() / fmt::format("limit{}", round++);
    stage_with_driver(served, 4, work, rate, &steady);
    fs::remove_all(work);
  }
  fs::remove_all(web_bench().www() / "v1");
  state.counters["set_MiBps"] = static_cast<double>(rate) / (1 << 20);
  state.counters["achieved_MiBps"] = steady / (1 << 20);
  state.counters["deviation_pct"] = (steady / static_cast<double>(rate) - 1.0) * 100.0;
}
BENCHMARK(BM_LimiterAchievedRate)
    ->ArgName("MiBps")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

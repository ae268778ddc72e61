// The folder scan of an update that changes nothing, beside a bare lstat of every file.
//
// Sets up an install of many small files in nested folders (installed.json recording them)
// and a release manifest with exactly the same files, then in every iteration runs both:
// `scan_install_folder` for an update (the metadata pass: every folder and file looked at,
// nothing hashed because sizes and the record agree) and one `lstat` of every file by its
// full path. They alternate, the first of an iteration rotating; the folder is read once
// before timing so both see warm caches. Reports the time per file of each and the ratio
// ours/lstat (target: at most 2), for 10,000 and 100,000 files (the time per file should
// stay flat: the cost is linear in the file count). Run by hand:
//   build/<dir>/bench/engine_scan_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "bench/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using ravn::bench::Clock;
using ravn::bench::seconds_since;

struct Install {
  ravn::bench::InstalledTree tree;
  ravn::ReleaseManifest release;  // the same files in a newer build
};

Install make_install(const fs::path& root, std::size_t count) {
  Install out;
  // About a hundred files per folder, two levels deep, as game data tends to be laid out.
  out.tree = ravn::bench::write_installed_tree(
      root, count,
      [](std::size_t i) { return fmt::format("data/{:02}/{:02}/file{:06}.pak", i % 37, (i / 37) % 27, i); },
      [](std::size_t i) { return fmt::format("content of file {}", i); });
  const ravn::InstalledState& state = out.tree.state;
  auto& m = out.release;
  m.schema_version = 1;
  m.game_id = state.game_id;
  m.build_id = "01JBBBBBBBBBBBBBBBBBBBBBBB";
  m.version = *ravn::Version::parse("1.0.1");
  m.platform = "windows-x64";
  m.executable = state.executable;
  m.files = state.files;
  for (const auto& f : m.files) m.total_size += f.size;
  m.min_launcher_version = *ravn::Version::parse("0.1.0");
  return out;
}

double run_lstat(const Install& install) { return ravn::bench::lstat_each(install.tree.paths); }

double run_scan(const Install& install) {
  const auto start = Clock::now();
  auto scan = ravn::scan_install_folder(install.tree.root, install.tree.state, install.release,
                                        ravn::OperationKind::Update);
  const double s = seconds_since(start);
  if (!scan) {
    fmt::print(stderr, "scan failed: {}\n", scan.error().display());
    return 0;
  }
  if (scan->unchanged.size() != install.tree.state.files.size() || !scan->to_fetch.empty()) {
    fmt::print(stderr, "scan found changes in an unchanged install\n");
    return 0;
  }
  return s;
}

// arg: file count
void BM_NoChangeScanBesideLstat(benchmark::State& state) {
  ravn::test::TempDir dir;
  const auto count = static_cast<std::size_t>(state.range(0));
  const Install install = make_install(dir / "game", count);
  if (run_lstat(install) == 0 || run_scan(install) == 0) {
    state.SkipWithError("a contender failed on the warm-up run");
    return;
  }
  const auto runs = ravn::bench::alternate(
      state, [&](int) { return run_lstat(install); }, [&](int) { return run_scan(install); });
  if (runs.failed) {
    state.SkipWithError("a contender failed; see the messages above");
    return;
  }
  const double files = static_cast<double>(count) * runs.rounds;
  state.counters["ours_ns_per_file"] = runs.ours / files * 1e9;
  state.counters["lstat_ns_per_file"] = runs.anchor / files * 1e9;
  state.counters["ratio"] = runs.ours / runs.anchor;
}
BENCHMARK(BM_NoChangeScanBesideLstat)
    ->ArgName("files")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

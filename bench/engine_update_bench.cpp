// The whole of an update that changes nothing, and of the re-check of an installed
// release, beside a bare lstat of every file.
//
// Sets up an install of many small files in nested folders and two signed builds listing
// exactly those files. In every iteration both contenders run, alternately, the first of
// an iteration rotating:
//  - ours, as the user waits for it: `Engine::install_release` from its call to its outcome.
//    For the update, each run installs the build that is not installed (lock, recovery
//    check, state read, folder scan, free-space check, an empty download phase, the new
//    installed state, the journal commit); for the re-check, the installed build again
//    (up to date after the scan);
//  - anchor: one `lstat` of every file by its full path.
// Reports the time per file of each and the ratio ours/lstat (target: at most 2 from 10,000
// files on) at 1,000, 10,000 and 100,000 files: the time per file should stay flat. Run by
// hand:
//   build/<dir>/bench/engine_update_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <string>

#include "bench/bench_support.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravn;
using bench::Clock;
using bench::seconds_since;

ReleaseBundle make_release(const InstalledState& files, std::uint64_t build) {
  auto manifest = test::manifest_doc(test::kGameId, test::test_build_id(build));
  manifest.clear_files();
  for (const auto& f : files.files) manifest.file_entry(f.path, f.size, f.sha256.str());
  return bench::signed_release(manifest);
}

// The files on disk and two builds of them; `installed` is the index of the build the
// folder holds.
struct Install {
  bench::InstalledTree tree;
  std::array<ReleaseBundle, 2> builds;
  int installed = 0;
};

double run_lstat(const Install& install) { return bench::lstat_each(install.tree.paths); }

// Where the update's time went, summed over the timed runs: until the committing report
// (open step, scan, space check, the empty download phase), and the commit (the new
// installed state, the journal and its clean-up).
struct Phases {
  double open = 0, commit = 0;
};

// Installs build `target`; its seconds, 0 when it failed or fetched anything.
double run_install(const Engine& engine, Install& install, int target, Phases* phases = nullptr) {
  const ReleaseBundle& release = install.builds[static_cast<std::size_t>(target)];
  OperationControl control;
  const auto start = Clock::now();
  auto committing = start;
  auto outcome = engine.install_release(
      InstallJob{.root = install.tree.root, .release = release, .kind = OperationKind::Update}, control,
      [&](const Progress& p) {
        if (p.phase == ProgressPhase::Committing) committing = Clock::now();
      });
  const double s = seconds_since(start);
  if (phases != nullptr && committing != start) {
    phases->open += std::chrono::duration<double>(committing - start).count();
    phases->commit += seconds_since(committing);
  }
  if (!outcome) {
    fmt::print(stderr, "install failed: {}\n", outcome.error().display());
    return 0;
  }
  if (outcome->files_fetched != 0 || outcome->installed.build_id != release.manifest.manifest.build_id) {
    fmt::print(stderr, "the install fetched files or left another build\n");
    return 0;
  }
  install.installed = target;
  return s;
}

void run_beside_lstat(benchmark::State& state, bool update) {
  test::TempDir dir;
  test::DistServer server;  // never asked: nothing is fetched
  auto engine = test::make_test_engine(server);
  const auto count = static_cast<std::size_t>(state.range(0));
  Install install;
  // About a hundred files per folder, two levels deep, as game data tends to be laid out.
  install.tree = bench::write_installed_tree(
      dir / "game", count,
      [](std::size_t i) { return fmt::format("data/{:02}/{:02}/file{:06}.pak", i % 37, (i / 37) % 27, i); },
      [](std::size_t i) { return fmt::format("content of file {}", i); });
  install.builds = {make_release(install.tree.state, 1), make_release(install.tree.state, 2)};
  // Untimed: the first install takes the files over (hashing each once), and both paths
  // are warm.
  if (run_install(*engine, install, 0) == 0 || run_lstat(install) == 0) {
    state.SkipWithError("a contender failed on the warm-up run");
    return;
  }
  Phases phases;
  const auto runs = bench::alternate(
      state, [&](int) { return run_lstat(install); },
      [&](int) {
        return run_install(*engine, install, update ? 1 - install.installed : install.installed, &phases);
      });
  if (runs.failed) {
    state.SkipWithError("a contender failed; see the messages above");
    return;
  }
  const double files = static_cast<double>(count) * runs.rounds;
  state.counters["ours_ns_per_file"] = runs.ours / files * 1e9;
  state.counters["lstat_ns_per_file"] = runs.anchor / files * 1e9;
  state.counters["ratio"] = runs.ours / runs.anchor;
  if (update) {
    state.counters["open_ms"] = phases.open / runs.rounds * 1e3;
    state.counters["commit_ms"] = phases.commit / runs.rounds * 1e3;
  }
}

// arg: file count
void BM_NoChangeUpdateBesideLstat(benchmark::State& state) { run_beside_lstat(state, true); }
void BM_RecheckBesideLstat(benchmark::State& state) { run_beside_lstat(state, false); }

BENCHMARK(BM_NoChangeUpdateBesideLstat)
    ->ArgName("files")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecheckBesideLstat)
    ->ArgName("files")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

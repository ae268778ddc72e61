// A first install through the whole engine against a real web server, beside curl.
//
// nginx serves a folder laid out like the distribution server's blob paths. In every
// iteration both contenders bring the same release onto the same disk, alternately, the
// first of an iteration rotating (whoever runs after a large writer pays for its
// write-back):
//  - ours: `Engine::install_release` of a signed release into an empty folder: the open
//    step and scan, the free-space check, the download phase (hashing, part files,
//    verification), one sync of the staged files, the journal commit and its clean-up;
//  - anchor: `curl --parallel --parallel-max 4` writing the same files, then one `sync`.
// Reports both throughputs and the ratio (curl time / ours) for 16 files of 64 MiB, and for
// small files: 10,000 of 16 KiB, 1,000, 10,000 and 100,000 of 4 KiB.
//
// Needs nginx and curl (see bench/README.md); skips with a message without them. Run by hand:
//   build/<dir>/bench/engine_install_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "bench/bench_support.hpp"
#include "testsupport/core/signing.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravn;
using bench::Clock;
using bench::web_bench;

// A signed release of `count` files of `size` bytes whose blobs nginx serves.
ReleaseBundle make_release(std::size_t count, std::size_t size, std::uint64_t* bytes) {
  auto manifest = test::manifest_doc(test::kGameId, test::test_build_id(count));
  manifest.clear_files();
  *bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Sha256Hex digest = bench::serve_blob(test::kGameId, bench::content(size, i));
    const std::string path = i == 0 ? "game.exe" : fmt::format("d{}/f{}.bin", i % 64, i);
    manifest.file_entry(path, size, digest.str());
    *bytes += size;
  }
  return bench::signed_release(manifest);
}

// Where the engine's time went, summed over the iterations: until the first downloading
// report (open step, scan, space check), the download phase, and the commit (durability,
// journal, clean-up).
struct Phases {
  double open = 0, download = 0, commit = 0;
};
Phases& phases() {
  static Phases p;
  return p;
}

double install_with_engine(const ReleaseBundle& release, const fs::path& root) {
  auto engine = test::make_test_engine(web_bench().nginx->origin());
  engine->set_download_concurrency(4);
  OperationControl control;
  const auto start = Clock::now();
  Clock::time_point downloading{}, committing{};
  auto outcome =
      engine->install_release(InstallJob{.root = root, .release = release}, control, [&](const Progress& p) {
        if (p.phase == ProgressPhase::Downloading && downloading == Clock::time_point{}) {
          downloading = Clock::now();
        }
        if (p.phase == ProgressPhase::Committing) committing = Clock::now();
      });
  const auto end = Clock::now();
  if (!outcome) {
    fmt::print(stderr, "install failed: {}\n", outcome.error().display());
    return 0;
  }
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  phases().open += secs(start, downloading);
  phases().download += secs(downloading, committing);
  phases().commit += secs(committing, end);
  return secs(start, end);
}

// args: file count, file size
void BM_FirstInstallBesideCurl(benchmark::State& state) {
  if (!web_bench().skip.empty()) {
    state.SkipWithError(web_bench().skip.c_str());
    return;
  }
  std::uint64_t bytes = 0;
  const ReleaseBundle release = make_release(static_cast<std::size_t>(state.range(0)),
                                             static_cast<std::size_t>(state.range(1)), &bytes);
  test::run_program({web_bench().sync});  // the served files are written back before measuring
  phases() = {};
  const auto& files = release.manifest.manifest.files;
  auto work = [](int round) { return web_bench().dir->path() / fmt::format("work{}", round); };
  // Each round's folders are removed once both have run, at the start of the next round's
  // first run (or after the last round): outside the timed runs either way.
  int removed = 0;
  auto tidy = [&](int round) {
    for (; removed < round; ++removed) fs::remove_all(work(removed));
  };
  const auto runs = bench::alternate(
      state,
      [&](int round) {
        tidy(round);
        return bench::curl_then_sync(test::kGameId, files, 4, work(round) / "curl");
      },
      [&](int round) {
        tidy(round);
        return install_with_engine(release, work(round) / "install");
      });
  tidy(runs.rounds);
  fs::remove_all(web_bench().www() / "v1");
  if (runs.failed) {
    state.SkipWithError("a contender failed; see the messages above");
    return;
  }
  const double total = static_cast<double>(bytes) * runs.rounds;
  state.counters["ours_MiBps"] = total / runs.ours / (1 << 20);
  state.counters["curl_MiBps"] = total / runs.anchor / (1 << 20);
  state.counters["ratio"] = runs.anchor / runs.ours;
  state.counters["open_s"] = phases().open / runs.rounds;
  state.counters["download_s"] = phases().download / runs.rounds;
  state.counters["commit_s"] = phases().commit / runs.rounds;
}
BENCHMARK(BM_FirstInstallBesideCurl)
    ->ArgNames({"files", "size"})
    ->Args({16, 64 << 20})
    ->Args({10'000, 16 << 10})
    ->Args({1'000, 4 << 10})
    ->Args({10'000, 4 << 10})
    ->Args({100'000, 4 << 10})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

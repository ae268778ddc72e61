// Verify of an installed title held in the page cache, beside `openssl dgst -sha256` over
// the same files.
//
// Sets up an install of up to 2 GiB (files of one size, digests recorded in installed.json),
// reads it once so that it sits in the page cache, then in every iteration runs both
// contenders: `Engine::verify` (lock, recovery check, state read, per-file path checks,
// hashing, progress callback) and `openssl dgst -sha256 -out /dev/null` over every file
// (one process per batch of paths, as xargs would). They alternate, the first of an
// iteration rotating. Reports both throughputs and the ratio ours/openssl (1.0 = as fast).
// Needs about 2 GiB free in the temporary folder and that much memory for the cache. Run by hand:
//   build/<dir>/bench/engine_verify_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "platform/process/process.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ravn::bench::Clock;
using ravn::bench::InstalledTree;
using ravn::bench::seconds_since;

// Writes `count` files of `size` pseudo-random bytes below `root` and their installed state.
InstalledTree make_install(const fs::path& root, std::size_t count, std::size_t size) {
  InstalledTree tree = ravn::bench::write_installed_tree(
      root, count, [](std::size_t i) { return fmt::format("data/{:02}/file{:05}.pak", i % 32, i); },
      [size](std::size_t i) { return ravn::bench::content(size, i); });
  ravn::test::write_file(ravn::InstallLayout(root).installed_path(), ravn::installed_state_bytes(tree.state));
  return tree;
}

// One process over every file would exceed the kernel's limit on a command line (E2BIG)
// from about 32,000 paths: the files go to one process after another, each given paths up
// to this many bytes, as xargs would.
constexpr std::size_t kOpensslArgBytes = 1 << 20;

double run_openssl(const InstalledTree& install) {
  const std::vector<std::string> head = {"dgst", "-sha256", "-out", "/dev/null"};
  const auto start = Clock::now();
  for (std::size_t next = 0; next < install.paths.size();) {
    std::vector<std::string> args = head;
    for (std::size_t bytes = 0; next < install.paths.size() && bytes < kOpensslArgBytes; ++next) {
      bytes += install.paths[next].size() + 1;
      args.push_back(install.paths[next]);
    }
    auto p = ravn::platform::Process::start("/usr/bin/openssl", args, install.root);
    if (!p) return 0;
    auto status = p->wait();
    if (!status || !status->success()) return 0;
  }
  return seconds_since(start);
}

double run_verify(const ravn::Engine& engine, const InstalledTree& install) {
  std::uint64_t last = 0;
  const auto start = Clock::now();
  auto report = engine.verify(install.root, install.state.game_id,
                              [&](std::uint64_t done, std::uint64_t) { last = done; });
  const double s = seconds_since(start);
  if (!report || !report->missing.empty() || !report->damaged.empty() || last != install.bytes) {
    if (!report) fmt::print(stderr, "verify failed: {}\n", report.error().display());
    return 0;
  }
  return s;
}

// args: file count, file size
void BM_VerifyBesideOpenssl(benchmark::State& state) {
  if (::access("/usr/bin/openssl", X_OK) != 0) {
    state.SkipWithError("openssl not found at /usr/bin/openssl");
    return;
  }
  ravn::test::TempDir dir;
  ravn::test::DistServer server;
  auto engine = ravn::test::make_test_engine(server);
  const InstalledTree install = make_install(dir / "game", static_cast<std::size_t>(state.range(0)),
                                             static_cast<std::size_t>(state.range(1)));
  // Once each, untimed: the files come into the page cache, and both paths are warm.
  if (run_openssl(install) == 0 || run_verify(*engine, install) == 0) {
    state.SkipWithError("a contender failed on the warm-up run");
    return;
  }
  const auto runs = ravn::bench::alternate(
      state, [&](int) { return run_openssl(install); }, [&](int) { return run_verify(*engine, install); });
  if (runs.failed) {
    state.SkipWithError("a contender failed; see the messages above");
    return;
  }
  const double bytes = static_cast<double>(install.bytes) * runs.rounds;
  state.counters["ours_MiBps"] = bytes / runs.ours / (1 << 20);
  state.counters["openssl_MiBps"] = bytes / runs.anchor / (1 << 20);
  state.counters["ratio"] = runs.anchor / runs.ours;
}
BENCHMARK(BM_VerifyBesideOpenssl)
    ->ArgNames({"files", "size"})
    ->Args({64, 32 << 20})
    ->Args({2048, 1 << 20})
    ->Args({32768, 64 << 10})
    ->Args({32768, 4 << 10})
    ->Args({100'000, 4 << 10})
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

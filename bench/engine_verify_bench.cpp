// Verify of an installed title held in the page cache, beside `openssl dgst -sha256` over
// the same files.
//
// Sets up an install of about 2 GiB (files of one size, digests recorded in installed.json),
// reads it once so that it sits in the page cache, then in every iteration runs both
// contenders: `Engine::verify` (lock, recovery check, state read, per-file path checks,
// hashing, progress callback) and one `openssl dgst -sha256 -out /dev/null` process over
// every file. They alternate, the first of an iteration rotating. Reports both throughputs
// and the ratio ours/openssl (1.0 = as fast). Needs about 2 GiB free in the temporary
// folder and that much memory for the cache. Run by hand:
//   build/<dir>/bench/engine_verify_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGame = "bench-game";

struct Install {
  fs::path root;
  std::vector<std::string> paths;  // absolute, for openssl
  std::uint64_t bytes = 0;
};

// Writes `count` files of `size` pseudo-random bytes below `root` and their installed state.
Install make_install(const fs::path& root, std::size_t count, std::size_t size) {
  Install out{root, {}, 0};
  ravn::InstalledState state;
  state.game_id = std::string(kGame);
  state.build_id = "01JAAAAAAAAAAAAAAAAAAAAAAA";
  state.version = *ravn::Version::parse("1.0.0");
  state.channel = "stable";
  state.executable = "game.exe";
  state.installed_at = ravn::DateTime::now();
  std::string buffer(size, '\0');
  std::uint64_t x = 88172645463325252ULL;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t k = 0; k + 8 <= buffer.size(); k += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buffer.data() + k, &x, 8);
    }
    const std::string rel =
        i == 0 ? std::string("game.exe") : fmt::format("data/{:02}/file{:05}.pak", i % 32, i);
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    state.files.push_back(ravn::FileEntry{rel, size, ravn::sha256_of(std::string_view(buffer))});
    out.paths.push_back(p.string());
    out.bytes += size;
  }
  ravn::test::write_file(ravn::InstallLayout(root).installed_path(), ravn::installed_state_bytes(state));
  return out;
}

double run_openssl(const Install& install) {
  std::vector<std::string> args = {"dgst", "-sha256", "-out", "/dev/null"};
  args.insert(args.end(), install.paths.begin(), install.paths.end());
  const auto start = Clock::now();
  auto p = ravn::platform::Process::start("/usr/bin/openssl", args, install.root);
  if (!p) return 0;
  auto status = p->wait();
  if (!status || !status->success()) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_verify(const ravn::Engine& engine, const Install& install) {
  std::uint64_t last = 0;
  const auto start = Clock::now();
  auto report = engine.verify(install.root, kGame, [&](std::uint64_t done, std::uint64_t) { last = done; });
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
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
  const Install install = make_install(dir / "game", static_cast<std::size_t>(state.range(0)),
                                       static_cast<std::size_t>(state.range(1)));
  // Once each, untimed: the files come into the page cache, and both paths are warm.
  if (run_openssl(install) == 0 || run_verify(*engine, install) == 0) {
    state.SkipWithError("a contender failed on the warm-up run");
    return;
  }
  double ours = 0, openssl = 0;
  bool failed = false;
  int round = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + round) % 2 == 0) {
        const double s = run_openssl(install);
        failed = failed || s == 0;
        openssl += s;
      } else {
        const double s = run_verify(*engine, install);
        failed = failed || s == 0;
        ours += s;
      }
    }
    ++round;
  }
  if (failed) {
    state.SkipWithError("a contender failed; see the messages above");
    return;
  }
  const double bytes = static_cast<double>(install.bytes) * round;
  state.counters["ours_MiBps"] = bytes / ours / (1 << 20);
  state.counters["openssl_MiBps"] = bytes / openssl / (1 << 20);
  state.counters["ratio"] = openssl / ours;
}
BENCHMARK(BM_VerifyBesideOpenssl)
    ->ArgNames({"files", "size"})
    ->Args({64, 32 << 20})
    ->Args({2048, 1 << 20})
    ->Args({32768, 64 << 10})
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

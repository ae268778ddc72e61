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
// Reports both throughputs and the ratio (curl time / ours) for 16 files of 64 MiB and
// 10,000 files of 16 KiB.
//
// Needs nginx and curl (see bench/README.md); skips with a message without them. Run by hand:
//   build/<dir>/bench/engine_install_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/core/signing.hpp"
#include "testsupport/engine/nginx_server.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ravn;

std::string content(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

struct Env {
  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<test::NginxServer> nginx;
  std::string curl, sync, skip;
};

Env& env() {
  static Env e = [] {
    Env e;
    const std::string nginx = test::NginxServer::find();
    e.curl = test::find_program({"/usr/bin/curl", "/usr/local/bin/curl"});
    e.sync = test::find_program({"/usr/bin/sync", "/bin/sync"});
    if (nginx.empty() || e.curl.empty() || e.sync.empty()) {
      e.skip = "nginx, curl or sync is not installed (see bench/README.md); skipping";
      return e;
    }
    e.dir = std::make_unique<test::TempDir>();
    // nginx's workers may run as another user: the served folder must be readable to all.
    fs::permissions(e.dir->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(e.dir->path() / "www");
    e.nginx = std::make_unique<test::NginxServer>(nginx, e.dir->path() / "nginx", e.dir->path() / "www");
    if (!e.nginx->running()) e.skip = "nginx did not start; skipping";
    return e;
  }();
  return e;
}

// A signed release of `count` files of `size` bytes whose blobs nginx serves.
ReleaseBundle make_release(std::size_t count, std::size_t size, std::uint64_t* bytes) {
  const fs::path blobs = env().dir->path() / "www/v1/games" / std::string(test::kGameId) / "blobs";
  fs::create_directories(blobs);
  auto manifest = test::manifest_doc(test::kGameId, test::test_build_id(count));
  manifest.clear_files();
  *bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string data = content(size, static_cast<unsigned>(i));
    const std::string digest = sha256_hex(data);
    std::ofstream(blobs / digest, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    const std::string path = i == 0 ? "game.exe" : fmt::format("d{}/f{}.bin", i % 64, i);
    manifest.file_entry(path, size, digest);
    *bytes += size;
  }
  const auto signed_doc = manifest.signed_doc();
  auto verified = verify_manifest(signed_doc.bytes, signed_doc.sig, test::trust_store(),
                                  ExpectedIdentity{std::string(test::kGameId), {}});
  if (!verified) {
    fmt::print(stderr, "release: {}\n", verified.error().display());
    std::abort();
  }
  return ReleaseBundle{.game_id = std::string(test::kGameId),
                       .channel = "stable",
                       .manifest = std::move(*verified),
                       .signature = signed_doc.sig,
                       .generation = 0};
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
  auto engine = test::make_test_engine(env().nginx->origin());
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

double download_with_curl(const ReleaseBundle& release, const fs::path& out) {
  fs::create_directories(out);
  const fs::path config = out / "curl.config";
  {
    std::ofstream c(config);
    std::size_t i = 0;
    for (const auto& f : release.manifest.manifest.files) {
      c << "url = \"" << env().nginx->origin() << "/v1/games/" << test::kGameId << "/blobs/" << f.sha256.str()
        << "\"\n";
      c << "output = \"" << (out / fmt::format("f{}.bin", i++)).string() << "\"\n";
    }
  }
  const auto start = Clock::now();
  const int rc = test::run_program({env().curl, "--silent", "--no-progress-meter", "--fail", "--parallel",
                                    "--parallel-max", "4", "-K", config.string()});
  test::run_program({env().sync});
  const auto end = Clock::now();
  if (rc != 0) {
    fmt::print(stderr, "curl failed with {}\n", rc);
    return 0;
  }
  return std::chrono::duration<double>(end - start).count();
}

// args: file count, file size
void BM_FirstInstallBesideCurl(benchmark::State& state) {
  if (!env().skip.empty()) {
    state.SkipWithError(env().skip.c_str());
    return;
  }
  std::uint64_t bytes = 0;
  const ReleaseBundle release = make_release(static_cast<std::size_t>(state.range(0)),
                                             static_cast<std::size_t>(state.range(1)), &bytes);
  test::run_program({env().sync});  // the served files are written back before measuring
  phases() = {};
  double ours = 0, curl = 0;
  bool failed = false;
  int round = 0;
  for (auto _ : state) {
    const fs::path work = env().dir->path() / fmt::format("work{}", round);
    for (int turn = 0; turn < 2; ++turn) {
      const double s = (turn + round) % 2 == 0 ? download_with_curl(release, work / "curl")
                                               : install_with_engine(release, work / "install");
      failed = failed || s == 0;
      ((turn + round) % 2 == 0 ? curl : ours) += s;
    }
    fs::remove_all(work);
    ++round;
  }
  fs::remove_all(env().dir->path() / "www/v1");
  if (failed) {
    state.SkipWithError("a contender failed; see the messages above");
    return;
  }
  const double total = static_cast<double>(bytes) * round;
  state.counters["ours_MiBps"] = total / ours / (1 << 20);
  state.counters["curl_MiBps"] = total / curl / (1 << 20);
  state.counters["ratio"] = curl / ours;
  state.counters["open_s"] = phases().open / round;
  state.counters["download_s"] = phases().download / round;
  state.counters["commit_s"] = phases().commit / round;
}
BENCHMARK(BM_FirstInstallBesideCurl)
    ->ArgNames({"files", "size"})
    ->Args({16, 64 << 20})
    ->Args({10'000, 16 << 10})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

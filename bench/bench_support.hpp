// What the engine benchmarks share: deterministic content, the contenders run alternately
// in rotating order, nginx with curl as the anchor of the staging and install benchmarks,
// and the installed trees of the scan and verify benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-core/hash/hash.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/core/signing.hpp"
#include "testsupport/engine/nginx_server.hpp"

namespace ravn::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Deterministic, incompressible-looking bytes; each seed gives its own sequence.
inline std::string content(std::size_t size, std::uint64_t seed) {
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

// ---------------------------------------------------------------------------------------
// Contender and anchor, alternately

// The summed seconds of both contenders over the iterations. A run returns its seconds,
// 0 when it failed.
struct Alternation {
  double anchor = 0;
  double ours = 0;
  int rounds = 0;
  bool failed = false;
};

// Runs both once per iteration, the first of an iteration rotating: whoever runs after a
// large writer pays for its write-back, and caches warmed by one serve the other. Each run
// is given the round's number.
inline Alternation alternate(benchmark::State& state, const std::function<double(int round)>& anchor,
                             const std::function<double(int round)>& ours) {
  Alternation a;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool anchor_turn = (turn + a.rounds) % 2 == 0;
      const double s = anchor_turn ? anchor(a.rounds) : ours(a.rounds);
      a.failed = a.failed || s == 0;
      (anchor_turn ? a.anchor : a.ours) += s;
    }
    ++a.rounds;
  }
  return a;
}

// The release `manifest` describes as the engine receives it: signed with the test key and
// verified.
inline ReleaseBundle signed_release(const test::ManifestBuilder& manifest) {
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

// Seconds one lstat of every path takes, each by its full path; 0 when one fails.
inline double lstat_each(std::span<const std::string> paths) {
  const auto start = Clock::now();
  struct stat st {};
  for (const auto& p : paths) {
    if (::lstat(p.c_str(), &st) != 0) return 0;
    benchmark::DoNotOptimize(st.st_size);
  }
  return seconds_since(start);
}

// ---------------------------------------------------------------------------------------
// nginx and curl

// nginx serving `www()` on a loopback port, and the curl and sync programs. `skip` says why
// a benchmark cannot run (a missing program, nginx not starting); the rest is then unset.
struct WebBench {
  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<test::NginxServer> nginx;
  std::string curl, sync, skip;

  fs::path www() const { return dir->path() / "www"; }
  fs::path blobs(std::string_view game) const { return www() / "v1/games" / std::string(game) / "blobs"; }
};

// Started at the first call, stopped at the program's end.
inline WebBench& web_bench() {
  static WebBench e = [] {
    WebBench e;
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
    fs::create_directories(e.www());
    std::ofstream(e.www() / "probe.txt") << "ok";
    e.nginx = std::make_unique<test::NginxServer>(nginx, e.dir->path() / "nginx", e.www());
    if (!e.nginx->running()) e.skip = "nginx did not start; skipping";
    return e;
  }();
  return e;
}

// Serves `data` as a blob of `game`; its digest.
inline Sha256Hex serve_blob(std::string_view game, std::string_view data) {
  const std::string digest = sha256_hex(data);
  const fs::path blobs = web_bench().blobs(game);
  fs::create_directories(blobs);
  std::ofstream(blobs / digest, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
  return *Sha256Hex::parse(digest);
}

// Seconds curl takes to write the blobs of `files` into `out` (as f0.bin, f1.bin, ...),
// `concurrency` transfers at once, and one sync of the disk after it; 0 on failure.
inline double curl_then_sync(std::string_view game, std::span<const FileEntry> files,
                             std::uint64_t concurrency, const fs::path& out) {
  const WebBench& web = web_bench();
  fs::create_directories(out);
  const fs::path config = out / "curl.config";
  {
    std::ofstream c(config);
    for (std::size_t i = 0; i < files.size(); ++i) {
      c << "url = \"" << web.nginx->origin() << "/v1/games/" << game << "/blobs/" << files[i].sha256.str()
        << "\"\n";
      c << "output = \"" << (out / fmt::format("f{}.bin", i)).string() << "\"\n";
    }
  }
  const auto start = Clock::now();
  const int rc = test::run_program({web.curl, "--silent", "--no-progress-meter", "--fail", "--parallel",
                                    "--parallel-max", std::to_string(concurrency), "-K", config.string()});
  test::run_program({web.sync});
  const double s = seconds_since(start);
  if (rc != 0) {
    fmt::print(stderr, "curl failed with {}\n", rc);
    return 0;
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// Installed trees

// An installed title written to disk: the files, the state recording them, their absolute
// paths (for the anchors) and their total size.
struct InstalledTree {
  fs::path root;
  InstalledState state;
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
};

// Writes `count` files below `root`, file i at `rel(i)` ("game.exe" for i = 0) holding
// `data(i)`, and returns them with an installed state of build 1.0.0 recording them (the
// state file itself is not written).
inline InstalledTree write_installed_tree(const fs::path& root, std::size_t count,
                                          const std::function<std::string(std::size_t)>& rel,
                                          const std::function<std::string(std::size_t)>& data) {
  InstalledTree out;
  out.root = root;
  InstalledState& state = out.state;
  state.game_id = "bench-game";
  state.build_id = "01JAAAAAAAAAAAAAAAAAAAAAAA";
  state.version = *Version::parse("1.0.0");
  state.channel = "stable";
  state.executable = "game.exe";
  state.installed_at = DateTime::now();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = i == 0 ? std::string("game.exe") : rel(i);
    const std::string bytes = data(i);
    const fs::path p = root / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    state.files.push_back(FileEntry{path, bytes.size(), sha256_of(std::string_view(bytes))});
    out.paths.push_back(p.string());
    out.bytes += bytes.size();
  }
  return out;
}

}  // namespace ravn::bench

// Committing an update that replaces 10,000 small files under the journal, against two
// anchors measured in the same run: the same renames with no journal and no flushes, and
// those renames plus the removal of the replaced files (which the commit's clean-up must do
// as well). The first anchor shows the whole cost of the journal; the second, the cost of
// the bookkeeping alone (four journal writes each flushed with its folder, one flush per
// folder touched, the state-file swap with its digest checks, every path resolved from the
// root's descriptor).
//
// Every iteration runs the three, each on a fresh copy of the same install, in rotating
// order (whoever runs after a writer could pay for its write-back, so each starts after a
// `sync` that is not timed). Reported: each one's mean time and the ratios
//   commit_over_renames_and_removal   the figure to watch
//   commit_over_renames
//
// The installs are made in the system's temporary folder (TMPDIR); the file system holding
// it and its mount options are printed first, since removal costs differ widely between
// them (a mount with `discard` pays for every freed block). bench/journal_commit_bench.sh
// runs it there and on a fresh loop-mounted ext4 without `discard`.
//
//   journal_commit_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/fs/fs.hpp"
#include "ravn-engine/journal/journal.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/journal_builds.hpp"

namespace {

namespace fs = std::filesystem;
using ravn::InstallLayout;
using ravn::Journal;
using ravn::journal_test::Build;

constexpr int kFiles = 10000;
constexpr int kPerFolder = 100;

Build make_build(const char* id, const char* version, const char* tag) {
  Build b{id, version, {}};
  b.files.reserve(kFiles);
  char name[64];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "data/d%03d/f%05d.dat", i / kPerFolder, i);
    b.files.push_back({name, std::string(tag) + " content of file " + std::to_string(i)});
  }
  return b;
}

const Build& old_build() {
  static const Build b = make_build("01J0000000000000000000OLD1", "1.0.0", "old");
  return b;
}
const Build& new_build() {
  static const Build b = make_build("01J0000000000000000000NEW2", "1.1.0", "new");
  return b;
}

// The mount that holds `folder` (the longest mount point above it in /proc/self/mountinfo):
// "{type} {source} on {mount point} ({options})".
std::string mount_of(const fs::path& folder) {
  std::error_code ec;
  const std::string path = fs::canonical(folder, ec).string();
  std::ifstream info("/proc/self/mountinfo");
  std::string line, best, best_point;
  while (std::getline(info, line)) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    std::istringstream in(line);
    std::string id, parent, dev, root, point, options, field;
    in >> id >> parent >> dev >> root >> point >> options;
    while (in >> field && field != "-") {
    }
    std::string type, source, super;
    in >> type >> source >> super;
    const bool above = path == point || point == "/" || path.starts_with(point + "/");
    if (!above || point.size() < best_point.size()) continue;
    best_point = point;
    best = fmt::format("{} {} on {} ({}; {})", type, source, point, options, super);
  }
  return best.empty() ? "unknown file system" : best;
}

// A fresh install folder with the old build and the new one staged (not timed).
Journal prepare(const fs::path& root) {
  ravn::journal_test::install_build(root, old_build());
  return ravn::journal_test::stage_update(root, &old_build(), new_build());
}

// The same renames as the commit's file operations and state-file swap, and nothing else.
bool bare_renames(const InstallLayout& layout, const Journal& journal) {
  for (const ravn::Op& op : journal.ops) {
    const fs::path target = layout.root() / op.path;
    const fs::path backup = layout.state_dir() / *op.backup;
    if (!ravn::platform::create_dirs(backup.parent_path())) return false;
    if (!ravn::platform::rename_no_replace(target, backup)) return false;
    if (!ravn::platform::rename_no_replace(layout.state_dir() / *op.staged, target)) return false;
  }
  return ravn::platform::rename_replace(layout.manifest_next_path(), layout.manifest_path()) &&
         ravn::platform::rename_replace(layout.manifest_sig_next_path(), layout.manifest_sig_path()) &&
         ravn::platform::rename_replace(layout.installed_next_path(), layout.installed_path());
}

bool journal_commit(const InstallLayout& layout, const Journal& journal) {
  auto r = ravn::journal::commit(layout, journal);
  if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
  return r.has_value();
}

bool renames_and_removal(const InstallLayout& layout, const Journal& journal) {
  return bare_renames(layout, journal) &&
         ravn::platform::remove_tree(layout.state_dir() / "backup" / journal.txn).has_value();
}

struct Contender {
  const char* name;
  bool (*run)(const InstallLayout&, const Journal&);
  double seconds = 0;
};

void BM_CommitAgainstAnchors(benchmark::State& state) {
  ravn::test::TempDir base;
  const std::string mount = mount_of(base.path());
  std::printf("installs in %s: %s\n", base.path().c_str(), mount.c_str());
  state.SetLabel(mount);
  Contender contenders[] = {
      {"commit", journal_commit}, {"renames", bare_renames}, {"renames_and_removal", renames_and_removal}};
  constexpr std::size_t kCount = std::size(contenders);
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kCount; ++k) {
      Contender& c = contenders[(round + k) % kCount];
      state.PauseTiming();
      const fs::path root = base / (std::to_string(round) + c.name);
      Journal journal = prepare(root);
      // The staged files were downloaded long before a commit and are on the disk by then;
      // so is whatever the contender before left behind.
      ::sync();
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = c.run(InstallLayout(root), journal);
      c.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.PauseTiming();
      fs::remove_all(root);
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError(c.name);
        return;
      }
    }
    ++round;
  }
  const double n = static_cast<double>(round);
  for (const Contender& c : contenders) state.counters[std::string(c.name) + "_ms"] = c.seconds / n * 1000;
  state.counters["commit_over_renames_and_removal"] = contenders[0].seconds / contenders[2].seconds;
  state.counters["commit_over_renames"] = contenders[0].seconds / contenders[1].seconds;
  state.counters["commit_files/s"] = kFiles * n / contenders[0].seconds;
}

// A multiple of three, so that each contender runs first equally often.
BENCHMARK(BM_CommitAgainstAnchors)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

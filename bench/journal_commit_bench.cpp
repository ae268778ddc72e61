// Committing an update that replaces 10,000 small files under the journal, beside a
// baseline that makes the same renames with no journal and no flushes.
//
//   journal_commit_bench                      files/s of each
//
// The journal's extra work is four journal writes (each flushed with its folder), one flush
// per folder touched by the file operations, the state-file swap with its digest checks,
// the path-safety checks of every move and the clean-up (the backup folder with the
// 10,000 old files is removed). BM_RenamesAndRemoveBaseline adds that same removal to the
// bare renames, so the two baselines bracket the cost of the bookkeeping alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/fs/fs.hpp"
#include "ravn-engine/journal/journal.hpp"
#include "testsupport/engine/journal_builds.hpp"
#include "testsupport/base/temp_dir.hpp"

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

// A fresh install folder with the old build and the new one staged (not timed).
Journal prepare(const fs::path& root) {
  ravn::journal_test::install_build(root, old_build());
  return ravn::journal_test::stage_update(root, &old_build(), new_build());
}

template <class Body>
void run(benchmark::State& state, Body&& body) {
  ravn::test::TempDir base;
  int round = 0;
  fs::path root;
  for (auto _ : state) {
    state.PauseTiming();
    if (!root.empty()) fs::remove_all(root);
    root = base / std::to_string(round++);
    Journal journal = prepare(root);
    // The staged files were downloaded long before a commit and are on the disk by then;
    // written just now, their write-back would land in the first flush of the commit.
    ::sync();
    state.ResumeTiming();
    if (!body(InstallLayout(root), std::move(journal))) {
      state.SkipWithError("the commit failed");
      break;
    }
  }
  state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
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

void BM_JournalCommit(benchmark::State& state) {
  run(state, [](const InstallLayout& layout, Journal journal) {
    auto r = ravn::journal::commit(layout, std::move(journal));
    if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return r.has_value();
  });
}

void BM_RenamesBaseline(benchmark::State& state) {
  run(state, [](const InstallLayout& layout, Journal journal) { return bare_renames(layout, journal); });
}

void BM_RenamesAndRemoveBaseline(benchmark::State& state) {
  run(state, [](const InstallLayout& layout, Journal journal) {
    return bare_renames(layout, journal) &&
           ravn::platform::remove_tree(layout.state_dir() / "backup" / journal.txn).has_value();
  });
}

BENCHMARK(BM_JournalCommit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RenamesBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RenamesAndRemoveBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

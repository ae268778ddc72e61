// The crash sweep: an update holding every kind of operation is stopped at every
// checkpoint of its commit, and then also at every checkpoint of the recovery that follows.
// After the final recovery the folder must hold exactly the old build or exactly the new
// one, byte for byte, with no journal left and an installed.json that describes the disk.
#include <gtest/gtest.h>

#include "ravn-engine/journal/journal.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/journal_builds.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using journal_test::Build;
using journal_test::snapshot;

// The old build: a file the update replaces, one it keeps, and one alone in its folder that
// the update drops (the folder empties). Beside it the user's own folder "mods", which the
// new build needs the name of; the user accepted that it is moved aside.
const Build kOld{"01J0000000000000000000OLD1",
                 "1.0.0",
                 {{"bin/game.exe", "old game"},
                  {"data/keep.pak", "kept"},
                  {"gone/only.txt", "old only"},
                  {"readme.txt", "old readme"}}};
const Build kNew{"01J0000000000000000000NEW2",
                 "1.1.0",
                 {{"bin/game.exe", "new game"},
                  {"data/keep.pak", "kept"},
                  {"readme.txt", "new readme"},
                  {"levels/one/map.bin", "deep add"},
                  {"mods/manifest.txt", "shipped mods"}}};

struct Install {
  fs::path root;
  InstallLayout layout;
  Journal journal;
};

Install setup(const fs::path& root) {
  journal_test::install_build(root, kOld);
  journal_test::write_at(root, "mods/user.cfg", "the user's settings");
  Journal j = journal_test::stage_update(root, &kOld, kNew, {"mods"});
  return Install{root, InstallLayout(root), std::move(j)};
}

std::string_view crash_label(const EngineError& e) {
  const auto* crash = e.get<EngineError::InjectedCrash>();
  return crash ? crash->label : "";
}

class CrashSweep : public testing::Test {
 protected:
  void SetUp() override {
    Install probe = setup(dir_ / "probe");
    ASSERT_EQ(probe.journal.ops.size(), 6U);
    EXPECT_EQ(probe.journal.ops[0].kind, OpKind::Displace);
    EXPECT_EQ(probe.journal.ops[1].kind, OpKind::Remove);
    EXPECT_EQ(probe.journal.ops[4].mkdirs, (std::vector<std::string>{"levels", "levels/one"}));
    EXPECT_EQ(probe.journal.ops[5].mkdirs, (std::vector<std::string>{"mods"}));

    // The two states every run must end in.
    journal_test::install_build(dir_ / "old", kOld);
    journal_test::write_at(dir_ / "old", "mods/user.cfg", "the user's settings");
    old_ = snapshot(dir_ / "old");
    Install done = setup(dir_ / "new");
    ASSERT_TRUE(journal::commit(done.layout, done.journal));
    new_ = snapshot(dir_ / "new");
    ASSERT_NE(old_, new_);
  }

  // Checks the folder after the last recovery of a run.
  void expect_one_whole_build(const Install& run, const std::string& what) {
    SCOPED_TRACE(what);
    const auto now = snapshot(run.root);
    const bool is_old = now == old_;
    const bool is_new = now == new_;
    ASSERT_TRUE(is_old || is_new) << "a mix of builds";
    EXPECT_FALSE(fs::exists(run.layout.journal_path()));

    // installed.json describes what is on disk.
    auto state = read_installed_state(run.root);
    ASSERT_TRUE(state && *state);
    for (const FileEntry& f : (*state)->files) {
      const std::string bytes = test::read_file(run.root / f.path);
      EXPECT_EQ(bytes.size(), f.size) << f.path;
      EXPECT_EQ(sha256_of(bytes), f.sha256) << f.path;
    }

    const fs::path displaced_cfg = run.layout.displaced_dir(run.journal.txn) / "mods/user.cfg";
    if (is_old) {
      ++old_runs_;
      // Rolled back: the downloads wait in staging for the next attempt.
      for (const Op& op : run.journal.ops) {
        if (!op.staged) continue;
        const std::string staged = test::read_file(run.layout.state_dir() / *op.staged);
        EXPECT_EQ(sha256_of(staged), *op.new_sha256) << op.path;
      }
      EXPECT_FALSE(fs::exists(displaced_cfg));
    } else {
      ++new_runs_;
      EXPECT_FALSE(fs::exists(run.layout.staging_dir() / kNew.build_id));
      EXPECT_EQ(test::read_file(displaced_cfg), "the user's settings");
    }
  }

  test::TempDir dir_;
  std::map<std::string, std::string> old_;
  std::map<std::string, std::string> new_;
  int old_runs_ = 0;
  int new_runs_ = 0;
};

TEST_F(CrashSweep, EveryCommitCheckpointThenRecovery) {
  std::vector<std::string> labels;
  for (std::size_t n = 0;; ++n) {
    ASSERT_LT(n, 100U);
    Install run = setup(dir_ / ("c" + std::to_string(n)));
    auto r = journal::commit(run.layout, run.journal, CrashHook::after(n));
    if (r) {
      expect_one_whole_build(run, "no crash");
      break;
    }
    ASSERT_FALSE(crash_label(r.error()).empty()) << r.error();
    labels.emplace_back(crash_label(r.error()));
    auto outcome = journal::recover(run.layout);
    ASSERT_TRUE(outcome && *outcome) << "after " << labels.back();
    expect_one_whole_build(run, "crash at " + std::to_string(n) + " " + labels.back());
    EXPECT_EQ(**outcome == RecoveryOutcome::RolledForward, snapshot(run.root) == new_);
  }
  // 2 phases, 6 ops with 8 op checkpoints, applied, 3 state-file renames, committed, 2 clean-up.
  EXPECT_EQ(labels.size(), 17U);
  EXPECT_GT(old_runs_, 0);
  EXPECT_GT(new_runs_, 0);
}

TEST_F(CrashSweep, EveryCommitCheckpointThenEveryRecoveryCheckpoint) {
  int runs = 0;
  for (std::size_t n = 0;; ++n) {
    ASSERT_LT(n, 100U);
    bool commit_finished = false;
    for (std::size_t m = 0;; ++m) {
      ASSERT_LT(m, 100U);
      const std::string what = "commit crash " + std::to_string(n) + ", recovery crash " + std::to_string(m);
      Install run = setup(dir_ / ("c" + std::to_string(n) + "r" + std::to_string(m)));
      auto r = journal::commit(run.layout, run.journal, CrashHook::after(n));
      if (r) {
        commit_finished = true;
        break;
      }
      ASSERT_FALSE(crash_label(r.error()).empty()) << what << ": " << r.error();
      auto first = journal::recover(run.layout, CrashHook::after(m));
      bool recovery_finished = false;
      if (first) {
        recovery_finished = true;
      } else {
        ASSERT_FALSE(crash_label(first.error()).empty()) << what << ": " << first.error();
        auto second = journal::recover(run.layout);
        ASSERT_TRUE(second && *second) << what;
      }
      expect_one_whole_build(run, what);
      ++runs;
      if (recovery_finished) break;
    }
    if (commit_finished) break;
  }
  EXPECT_GT(runs, 17 * 2);
  EXPECT_GT(old_runs_, 0);
  EXPECT_GT(new_runs_, 0);
}

}  // namespace
}  // namespace ravn

// Recovery of interrupted transactions: roll back before "applied", forward from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ravn-engine/journal/journal.hpp"
#include "ravn-engine/lock/install_lock.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/journal_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using namespace journal_test;
using testing::HasSubstr;

// One managed file replaced: checkpoints prepared, applying, op.moved_old, op.placed_new.
const Build kOld{"01J000000000000000000000A1", "1.0.0", {{"bin/game.exe", "old exe"}}};
// Old and new builds share one path with different contents, so the journal holds one replace op;
// crash_commit_at pairs a checkpoint index with its label, here 0 "prepared", 1 "applying", 2
// "op.moved_old", 3 "op.placed_new".
const Build kNew{"01J000000000000000000000B2", "2.0.0", {{"bin/game.exe", "new exe"}}};

// Defaults to the kOld to kNew replace; `displace` lists paths of the old install that the update
// moves aside, as "mods" below.
struct Fixture : StagedUpdate {
  explicit Fixture(const Build& old = kOld, const Build& next = kNew,
                   const std::vector<std::string>& displace = {})
      : StagedUpdate(old, next, displace) {}
};

// recover finds no journal; RootDir::open on the missing root fails, so even the stale-temporary
// sweep is skipped and the folder is never created.
TEST(Recover, NoJournalIsNoneAndCreatesNothing) {
  test::TempDir dir;
  const InstallLayout layout(dir / "never");
  auto r = journal::recover(layout);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(dir / "never"));
}

// Phase Prepared goes to roll_back; the staged file is still in place and nothing sits in the
// backup place, so roll_back_op moves nothing and only the next files and the journal are removed.
TEST(Recover, PreparedMovesNothingAndDeletesTheNextFiles) {
  Fixture f;
  f.crash_commit_at(0, "prepared");
  EXPECT_EQ(f.recover(), RecoveryOutcome::RolledBack);
  f.expect_old_build();
  EXPECT_EQ(test::read_file(f.staged("bin/game.exe")), "new exe");
}

// The old file is in its backup place and the target is empty, so the restore needs no recovered
// place: the backup moves straight back.
TEST(Recover, ReplaceCrashedAfterTheOldFileMovedPutsItBack) {
  Fixture f;
  f.crash_commit_at(2, "op.moved_old");
  EXPECT_FALSE(fs::exists(f.root / "bin/game.exe"));
  EXPECT_EQ(f.recover(), RecoveryOutcome::RolledBack);
  f.expect_old_build();
  EXPECT_EQ(test::read_file(f.staged("bin/game.exe")), "new exe");
}

// The staging place is empty and the target's digest equals new_sha256, so is_placed_new is true
// and the file goes back to staging before the old one is restored.
TEST(Recover, ReplaceCrashedAfterPlacingTakesTheNewFileBackToStaging) {
  Fixture f;
  f.crash_commit_at(3, "op.placed_new");
  EXPECT_FALSE(fs::exists(f.staged("bin/game.exe")));
  EXPECT_EQ(f.recover(), RecoveryOutcome::RolledBack);
  f.expect_old_build();
  EXPECT_EQ(test::read_file(f.staged("bin/game.exe")), "new exe");  // a retry finds it staged
}

// The edited file fails the digest check and stays at the target; the restore then finds it in the
// way, and free_recovered_place tries counters 0 and 1 (taken) and picks 2.
TEST(Recover, AChangedFileInTheWayIsMovedAsideNeverDeleted) {
  Fixture f;
  f.crash_commit_at(3, "op.placed_new");
  test::write_file(f.root / "bin/game.exe", "edited after the crash");
  // Earlier interrupted rollbacks already took the first two places of the series.
  const fs::path d = f.layout.state_dir() / "displaced";
  test::write_file(d / (f.journal.txn + "-recovered") / "bin/game.exe", "first");
  test::write_file(d / (f.journal.txn + "-recovered-1") / "bin/game.exe", "second");
  EXPECT_EQ(f.recover(), RecoveryOutcome::RolledBack);
  f.expect_old_build();
  EXPECT_EQ(test::read_file(d / (f.journal.txn + "-recovered-2") / "bin/game.exe"), "edited after the crash");
  EXPECT_EQ(test::read_file(d / (f.journal.txn + "-recovered") / "bin/game.exe"), "first");
  EXPECT_FALSE(fs::exists(f.staged("bin/game.exe")));  // the staged copy was not ours to invent
}

// An added file has no backup, so only the first rollback step and the folder removal run; each
// case picks a different answer from is_placed_new.
TEST(Recover, AddTakesBackOnlyTheFileItPlaced) {
  const Build none{"01J000000000000000000000C1", "1.0.0", {}};
  const Build one{"01J000000000000000000000C2", "2.0.0", {{"x/y/file.bin", "new"}}};
  struct Case {
    const char* name;
    bool keep_digest;
    std::string at_target;  // "" = a folder there
    bool taken_back;
  };
  const Case cases[] = {
      {"placed file", true, "new", true},
      {"any regular file without a digest", false, "someone else's", true},
      {"other digest", true, "someone else's", false},
      {"folder", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(none, one);
    // Without a digest is_placed_new accepts any regular file, which is why "someone else's" is
    // taken back in the second case.
    if (!c.keep_digest) f.journal.ops[0].new_sha256.reset();
    // mkdirs lists the outer folder first; remove_new_folders walks it in reverse so x/y is
    // emptied and removed before x.
    ASSERT_EQ(f.journal.ops[0].mkdirs, (std::vector<std::string>{"x", "x/y"}));
    f.crash_commit_at(1, "applying");
    // Emptying the staging place makes the rollback look at the target, as it would after a real
    // placement.
    fs::remove(f.staged("x/y/file.bin"));
    if (c.at_target.empty())
      fs::create_directories(f.root / "x/y/file.bin");
    else
      test::write_file(f.root / "x/y/file.bin", c.at_target);
    // In the folder case is_file is false, so the folder stays and keeps x and x/y from being
    // removed.
    EXPECT_EQ(f.recover(), RecoveryOutcome::RolledBack);
    EXPECT_EQ(fs::exists(f.staged("x/y/file.bin")), c.taken_back);
    if (c.taken_back) {
      EXPECT_EQ(test::read_file(f.staged("x/y/file.bin")), c.at_target);
      EXPECT_FALSE(fs::exists(f.root / "x"));  // both new folders removed, inner first
    } else {
      EXPECT_TRUE(fs::exists(f.root / "x/y/file.bin"));
    }
  }
}

// remove_empty_dir fails on x/y because mine.txt is inside, so x/y stays, and so does x, which
// still holds it.
TEST(Recover, NewFoldersHoldingAUserFileStay) {
  const Build none{"01J000000000000000000000C1", "1.0.0", {}};
  const Build one{"01J000000000000000000000C2", "2.0.0", {{"x/y/file.bin", "new"}}};
  Fixture f(none, one);
  f.crash_commit_at(2, "op.placed_new");
  test::write_file(f.root / "x/y/mine.txt", "user");
  EXPECT_EQ(f.recover(), RecoveryOutcome::RolledBack);
  EXPECT_EQ(test::read_file(f.root / "x/y/mine.txt"), "user");
  EXPECT_FALSE(fs::exists(f.root / "x/y/file.bin"));
}

TEST(Recover, RemovedAndDisplacedItemsGoBack) {
  const Build old{"01J000000000000000000000D1", "1.0.0", {{"data/old.pak", "pak"}}};
  const Build next{"01J000000000000000000000D2", "2.0.0", {{"mods/readme.txt", "hi"}}};
  Fixture probe(old, next, {"mods"});
  ASSERT_EQ(probe.journal.ops.size(), 3U);  // displace mods, remove data/old.pak, add mods/readme.txt
  // Crash after the displace and the remove moved their items away.
  for (std::size_t n : {3U, 4U}) {
    SCOPED_TRACE(n);
    test::TempDir dir;
    const fs::path root = dir / "root";
    install_build(root, old);
    test::write_file(root / "mods/mine.cfg", "user config");
    const auto before = snapshot(root);
    Journal j = stage_update(root, &old, next, {"mods"});
    const InstallLayout layout(root);
    auto r = journal::commit(layout, j, CrashHook::after(n));
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(root / "data/old.pak"));
    auto outcome = journal::recover(layout);
    ASSERT_TRUE(outcome && *outcome) << (outcome ? "none" : outcome.error().display());
    EXPECT_EQ(**outcome, RecoveryOutcome::RolledBack);
    EXPECT_EQ(snapshot(root), before);
  }
}

// Phase Applied runs roll_forward and Committed runs cleanup; both report RolledForward and end
// with the new build installed, no journal and no staging folder for the build.
TEST(Recover, AppliedRollsForwardAndCommittedOnlyCleansUp) {
  for (std::size_t n : {4U, 8U}) {  // "applied", "committed"
    Fixture f;
    ASSERT_FALSE(journal::commit(f.layout, f.journal, CrashHook::after(n)));
    EXPECT_EQ(f.recover(), RecoveryOutcome::RolledForward);
    EXPECT_EQ(test::read_file(f.root / "bin/game.exe"), "new exe");
    EXPECT_EQ(test::read_file(f.layout.installed_path()),
              installed_state_bytes(journal_test::state_for(kNew)));
    EXPECT_FALSE(fs::exists(f.layout.journal_path()));
    EXPECT_FALSE(fs::exists(f.layout.staging_dir() / kNew.build_id));
  }
}

// The schema check comes before the root is opened and before anything moves, so the journal
// survives and a second attempt fails the same way.
TEST(Recover, UnsupportedSchemaChangesNothing) {
  Fixture f;
  f.crash_commit_at(3, "op.placed_new");
  Journal j = **journal::read(f.layout);
  j.schema = 2;
  ASSERT_TRUE(journal::write(f.layout, j));
  const auto before = snapshot(f.root);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = journal::recover(f.layout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError(EngineError::Integrity{"unsupported journal schema 2"}));
    EXPECT_EQ(snapshot(f.root), before);
  }
}

// read fails on the truncated file and recover returns that error at once, so the user's save and
// every other file stay as they were.
TEST(Recover, DamagedJournalIsAClearErrorAndNeverDeletesAnything) {
  Fixture f;
  f.crash_commit_at(3, "op.placed_new");
  std::string bytes = test::read_file(f.layout.journal_path());
  bytes.resize(bytes.size() / 2);
  test::write_file(f.layout.journal_path(), bytes);
  test::write_file(f.root / "saves/slot1.sav", "precious");
  const auto before = snapshot(f.root);
  auto r = journal::recover(f.layout);
  ASSERT_FALSE(r);
  const auto* io = r.error().get<EngineError::Io>();
  ASSERT_NE(io, nullptr) << r.error();
  EXPECT_EQ(io->path, f.layout.journal_path());
  EXPECT_EQ(io->source.kind, platform::IoErrorKind::InvalidData);
  EXPECT_THAT(r.error().display(), HasSubstr("journal.json"));
  EXPECT_EQ(snapshot(f.root), before);
}

// internal_path refuses the backup value inside roll_back_op before any move; the journal is
// removed only at the very end of roll_back, so it is still there.
TEST(Recover, AJournalNamingPlacesOutsideTheStateFolderIsRefused) {
  Fixture f;
  f.crash_commit_at(1, "applying");
  Journal j = **journal::read(f.layout);
  j.ops[0].backup = "backup/../../bin/x";
  ASSERT_TRUE(journal::write(f.layout, j));
  auto r = journal::recover(f.layout);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::UnsafeLocation>()) << r.error();
  EXPECT_TRUE(fs::exists(f.layout.journal_path()));
}

// The staging value is changed to name the displaced folder; clean-up must still leave the user's
// earlier displaced file in place.
TEST(Recover, CleanupLeavesAStagingValueOutsideTheStagingFolderAlone) {
  Fixture f;
  f.crash_commit_at(8, "committed");
  test::write_file(f.layout.displaced_dir("earlier") / "save.dat", "user's");
  Journal j = **journal::read(f.layout);
  j.staging = "displaced";
  ASSERT_TRUE(journal::write(f.layout, j));
  EXPECT_EQ(f.recover(), RecoveryOutcome::RolledForward);
  EXPECT_EQ(test::read_file(f.layout.displaced_dir("earlier") / "save.dat"), "user's");
}

// journal.json sits in a folder the user can write. A NUL ends a name for the system, so
// "..\0" would reach it as "..": recovery must refuse such a value and delete nothing.
TEST(Recover, AJournalValueHoldingANulIsRefusedAndDeletesNothing) {
  using namespace std::string_literals;
  // Each case tampers with one journal value on a path that uses it: the first two during clean-up
  // after "committed", the third during rollback after "op.placed_new".
  struct Case {
    const char* what;
    std::size_t crash_at;
    const char* label;
    std::function<void(Journal&)> tamper;
  };
  const Case cases[] = {
      {"staging", 8, "committed", [](Journal& j) { j.staging = "staging/..\0/..\0"s; }},
      {"txn", 8, "committed", [](Journal& j) { j.txn = "..\0/..\0"s; }},
      {"backup of a rolled-back op", 3, "op.placed_new",
       [](Journal& j) { j.ops[0].backup = "backup/..\0/..\0"s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.crash_commit_at(c.crash_at, c.label);
    test::write_file(f.root / "saves/slot1.sav", "the user's own");
    test::write_file(f.layout.displaced_dir("earlier") / "mods/user.cfg", "displaced before");
    Journal j = **journal::read(f.layout);
    c.tamper(j);
    ASSERT_TRUE(journal::write(f.layout, j));
    const std::string journal_bytes = test::read_file(f.layout.journal_path());
    // The old files in the committed transaction's own backup may go: clean-up removes
    // them before it reaches the staging value. Everything else stays.
    const auto kept = [&] {
      auto files = snapshot(f.root);
      std::erase_if(files, [](const auto& entry) { return entry.first.starts_with(".ravn/backup"); });
      return files;
    };
    const auto before = kept();
    ASSERT_TRUE(before.contains(".ravn/installed.json"));

    // Every case must fail with UnsafeLocation, leave the journal bytes untouched and keep all
    // files outside the backup folder.
    auto r = journal::recover(f.layout);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EngineError::UnsafeLocation>()) << r.error();
    EXPECT_EQ(kept(), before);
    EXPECT_EQ(test::read_file(f.layout.journal_path()), journal_bytes);
    EXPECT_EQ(test::read_file(f.layout.displaced_dir("earlier") / "mods/user.cfg"), "displaced before");
  }
}

// With no journal, metadata_if_exists reports none and RootDir::open fails on the missing folder,
// so no lock is taken and nothing is created.
TEST(RecoverInterrupted, TakesTheLockOnlyWhenThereIsAJournal) {
  test::TempDir dir;
  auto none = journal::recover_interrupted(dir / "never");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(dir / "never"));

  Fixture f;
  f.crash_commit_at(3, "op.placed_new");
  {
    // While another holder has the lock, acquire fails with Busy and recover_interrupted returns
    // before reading the journal, which stays for a later attempt.
    auto held = InstallLock::acquire(f.root);
    ASSERT_TRUE(held);
    auto busy = journal::recover_interrupted(f.root);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is<EngineError::Busy>());
    EXPECT_TRUE(fs::exists(f.layout.journal_path()));
  }
  // The lock taken by recover_interrupted is a local, so it is released when the call returns,
  // which the final acquire checks.
  auto done = journal::recover_interrupted(f.root);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, RecoveryOutcome::RolledBack);
  EXPECT_TRUE(InstallLock::acquire(f.root));  // released again
}

}  // namespace
}  // namespace ravn

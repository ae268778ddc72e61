// Commit, roll-forward and clean-up of install transactions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ravn-engine/journal/journal.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/journal_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using namespace journal_test;
using platform::FaultInjection;
using platform::IoErrorKind;
using testing::ElementsAre;
using testing::ElementsAreArray;

// One commit attempt of a series whose install folders share one temporary folder.
struct Attempt {
  fs::path root;
  InstallLayout layout;
  Journal journal;
};

// kOldBuild installed and kNewBuild staged, under `base`/`name`.
Attempt old_and_new(const fs::path& base, const std::string& name) {
  const fs::path root = base / name;
  install_build(root, kOldBuild);
  Journal j = stage_update(root, &kOldBuild, kNewBuild);
  return Attempt{root, InstallLayout(root), std::move(j)};
}

// Commits fresh attempts with hooks 0, 1, 2, ... until one runs to the end; returns the
// label each hook stopped at.
std::vector<std::string> commit_labels(const std::function<Attempt(int)>& make) {
  std::vector<std::string> labels;
  for (int n = 0; n < 100; ++n) {
    Attempt f = make(n);
    auto r = journal::commit(f.layout, f.journal, CrashHook::after(static_cast<std::size_t>(n)));
    if (r) return labels;
    labels.emplace_back(crash_label(r));
    if (labels.back() == "not a crash") {
      ADD_FAILURE() << r.error();
      return labels;
    }
  }
  ADD_FAILURE() << "the commit never finished";
  return labels;
}

void expect_new_build(const StagedUpdate& f) {
  EXPECT_EQ(test::read_file(f.root / "a.txt"), "new a");
  EXPECT_EQ(test::read_file(f.root / "n/new.txt"), "new n");
  EXPECT_FALSE(fs::exists(f.root / "b"));  // emptied by the remove, pruned
  EXPECT_EQ(test::read_file(f.layout.installed_path()), installed_state_bytes(state_for(kNewBuild)));
  EXPECT_EQ(test::read_file(f.layout.manifest_path()), manifest_bytes_for(kNewBuild));
  for (const auto& gone :
       {f.layout.journal_path(), f.layout.installed_next_path(), f.layout.manifest_next_path(),
        f.layout.manifest_sig_next_path(), f.layout.staging_dir() / kNewBuild.build_id,
        f.layout.state_dir() / "backup" / f.journal.txn}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

TEST(Commit, AppliesAnUpdateAndCleansUp) {
  StagedUpdate f;
  ASSERT_THAT(f.journal.ops, testing::SizeIs(3));  // remove b/old.txt, replace a.txt, add n/new.txt
  auto r = journal::commit(f.layout, f.journal);
  ASSERT_TRUE(r) << r.error();
  expect_new_build(f);
  EXPECT_EQ(test::read_file(f.root / "c.txt"), "c");
}

TEST(Commit, EmptyPlanSwapsOnlyTheStateFiles) {
  test::TempDir dir;
  const Build only_state{"01J000000000000000000000E1", "0.1.0", {}};
  auto labels = commit_labels([&](int n) {
    const fs::path root = dir / std::to_string(n);
    Journal j = stage_update(root, nullptr, only_state);
    EXPECT_TRUE(j.ops.empty());
    return Attempt{root, InstallLayout(root), j};
  });
  // The journal is written once, already applied: with no file operation there is nothing
  // for the other phases to tell apart, so a crash anywhere is finished by a roll-forward.
  EXPECT_THAT(labels, ElementsAre("applied", "forward.renamed", "forward.renamed", "forward.renamed",
                                  "cleanup.backup", "cleanup.staging"));
  for (std::size_t n = 0; n <= labels.size(); ++n) {
    SCOPED_TRACE(n);
    const InstallLayout layout(dir / std::to_string(n));
    if (n < labels.size()) {
      auto recovered = journal::recover(layout);
      ASSERT_TRUE(recovered) << recovered.error();
      EXPECT_EQ(*recovered, RecoveryOutcome::RolledForward);
    }
    EXPECT_EQ(test::read_file(layout.installed_path()), installed_state_bytes(state_for(only_state)));
    EXPECT_FALSE(fs::exists(layout.journal_path()));
    EXPECT_FALSE(fs::exists(layout.installed_next_path()));
  }
}

TEST(Commit, MeetsEveryCheckpointInOrder) {
  test::TempDir dir;
  auto labels = commit_labels([&](int n) {
    Attempt f = old_and_new(dir.path(), std::to_string(n));
    // replace, add, remove: the order of the example every reader of the journal knows
    std::vector<Op> ops = f.journal.ops;
    f.journal.ops = {ops[1], ops[2], ops[0]};
    return f;
  });
  EXPECT_THAT(labels,
              ElementsAreArray({"prepared", "applying", "op.moved_old", "op.placed_new", "op.placed_new",
                                "op.moved_old", "applied", "forward.renamed", "forward.renamed",
                                "forward.renamed", "committed", "cleanup.backup", "cleanup.staging"}));
}

TEST(Commit, CrashAtPreparedChangesNothingButTheJournal) {
  StagedUpdate f;
  auto before = snapshot(f.root);
  auto r = journal::commit(f.layout, f.journal, CrashHook::after(0));
  EXPECT_EQ(crash_label(r), "prepared");
  auto after = snapshot(f.root);
  ASSERT_EQ(after.erase(".ravn/journal.json"), 1U);
  EXPECT_EQ(after, before);
  auto j = journal::read(f.layout);
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->phase, JournalPhase::Prepared);
  EXPECT_EQ(test::read_file(f.layout.journal_path()), journal::to_bytes(**j));
}

TEST(Commit, CrashAtAppliedHasEveryFileInPlaceAndTheOldStateFiles) {
  StagedUpdate f;
  // prepared, applying, then 4 op checkpoints (remove 1, replace 2, add 1)
  auto r = journal::commit(f.layout, f.journal, CrashHook::after(2 + 4));
  EXPECT_EQ(crash_label(r), "applied");
  EXPECT_EQ(test::read_file(f.root / "a.txt"), "new a");
  EXPECT_EQ(test::read_file(f.root / "n/new.txt"), "new n");
  EXPECT_FALSE(fs::exists(f.root / "b/old.txt"));
  EXPECT_EQ(test::read_file(f.layout.installed_path()), installed_state_bytes(state_for(kOldBuild)));
  auto j = journal::read(f.layout);
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->phase, JournalPhase::Applied);
  EXPECT_EQ(test::read_file(f.layout.journal_path()), journal::to_bytes(**j));
}

TEST(Commit, ReplaceWhoseOldFileIsGonePlacesTheNewOne) {
  StagedUpdate f;
  fs::remove(f.root / "a.txt");
  ASSERT_TRUE(journal::commit(f.layout, f.journal));
  expect_new_build(f);
}

TEST(Commit, AddOntoAnExistingItemFailsAndRollsBack) {
  StagedUpdate f;
  test::write_file(f.root / "n/new.txt", "the user's own file");
  auto before = snapshot(f.root);
  auto r = journal::commit(f.layout, f.journal);
  ASSERT_FALSE(r);
  const auto* io = r.error().get<EngineError::Io>();
  ASSERT_NE(io, nullptr) << r.error();
  EXPECT_EQ(io->path, f.root / "n/new.txt");
  // Rolled back: the old build and the user's file as they were, no journal, no next files.
  auto after = snapshot(f.root);
  before.erase(".ravn/installed.next.json");
  before.erase(".ravn/manifest.next.json");
  before.erase(".ravn/manifest.next.json.sig");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(f.layout.journal_path()));
  EXPECT_EQ(test::read_file(f.layout.staging_dir() / kNewBuild.build_id / "files/a.txt"), "new a");
}

TEST(Commit, SharingViolationsDuringRenamesAreRetried) {
  StagedUpdate f;
  platform::ScopedFaults faults;
  std::vector<std::chrono::milliseconds> waits;
  fsx::ScopedRetrySleep no_wait([&](std::chrono::milliseconds ms) { waits.push_back(ms); });
  // A scanner holds the new file twice, the state file once.
  FaultInjection::fail(platform::FaultOp::Rename, IoErrorKind::SharingViolation, 2, "a.txt");
  FaultInjection::fail(platform::FaultOp::Rename, IoErrorKind::LockViolation, 1, "installed.json");
  auto r = journal::commit(f.layout, f.journal);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(FaultInjection::injected(platform::FaultOp::Rename), 3);
  EXPECT_EQ(waits.size(), 3U);
  expect_new_build(f);
}

// A phase over many files in few folders opens each folder once, not once per file: with
// every later opening of the target's folder failing, the commit still goes through.
TEST(Commit, EachFolderIsOpenedOncePerPhase) {
  constexpr int kFiles = 300;
  test::TempDir dir;
  const fs::path root = dir / "root";
  Journal j =
      stage_numbered_update(root, kFiles, [](int i) { return "data/f" + std::to_string(i) + ".dat"; });
  platform::ScopedFaults faults;
  // The apply phase and the flush after it open data at most a few times each.
  FaultInjection::fail(platform::FaultOp::OpenDir, IoErrorKind::AccessDenied, 1'000'000,
                       (root / "data").string(), 4);
  ASSERT_TRUE(journal::commit(InstallLayout(root), j));
  EXPECT_EQ(FaultInjection::injected(platform::FaultOp::OpenDir), 0);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(test::read_file(root / ("data/f" + std::to_string(i) + ".dat")), "new " + std::to_string(i));
}

TEST(RollForward, FinishesAfterACrashBetweenTheStateFileRenames) {
  StagedUpdate f;
  // 7 checkpoints up to "applied", then the first state-file rename (manifest.json).
  auto r = journal::commit(f.layout, f.journal, CrashHook::after(7));
  ASSERT_EQ(crash_label(r), "forward.renamed");
  EXPECT_EQ(test::read_file(f.layout.manifest_path()), manifest_bytes_for(kNewBuild));
  EXPECT_EQ(test::read_file(f.layout.installed_path()), installed_state_bytes(state_for(kOldBuild)));
  auto outcome = journal::recover(f.layout);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, RecoveryOutcome::RolledForward);
  expect_new_build(f);
}

TEST(RollForward, RenamesNothingWhenInstalledJsonIsAlreadyNew) {
  StagedUpdate f;
  ASSERT_EQ(crash_label(journal::commit(f.layout, f.journal, CrashHook::after(6))), "applied");
  fs::copy_file(f.layout.installed_next_path(), f.layout.installed_path(),
                fs::copy_options::overwrite_existing);
  Journal j = **journal::read(f.layout);
  ASSERT_TRUE(journal::roll_forward(f.layout, j));
  // manifest.next.json was not moved: clean-up deleted it and the old manifest stayed.
  EXPECT_EQ(test::read_file(f.layout.manifest_path()), manifest_bytes_for(kOldBuild));
  EXPECT_FALSE(fs::exists(f.layout.manifest_next_path()));
  EXPECT_FALSE(fs::exists(f.layout.journal_path()));
}

TEST(RollForward, MissingNextStateIsAnIntegrityErrorAndKeepsTheJournal) {
  StagedUpdate f;
  ASSERT_EQ(crash_label(journal::commit(f.layout, f.journal, CrashHook::after(6))), "applied");
  fs::remove(f.layout.installed_next_path());
  auto outcome = journal::recover(f.layout);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            EngineError(EngineError::Integrity{"installed.next.json missing during roll-forward"}));
  EXPECT_EQ((*journal::read(f.layout))->phase, JournalPhase::Applied);
}

TEST(Cleanup, KeepsDisplacedItemsAndPrunesEmptiedFoldersBelowTheRoot) {
  test::TempDir dir;
  const Build one{"01J000000000000000000000C1", "1.0.0", {{"deep/er/only.txt", "x"}}};
  const Build none{"01J000000000000000000000C2", "2.0.0", {}};
  const fs::path root = dir / "root";
  install_build(root, one);
  write_at(root, "mine/notes.txt", "keep me");
  Journal j = stage_update(root, &one, none, {"mine"});
  ASSERT_TRUE(journal::commit(InstallLayout(root), j));
  EXPECT_TRUE(fs::exists(root));
  EXPECT_FALSE(fs::exists(root / "deep"));
  EXPECT_FALSE(fs::exists(root / "mine"));
  const InstallLayout layout(root);
  EXPECT_EQ(test::read_file(layout.displaced_dir(j.txn) / "mine/notes.txt"), "keep me");
  EXPECT_FALSE(fs::exists(layout.state_dir() / "backup" / j.txn));
}

TEST(Commit, RecoveryThatAlsoFailsKeepsTheJournalAndReturnsTheFirstError) {
  StagedUpdate f;
  {
    platform::ScopedFaults faults;
    // The journal cannot be deleted: at the end of the commit, and again in its recovery.
    FaultInjection::fail(platform::FaultOp::Remove, IoErrorKind::Other, 2, "journal.json");
    auto r = journal::commit(f.layout, f.journal);
    ASSERT_FALSE(r);
    const auto* io = r.error().get<EngineError::Io>();
    ASSERT_NE(io, nullptr) << r.error();
    EXPECT_EQ(io->path, f.layout.journal_path());
    EXPECT_EQ(FaultInjection::injected(platform::FaultOp::Remove), 2);
  }
  EXPECT_EQ((*journal::read(f.layout))->phase, JournalPhase::Committed);
  auto outcome = journal::recover(f.layout);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, RecoveryOutcome::RolledForward);
  expect_new_build(f);
}

TEST(CrashHookTest, FiresOnceAtTheCountedCheckpoint) {
  CrashHook none;
  EXPECT_FALSE(none.fire());
  CrashHook hook = CrashHook::after(2);
  CrashHook shared = hook;
  EXPECT_FALSE(hook.fire());
  EXPECT_FALSE(shared.fire());
  EXPECT_TRUE(hook.fire());
  EXPECT_FALSE(shared.fire());
  EXPECT_FALSE(hook.fire());
}

TEST(CommitDeathTest, PlanWithoutItsRequiredPlaceStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StagedUpdate f;
  Journal no_staged = f.journal;
  for (Op& op : no_staged.ops)
    if (op.kind == OpKind::Add) op.staged.reset();
  EXPECT_DEATH((void)journal::commit(f.layout, no_staged), "staged set");
  Journal no_backup = f.journal;
  for (Op& op : no_backup.ops)
    if (op.kind == OpKind::Remove) op.backup.reset();
  EXPECT_DEATH((void)journal::commit(f.layout, no_backup), "backup set");
}

}  // namespace
}  // namespace ravn

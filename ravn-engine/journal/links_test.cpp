// Links and other programs inside the install folder: a commit, its recovery and its
// clean-up never act through a link, whenever it appears.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "ravn-engine/journal/journal.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/journal_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using namespace journal_test;
using platform::FaultInjection;
using platform::FaultOp;
using platform::IoErrorKind;
using testing::HasSubstr;

std::string unsafe_text(const EngineError& e) {
  const auto* u = e.get<EngineError::UnsafeLocation>();
  return u ? u->text : "not unsafe: " + e.debug();
}

bool empty_tree(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) return false;
  }
  return true;
}

TEST(CommitLinks, ALinkOrAFileInPlaceOfAFolderTheUpdateWritesIntoIsRefusedAndRolledBack) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "file");
    StagedUpdate u;
    if (link) {
      fs::create_directory_symlink(u.outside, u.root / "n");
    } else {
      test::write_file(u.root / "n", "the user's file");
    }
    u.old_snapshot["n"] = link ? "<link>" : "the user's file";
    auto r = journal::commit(u.layout, u.journal);
    ASSERT_FALSE(r);
    if (link) {
      EXPECT_EQ(unsafe_text(r.error()), (u.root / "n").string() + " is a symbolic link or junction");
    } else {
      EXPECT_EQ(r.error(), EngineError(EngineError::Conflicts{{(u.root / "n").string()}}));
    }
    u.expect_old_build();
    EXPECT_TRUE(fs::is_empty(u.outside));
    EXPECT_EQ(test::read_file(u.layout.staging_dir() / kNewBuild.build_id / "files/n/new.txt"), "new n");
  }
}

TEST(CommitLinks, AManagedFileReplacedByALinkIsRefusedNeverFollowed) {
  StagedUpdate u;
  test::write_file(u.outside / "target", "precious");
  fs::remove(u.root / "a.txt");
  fs::create_symlink(u.outside / "target", u.root / "a.txt");
  auto r = journal::commit(u.layout, u.journal);
  ASSERT_FALSE(r);
  EXPECT_EQ(unsafe_text(r.error()), (u.root / "a.txt").string() + " is a symbolic link or junction");
  EXPECT_EQ(test::read_file(u.outside / "target"), "precious");
  EXPECT_TRUE(fs::is_symlink(u.root / "a.txt"));
  EXPECT_FALSE(fs::exists(u.layout.journal_path()));
}

// Another program swaps the folder the commit is filling for a link to a folder outside
// (one atomic exchange of the two names) between two operations of the same phase.
TEST(CommitLinks, AFolderSwappedForALinkMidCommitSendsNothingOutside) {
  constexpr int kFiles = 2000;
  test::TempDir dir;
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  Journal j = stage_numbered_update(root, kFiles, [](int i) {
    return "data/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
  });
  ASSERT_EQ(j.ops.size(), static_cast<std::size_t>(kFiles));
  // The same folder tree outside, so that every rename through the link would succeed.
  for (int d = 0; d < kFiles / 100; ++d) fs::create_directories(outside / ("d" + std::to_string(d)));
  fs::create_directory_symlink(outside, root / "swap");

  std::latch at_checkpoint(1);
  std::latch swapped(1);
  std::thread other_program([&] {
    at_checkpoint.wait();
    EXPECT_EQ(
        ::renameat2(AT_FDCWD, (root / "data").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE),
        0);
    swapped.count_down();
  });
  // prepared, applying, then two checkpoints per replace: halfway through the ops, where the
  // folder data/d10 has already been used.
  const auto hook = CrashHook::call_at(2 + kFiles, [&] {
    at_checkpoint.count_down();
    swapped.wait();
  });
  auto r = journal::commit(InstallLayout(root), j, hook);
  other_program.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(unsafe_text(r.error()), (root / "data").string() + " is a symbolic link or junction");
  EXPECT_TRUE(empty_tree(outside));
  EXPECT_TRUE(fs::is_symlink(root / "data"));

  // A later recovery stops at the link too, and still sends nothing outside.
  EXPECT_FALSE(journal::recover(InstallLayout(root)));
  EXPECT_TRUE(empty_tree(outside));
}

// The same swap just before the last operation, in a folder the phase already holds open:
// nothing resolves that path again before the phase ends (past a few folders the phase
// ends with one sync of the disk rather than opening each folder to flush it), so the end
// of the phase must find the link before the journal says every file is in place.
TEST(CommitLinks, AFolderSwappedForALinkAfterThePhaseResolvedItIsFoundBeforeTheNextPhase) {
  constexpr int kFolders = 20;
  test::TempDir dir;
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  Journal j =
      stage_numbered_update(root, kFolders, [](int i) { return "data/d" + std::to_string(i) + "/f.dat"; });
  for (int i = 0; i < kFolders; ++i) fs::create_directories(outside / ("d" + std::to_string(i)));
  fs::create_directory_symlink(outside, root / "swap");
  // prepared, applying, two checkpoints per replace: between the two moves of the last op.
  const auto hook = CrashHook::call_at(2 + 2 * (kFolders - 1), [&] {
    ASSERT_EQ(
        ::renameat2(AT_FDCWD, (root / "data").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE),
        0);
  });
  auto r = journal::commit(InstallLayout(root), j, hook);
  ASSERT_FALSE(r);
  EXPECT_EQ(unsafe_text(r.error()), (root / "data").string() + " is a symbolic link or junction");
  EXPECT_TRUE(empty_tree(outside));
  auto journal = journal::read(InstallLayout(root));
  ASSERT_TRUE(journal && *journal);
  EXPECT_EQ((*journal)->phase, JournalPhase::Applying);
}

// Another program moves a folder the commit holds open out of the install (leaving nothing,
// a link to it or a new folder in its place) between two operations of a phase: the next
// use of that folder is refused, and nothing more reaches the moved folder.
TEST(CommitMoves, AFolderMovedOutMidPhaseIsRefusedAtItsNextUse) {
  Build old_build{"01J0000000000000000000MOV1", "1.0.0", {}};
  Build new_build{"01J0000000000000000000MOV2", "2.0.0", {}};
  for (const std::string sub : {"a", "b"}) {
    for (int i = 0; i < 4; ++i) {
      const std::string path = "data/" + sub + "/f" + std::to_string(i);
      old_build.files.push_back({path, "old " + path});
      new_build.files.push_back({path, "new " + path});
    }
  }
  for (int i = 0; i < 4; ++i) new_build.files.push_back({"data/new/g" + std::to_string(i), "new g"});
  // Checkpoints: prepared 0, applying 1; each replace k (data/a/f0..3, data/b/f0..3) moves
  // the old file at 2 + 2k and places the new one at 3 + 2k; each add j (data/new/g0..3)
  // places its file at 18 + j.
  enum class InPlace { Nothing, Link, NewFolder };
  struct Case {
    std::string name;
    std::size_t at;
    std::string folder;  // below the root; {txn} is the transaction's id
    InPlace in_place;
    std::string refusal;  // the UnsafeLocation text, below the root
  };
  const std::string moved = " was moved or replaced while in use";
  const std::string link = " is a symbolic link or junction";
  const std::string staged_a = ".ravn/staging/" + new_build.build_id + "/files/data/a";
  const std::vector<Case> cases = {
      {"a sub-folder at its first change", 3, "data/a", InPlace::Nothing, "data/a" + moved},
      {"data mid-phase", 13, "data", InPlace::Link, "data" + link},
      {"a folder the phase created", 18, "data/new", InPlace::NewFolder, "data/new" + moved},
      {"the backup folder", 2, ".ravn/backup/{txn}/data/a", InPlace::Nothing,
       ".ravn/backup/{txn}/data/a" + moved},
      {"the staging folder", 3, staged_a, InPlace::Link, staged_a + link},
      // Nothing uses it after the last operation: the end of the phase finds it.
      {"the state folder after the last operation", 21, ".ravn", InPlace::NewFolder, ".ravn" + moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path root = dir / "root";
    const fs::path away = dir / "outside/moved";
    install_build(root, old_build);
    Journal j = stage_update(root, &old_build, new_build);
    ASSERT_EQ(j.ops.size(), 12u);
    auto fill = [&](std::string text) {
      if (auto at = text.find("{txn}"); at != std::string::npos) text.replace(at, 5, j.txn);
      return text;
    };
    const fs::path folder = root / fill(c.folder);
    std::map<std::string, std::string> moved_away;
    const auto hook = CrashHook::call_at(c.at, [&] {
      fs::create_directories(away.parent_path());
      fs::rename(folder, away);
      if (c.in_place == InPlace::Link) fs::create_directory_symlink(away, folder);
      if (c.in_place == InPlace::NewFolder) fs::create_directory(folder);
      moved_away = snapshot(away);
    });
    auto r = journal::commit(InstallLayout(root), j, hook);
    ASSERT_FALSE(r);
    EXPECT_EQ(unsafe_text(r.error()), (root / fill(c.refusal)).string());
    ASSERT_FALSE(moved_away.empty());
    EXPECT_EQ(snapshot(away), moved_away);
  }
}

// The state folder moved out while the journal's next phase is being written: the new
// journal is not put in place there.
TEST(CommitMoves, TheStateFolderMovedWhileTheJournalIsWrittenReceivesNoJournal) {
  // Moves the state folder out when the temporary file of the journal's second write (the
  // "applying" phase) has just been created in it.
  struct MoveAtSecondJournalWrite : platform::FsRecorder {
    fs::path state;
    fs::path away;
    int writes = 0;
    std::map<std::string, std::string> moved_away;
    void record(const platform::FsEvent& event) override {
      if (event.kind != platform::FsEventKind::Open ||
          !event.path.filename().string().starts_with(".journal.json."))
        return;
      if (++writes != 2) return;
      fs::create_directories(away.parent_path());
      fs::rename(state, away);
      moved_away = snapshot(away);
      moved_away.erase(event.path.filename().string());  // the write's own, not yet complete
    }
  };
  StagedUpdate u;
  MoveAtSecondJournalWrite mover;
  mover.state = u.layout.state_dir();
  mover.away = u.outside / "state";
  FaultInjection::record_to(&mover);
  auto r = journal::commit(u.layout, u.journal);
  FaultInjection::record_to(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(unsafe_text(r.error()), u.layout.state_dir().string() + " was moved or replaced while in use");
  ASSERT_EQ(mover.writes, 2);
  EXPECT_TRUE(mover.moved_away.contains("journal.json"));
  EXPECT_EQ(snapshot(mover.away), mover.moved_away);
}

TEST(CommitDurability, AFailedFlushOfAnOperationsFolderLeavesTheJournalAtApplying) {
  StagedUpdate u;
  {
    platform::ScopedFaults faults;
    // The folder the remove took b/old.txt out of cannot be flushed: not in the commit, nor
    // in the recovery after it, which puts the file back there.
    FaultInjection::fail(FaultOp::Flush, IoErrorKind::Other, 100, (u.root / "b").string());
    auto r = journal::commit(u.layout, u.journal);
    ASSERT_FALSE(r);
    const auto* io = r.error().get<EngineError::Io>();
    ASSERT_NE(io, nullptr) << r.error();
    EXPECT_EQ(io->path, u.root / "b");
    EXPECT_GE(FaultInjection::injected(FaultOp::Flush), 2);
  }
  auto j = journal::read(u.layout);
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->phase, JournalPhase::Applying);
  auto outcome = journal::recover(u.layout);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, RecoveryOutcome::RolledBack);
  u.expect_old_build();
}

TEST(RecoverLinks, AnOperationThatChangedNothingIsNotStoppedByALinkAtItsTarget) {
  StagedUpdate u;
  // Crash once the remove has moved b/old.txt away; the replace and the add changed nothing.
  ASSERT_FALSE(journal::commit(u.layout, u.journal, CrashHook::after(2)));
  ASSERT_FALSE(fs::exists(u.root / "b/old.txt"));
  // The user puts a link where the add would have created its folder.
  fs::create_directory_symlink(u.outside, u.root / "n");
  auto outcome = journal::recover(u.layout);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "none" : outcome.error().display());
  EXPECT_EQ(**outcome, RecoveryOutcome::RolledBack);
  EXPECT_TRUE(fs::is_symlink(u.root / "n"));
  fs::remove(u.root / "n");
  u.expect_old_build();
  EXPECT_TRUE(fs::is_empty(u.outside));
}

TEST(RecoverLinks, AnOperationThatMovedSomethingStillRefusesALinkOnItsPath) {
  StagedUpdate u;
  ASSERT_FALSE(journal::commit(u.layout, u.journal, CrashHook::after(2)));
  // The remove's folder b is now a link: putting b/old.txt back would write outside.
  fs::remove_all(u.root / "b");
  fs::create_directory_symlink(u.outside, u.root / "b");
  auto outcome = journal::recover(u.layout);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(unsafe_text(outcome.error()), (u.root / "b").string() + " is a symbolic link or junction");
  EXPECT_TRUE(fs::is_empty(u.outside));
  EXPECT_TRUE(fs::exists(u.layout.journal_path()));
}

// Recovery reads the journal of this install only: one reached through a link, that is no
// file, or that is larger than any journal a commit writes, is refused unread.
TEST(RecoverLinks, AJournalReachedThroughALinkOrThatIsNoFileIsNotRead) {
  struct Case {
    std::string name;
    std::function<void(const StagedUpdate&)> plant;
    std::string refusal;  // the UnsafeLocation text, below the root; empty: Io at the journal
    std::string message = "not a regular file";  // the Io's
  };
  // What waits behind each link is no journal of this install.
  const std::vector<Case> cases = {
      {"the state folder a link",
       [](const StagedUpdate& u) {
         fs::rename(u.layout.state_dir(), u.outside / "state");
         test::write_file(u.outside / "state/journal.json", "not a journal");
         fs::create_directory_symlink(u.outside / "state", u.layout.state_dir());
       },
       ".ravn is a symbolic link or junction"},
      {"the journal a link",
       [](const StagedUpdate& u) {
         test::write_file(u.outside / "journal.json", "not a journal");
         fs::create_symlink(u.outside / "journal.json", u.layout.journal_path());
       },
       ".ravn/journal.json is a symbolic link or junction"},
      {"the journal a pipe",
       [](const StagedUpdate& u) { ASSERT_EQ(::mkfifo(u.layout.journal_path().c_str(), 0600), 0); }, ""},
      // Sparse: it claims the size without taking the disk space.
      {"the journal larger than the limit",
       [](const StagedUpdate& u) {
         test::write_file(u.layout.journal_path(), "");
         ASSERT_EQ(::truncate(u.layout.journal_path().c_str(), static_cast<off_t>(kMaxJournalBytes + 1)), 0);
       },
       "", "1073741825 bytes, more than the 1073741824 bytes allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedUpdate u;
    c.plant(u);
    const auto outside = snapshot(u.outside);
    auto r = journal::recover(u.layout);
    ASSERT_FALSE(r);
    if (c.refusal.empty()) {
      const auto* io = r.error().get<EngineError::Io>();
      ASSERT_NE(io, nullptr) << r.error();
      EXPECT_EQ(io->path, u.layout.journal_path());
      EXPECT_EQ(io->source.message, c.message);
    } else {
      EXPECT_EQ(unsafe_text(r.error()), (u.root / c.refusal).string());
    }
    EXPECT_EQ(snapshot(u.outside), outside);
  }
}

TEST(CleanupLinks, LinksAtTheBackupOrStagingFolderAreNeverFollowed) {
  for (const std::string which : {"backup", "staging"}) {
    SCOPED_TRACE(which);
    StagedUpdate u;
    ASSERT_FALSE(journal::commit(u.layout, u.journal, CrashHook::after(10)));  // at "committed"
    // Outside: empty folders, and what looks like this build's staging and this
    // transaction's backup.
    fs::create_directories(u.outside / "empty/er");
    test::write_file(u.outside / kNewBuild.build_id / "files/x", "outside");
    test::write_file(u.outside / u.journal.txn / "a.txt", "outside");
    const auto before = snapshot(u.outside);
    fs::remove_all(u.layout.state_dir() / which);
    fs::create_directory_symlink(u.outside, u.layout.state_dir() / which);

    auto outcome = journal::recover(u.layout);
    ASSERT_TRUE(outcome && *outcome) << (outcome ? "none" : outcome.error().display());
    EXPECT_EQ(**outcome, RecoveryOutcome::RolledForward);
    EXPECT_EQ(snapshot(u.outside), before);
    EXPECT_TRUE(fs::exists(u.outside / "empty/er"));
    EXPECT_TRUE(fs::is_symlink(u.layout.state_dir() / which));
    EXPECT_FALSE(fs::exists(u.layout.journal_path()));
    EXPECT_EQ(test::read_file(u.root / "a.txt"), "new a");
  }
}

TEST(CleanupLinks, AStagingValueNamingTheStagingFolderItselfRemovesNoOtherDownload) {
  StagedUpdate u;
  ASSERT_FALSE(journal::commit(u.layout, u.journal, CrashHook::after(10)));  // at "committed"
  test::write_file(u.layout.staging_dir() / "OTHERBUILD/parts/big.pak", "paused download");
  Journal j = **journal::read(u.layout);
  j.staging = "staging";
  ASSERT_TRUE(journal::write(u.layout, j));
  auto outcome = journal::recover(u.layout);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(test::read_file(u.layout.staging_dir() / "OTHERBUILD/parts/big.pak"), "paused download");
}

TEST(StateFileLinks, ALinkPlantedAtTheJournalsTemporaryNameIsNotWrittenThrough) {
  StagedUpdate u;
  test::write_file(u.outside / "victim", "precious");
  fs::create_symlink(u.outside / "victim", fsx::temp_path_for(u.layout.journal_path()));
  ASSERT_TRUE(journal::commit(u.layout, u.journal));
  EXPECT_EQ(test::read_file(u.outside / "victim"), "precious");
  EXPECT_EQ(test::read_file(u.root / "a.txt"), "new a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(fsx::temp_path_for(u.layout.journal_path()))));
}

TEST(StateFileLinks, AStateFolderThatIsALinkIsRefused) {
  StagedUpdate u;
  fs::rename(u.layout.state_dir(), u.outside / "state");
  fs::create_directory_symlink(u.outside / "state", u.layout.state_dir());
  const auto before = snapshot(u.outside);
  auto r = journal::commit(u.layout, u.journal);
  ASSERT_FALSE(r);
  EXPECT_EQ(unsafe_text(r.error()), u.layout.state_dir().string() + " is a symbolic link or junction");
  EXPECT_EQ(snapshot(u.outside), before);
  EXPECT_THAT(r.error().display(), HasSubstr(".ravn"));
}

}  // namespace
}  // namespace ravn

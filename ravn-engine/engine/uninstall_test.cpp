#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/installed_fixture.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::InstalledFolder;
using Names = std::vector<std::string>;

class UninstallTest : public ::testing::Test {
 protected:
  test::DistServer server;
  std::shared_ptr<Engine> engine = test::make_test_engine(server);
  InstalledFolder game;
};

TEST_F(UninstallTest, ACleanInstallLeavesNothing) {
  game.install({{"game.exe", "exe"}, {"data/maps/a.pak", "aaa"}, {"data/b.pak", "bb"}});
  auto report = engine->uninstall(game.root, game.game_id);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (UninstallReport{{}, {}, std::nullopt, 3}));
  EXPECT_FALSE(fs::exists(game.root));
  EXPECT_TRUE(fs::exists(game.dir.path()));
}

TEST_F(UninstallTest, KeepsWhatTheUserChangedOrMadeAndDeletesTheRest) {
  game.install({{"game.exe", "exe"},
                {"config/settings.ini", "volume=5"},
                {"config/keys.ini", "w=up"},
                {"data/a.pak", "aaa"},
                {"data/deleted.pak", "ddd"},
                {"data/linked.pak", "lll"},
                {"data/folder.pak", "fff"}});
  test::write_file(game.root / "config/settings.ini", "volume=9");  // edited, same size
  test::write_file(game.root / "saves/slot1.sav", "progress");      // made by the game
  fs::remove(game.root / "data/deleted.pak");                       // already gone
  // A link at a managed file's place is kept, and what it points to is never touched.
  test::write_file(game.dir / "outside.pak", "lll");
  fs::remove(game.root / "data/linked.pak");
  fs::create_symlink(game.dir / "outside.pak", game.root / "data/linked.pak");
  fs::remove(game.root / "data/folder.pak");
  test::write_file(game.root / "data/folder.pak/inner.txt", "user");

  auto report = engine->uninstall(game.root, game.game_id);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->kept, (Names{"config/settings.ini", "data/linked.pak", "data/folder.pak"}));
  EXPECT_EQ(report->remaining, (Names{"config", "data", "saves"}));
  EXPECT_EQ(report->removed, 3U);
  EXPECT_EQ(report->displaced_to, std::nullopt);

  EXPECT_EQ(test::read_file(game.root / "config/settings.ini"), "volume=9");
  EXPECT_FALSE(fs::exists(game.root / "config/keys.ini"));
  EXPECT_FALSE(fs::exists(game.root / "game.exe"));
  EXPECT_FALSE(fs::exists(game.root / "data/a.pak"));
  EXPECT_TRUE(fs::is_symlink(game.root / "data/linked.pak"));
  EXPECT_EQ(test::read_file(game.dir / "outside.pak"), "lll");
  EXPECT_EQ(test::read_file(game.root / "data/folder.pak/inner.txt"), "user");
  EXPECT_EQ(test::read_file(game.root / "saves/slot1.sav"), "progress");
  EXPECT_FALSE(fs::exists(game.root / ".ravn"));
}

// Files of the record already gone leave their folders to this uninstall: each folder left
// empty goes, with the install folder, while a folder holding anything else stays.
TEST_F(UninstallTest, FoldersLeftEmptyByFilesAlreadyGoneAreRemoved) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> before;
    Names remaining;
  };
  const std::vector<Case> cases = {
      {"every file of a folder deleted by hand",
       [](const fs::path& root) {
         fs::remove(root / "d00/a.pak");
         fs::remove(root / "d00/b.pak");
       },
       {}},
      {"a folder deleted whole, its parent left empty",
       [](const fs::path& root) { fs::remove_all(root / "d02/sub"); },
       {}},
      {"a user's file in the emptied folder",
       [](const fs::path& root) {
         fs::remove(root / "d00/a.pak");
         fs::remove(root / "d00/b.pak");
         test::write_file(root / "d00/mine.txt", "mine");
       },
       {"d00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledFolder g;
    g.install({{"game.exe", "exe"},
               {"d00/a.pak", "a"},
               {"d00/b.pak", "b"},
               {"d01/c.pak", "c"},
               {"d02/sub/e.pak", "e"}});
    c.before(g.root);
    auto report = engine->uninstall(g.root, g.game_id);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->remaining, c.remaining);
    EXPECT_EQ(report->kept, Names{});
    EXPECT_EQ(fs::exists(g.root), !c.remaining.empty());
    if (!c.remaining.empty()) {
      EXPECT_EQ(test::read_file(g.root / "d00/mine.txt"), "mine");
    }
  }
}

// An uninstall that stopped part way (some files deleted, the record still there) is
// finished by the next one.
TEST_F(UninstallTest, TheNextUninstallFinishesOneThatStoppedPartWay) {
  game.install({{"game.exe", "exe"}, {"d00/a.pak", "a"}, {"d00/b.pak", "b"}, {"d01/c.pak", "c"}});
  {
    platform::ScopedFaults faults;
    platform::FaultInjection::fail(platform::FaultOp::Remove, IoErrorKind::AccessDenied, 1, "d01/c.pak");
    auto stopped = engine->uninstall(game.root, game.game_id);
    ASSERT_FALSE(stopped);
    ASSERT_TRUE(stopped.error().is<EngineError::Io>()) << stopped.error();
  }
  ASSERT_FALSE(fs::exists(game.root / "d00/a.pak"));
  ASSERT_TRUE(fs::exists(game.root / "d01/c.pak"));

  auto report = engine->uninstall(game.root, game.game_id);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->remaining, Names{});
  EXPECT_EQ(report->removed, 1U);
  EXPECT_FALSE(fs::exists(game.root));
}

// A failure at any entry of the state folder leaves installed.json in place, so the next
// uninstall finishes the job; the record goes last also when nothing fails.
TEST(UninstallStateFolder, AFailureAtAnyEntryIsFinishedByTheNextUninstall) {
  // Each entry a paused download, a kill during a state file's write or the installed build
  // leaves, with the call that removes it.
  struct Row {
    std::string entry;
    platform::FaultOp op;
  };
  const std::vector<Row> rows = {{"", platform::FaultOp::Remove},
                                 {"installed.json", platform::FaultOp::Remove},
                                 {"manifest.json", platform::FaultOp::Remove},
                                 {"manifest.json.sig", platform::FaultOp::Remove},
                                 {".installed.json.77.tmp", platform::FaultOp::Remove},
                                 {"staging", platform::FaultOp::RemoveTree},
                                 {"zz-staging", platform::FaultOp::RemoveTree}};
  struct Removals : platform::FsRecorder {
    std::vector<fs::path> paths;
    void record(const platform::FsEvent& e) override {
      if (e.kind == platform::FsEventKind::Unlink || e.kind == platform::FsEventKind::RemoveTree)
        paths.push_back(e.path);
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry.empty() ? "no fault" : row.entry);
    test::DistServer server;
    auto engine = test::make_test_engine(server);
    InstalledFolder game;
    game.install({{"game.exe", "exe"}, {"data/a.pak", "aaa"}});
    const InstallLayout layout(game.root);
    for (int i = 0; i < 40; ++i) {
      test::write_file(layout.staging_dir() / "01JB" / "parts" / fmt::format("f{}.pak", i), "part");
      test::write_file(layout.state_dir() / "zz-staging" / fmt::format("f{}", i), "x");
    }
    test::write_file(layout.state_dir() / ".installed.json.77.tmp", "{");

    if (row.entry.empty()) {
      Removals removals;
      platform::FaultInjection::record_to(&removals);
      auto report = engine->uninstall(game.root, game.game_id);
      platform::FaultInjection::record_to(nullptr);
      ASSERT_TRUE(report) << report.error();
      std::vector<std::string> in_state_folder;
      for (const auto& p : removals.paths)
        if (p.parent_path().filename() == kStateDirName) in_state_folder.push_back(p.filename().string());
      ASSERT_GE(in_state_folder.size(), 2U);
      EXPECT_EQ(in_state_folder[in_state_folder.size() - 2], "installed.json");
      EXPECT_EQ(in_state_folder.back(), "lock");
      EXPECT_FALSE(fs::exists(game.root));
      continue;
    }
    {
      platform::ScopedFaults faults;
      platform::FaultInjection::fail_os(row.op, EIO, 1, (fs::path(kStateDirName) / row.entry).string());
      auto stopped = engine->uninstall(game.root, game.game_id);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(platform::FaultInjection::injected(row.op), 1);
    }
    EXPECT_TRUE(fs::exists(layout.installed_path()));
    auto report = engine->uninstall(game.root, game.game_id);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->remaining, Names{});
    EXPECT_FALSE(fs::exists(game.root));
  }
}

TEST_F(UninstallTest, EarlierDisplacedItemsMoveToTheFirstFreeName) {
  game.install({{"game.exe", "exe"}});
  const InstallLayout layout(game.root);
  test::write_file(layout.displaced_dir("01JTXN") / "mods/mine.txt", "my mod");
  test::write_file(game.root / "RavnLauncher displaced files", "a file of the user's by that name");

  auto report = engine->uninstall(game.root, game.game_id);
  ASSERT_TRUE(report) << report.error();
  const fs::path second = game.root / "RavnLauncher displaced files (2)";
  EXPECT_EQ(report->displaced_to, second);
  EXPECT_EQ(report->remaining, (Names{"RavnLauncher displaced files", "RavnLauncher displaced files (2)"}));
  EXPECT_EQ(test::read_file(second / "01JTXN/mods/mine.txt"), "my mod");
  EXPECT_EQ(test::read_file(game.root / "RavnLauncher displaced files"), "a file of the user's by that name");
  EXPECT_FALSE(fs::exists(game.root / ".ravn"));
}

TEST_F(UninstallTest, ALinkOnTheWayFailsBeforeAnythingIsDeleted) {
  game.install({{"data/a.pak", "aaa"}, {"game.exe", "exe"}});
  fs::rename(game.root / "data", game.dir / "data-elsewhere");
  fs::create_directory_symlink(game.dir / "data-elsewhere", game.root / "data");
  auto refused = engine->uninstall(game.root, game.game_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EngineError::UnsafeLocation>()) << refused.error();
  EXPECT_EQ(test::read_file(game.dir / "data-elsewhere/a.pak"), "aaa");
  EXPECT_EQ(test::read_file(game.root / "game.exe"), "exe");
  EXPECT_TRUE(fs::exists(InstallLayout(game.root).installed_path()));
}

// A folder tree deeper than a recursive walk's stack would hold (it overflowed near 19,000
// levels), and deeper than the open-file limit, is removed with the state folder.
TEST_F(UninstallTest, AFolderTreeDeeperThanTheStackIsRemoved) {
  constexpr int kDepth = 25000;
  game.install({{"game.exe", "exe"}});
  const fs::path staging = InstallLayout(game.root).staging_dir();
  fs::create_directories(staging);
  // Built level by level from descriptors: the path is far past the system's path limit.
  int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << level;
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0) << "level " << level;
    fd = child;
  }
  ::close(fd);

  auto report = engine->uninstall(game.root, game.game_id);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->removed, 1U);
  EXPECT_FALSE(fs::exists(game.root));
}

TEST_F(UninstallTest, NamesThatAreNotUtf8AreReportedLossily) {
  game.install({{"game.exe", "exe"}});
  test::write_file(game.root / "save\xff.dat", "x");
  auto report = engine->uninstall(game.root, game.game_id);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->remaining, (Names{"save\xEF\xBF\xBD.dat"}));
  EXPECT_TRUE(fs::exists(game.root / "save\xff.dat"));
}

TEST_F(UninstallTest, ARunningGameStopsItAfterAPendingTransactionIsSettled) {
  game.install({{"bin/game.exe", test::fake_game_bytes()}, {"data/a.pak", "aaa"}},
               {.executable = "bin/game.exe"});
  const InstallLayout layout(game.root);
  // A transaction that stopped before touching anything: recovery rolls it back.
  journal_test::Build next{
      "01JBBBBBBBBBBBBBBBBBBBBBBB", "2.0.0", {{"bin/game.exe", "new"}, {"data/a.pak", "aaa"}}};
  auto crashed =
      journal::commit(layout, journal_test::stage_update(game.root, &game.build, next), CrashHook::after(0));
  ASSERT_FALSE(crashed);
  ASSERT_TRUE(fs::exists(layout.journal_path()));

  const fs::path report_path = game.dir / "report";
  ::chmod((game.root / "bin/game.exe").c_str(), 0755);
  auto running = test::start_program(game.root / "bin/game.exe",
                                     std::vector<std::string>{"--report=" + report_path.string(), "--stay"},
                                     game.root / "bin");
  ASSERT_TRUE(running) << running.error().message;
  ASSERT_TRUE(test::wait_for_fake_game_report(report_path));

  auto refused = engine->uninstall(game.root, game.game_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineError(EngineError::GameRunning{}));
  EXPECT_FALSE(fs::exists(layout.journal_path()));
  EXPECT_TRUE(fs::exists(game.root / "data/a.pak"));
  EXPECT_TRUE(fs::exists(layout.installed_path()));

  ASSERT_TRUE(running->stop());
  auto report = engine->uninstall(game.root, game.game_id);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->removed, 2U);
  EXPECT_FALSE(fs::exists(game.root));
}

}  // namespace
}  // namespace ravn

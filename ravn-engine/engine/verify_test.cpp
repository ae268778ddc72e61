// Verify, and the refusals that verify, launch and uninstall share.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/installed_fixture.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using journal_test::BuildFile;
using test::InstalledFolder;

class VerifyTest : public ::testing::Test {
 protected:
  test::DistServer server;
  std::shared_ptr<Engine> engine = test::make_test_engine(server);
  InstalledFolder game;
};

TEST_F(VerifyTest, ReportsMissingAndDamagedInRecordOrderWithProgressByRecordedSize) {
  // The first file takes longest to hash: findings that arrive later keep the record's order.
  const std::string big(8 << 20, 'b');
  game.install({{"data/big.pak", big},
                {"game.exe", "exe"},
                {"data/gone.pak", "12345"},
                {"data/short.pak", "1234567"},
                {"data/same-size.pak", "abcd"},
                {"data/now-a-folder.pak", "xy"},
                {"data/linked.pak", "link"},
                {"data/ok.pak", "fine"}});
  test::write_file(game.root / "data/big.pak", big.substr(1) + "c");
  fs::remove(game.root / "data/gone.pak");
  test::write_file(game.root / "data/short.pak", "123");
  test::write_file(game.root / "data/same-size.pak", "abce");
  fs::remove(game.root / "data/now-a-folder.pak");
  fs::create_directory(game.root / "data/now-a-folder.pak");
  // A link at a managed file's place, even to a copy with the right content, is not the
  // file: reported missing, never followed.
  test::write_file(game.dir / "elsewhere/linked.pak", "link");
  fs::remove(game.root / "data/linked.pak");
  fs::create_symlink(game.dir / "elsewhere/linked.pak", game.root / "data/linked.pak");
  test::write_file(game.root / "user-notes.txt", "not managed");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto report = engine->verify(game.root, game.game_id, [&](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
  });
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->missing,
            (std::vector<std::string>{"data/gone.pak", "data/now-a-folder.pak", "data/linked.pak"}));
  EXPECT_EQ(report->damaged,
            (std::vector<std::string>{"data/big.pak", "data/short.pak", "data/same-size.pak"}));
  EXPECT_EQ(report->file_count, 8U);
  // One call per file, by recorded sizes, the last at done == total.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  const std::uint64_t total = big.size() + 3 + 5 + 7 + 4 + 2 + 4 + 4;
  std::uint64_t done = 0;
  for (const auto& f : game.state.files) expected.emplace_back(done += f.size, total);
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(calls.back().first, total);
  EXPECT_TRUE(fs::is_symlink(game.root / "data/linked.pak"));
}

TEST_F(VerifyTest, AWholeInstallIsCleanAndALinkOnTheWayIsRefused) {
  game.install({{"game.exe", "exe"}, {"data/a.pak", "aaa"}});
  auto clean = engine->verify(game.root, game.game_id);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(*clean, (VerifyReport{{}, {}, 2}));

  // The folder replaced by a link to a faithful copy: the path leaves the install folder.
  fs::rename(game.root / "data", game.dir / "data-copy");
  fs::create_directory_symlink(game.dir / "data-copy", game.root / "data");
  auto refused = engine->verify(game.root, game.game_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EngineError::UnsafeLocation>()) << refused.error();
  EXPECT_NE(refused.error().display().find("is a symbolic link or junction"), std::string::npos)
      << refused.error();
}

TEST_F(VerifyTest, AnInterruptedTransactionIsSettledFirst) {
  journal_test::Build next{
      "01JBBBBBBBBBBBBBBBBBBBBBBB", "2.0.0", {{"game.exe", "v2!"}, {"data/b.pak", "bbbb"}}};
  const InstallLayout layout(game.root);
  // Stopped once every file operation is done and before the state files are swapped, so
  // recovery must roll forward to the new build.
  bool stopped_at_applied = false;
  for (std::size_t pass = 0; pass < 32 && !stopped_at_applied; ++pass) {
    fs::remove_all(game.root);
    game.install({{"game.exe", "v1"}, {"data/a.pak", "aaa"}});
    auto crashed = journal::commit(layout, journal_test::stage_update(game.root, &game.build, next),
                                   CrashHook::after(pass));
    ASSERT_FALSE(crashed);
    const auto* at = crashed.error().get<EngineError::InjectedCrash>();
    ASSERT_NE(at, nullptr) << crashed.error();
    stopped_at_applied = at->label == checkpoints::kApplied;
  }
  ASSERT_TRUE(stopped_at_applied);
  ASSERT_TRUE(fs::exists(layout.journal_path()));

  auto report = engine->verify(game.root, game.game_id);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (VerifyReport{{}, {}, 2}));
  EXPECT_FALSE(fs::exists(layout.journal_path()));
  EXPECT_EQ(test::read_file(game.root / "game.exe"), "v2!");
}

template <class T>
EngineResult<void> without_value(EngineResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The refusals every operation on an installed title makes, for each of them.
TEST_F(VerifyTest, VerifyLaunchAndUninstallRefuseTheSameFolders) {
  using Op = std::function<EngineResult<void>(const fs::path&, std::string_view)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"verify",
       [&](const fs::path& r, std::string_view id) { return without_value(engine->verify(r, id)); }},
      {"launch",
       [&](const fs::path& r, std::string_view id) { return without_value(engine->launch(r, id)); }},
      {"uninstall",
       [&](const fs::path& r, std::string_view id) { return without_value(engine->uninstall(r, id)); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    InstalledFolder folder;

    // No folder, and a folder of the user's own: nothing installed, nothing created.
    auto none = op(folder.root, folder.game_id);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is<EngineError::NotInstalled>()) << none.error();
    EXPECT_FALSE(fs::exists(folder.root));
    test::write_file(folder.root / "mine.txt", "user");
    none = op(folder.root, folder.game_id);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is<EngineError::NotInstalled>()) << none.error();
    EXPECT_FALSE(fs::exists(folder.root / ".ravn"));

    folder.install({{"game.exe", "exe"}, {"data/a.pak", "aaa"}});
    auto other = op(folder.root, "another-game");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), EngineError(EngineError::WrongGame{"test-game"}));
    EXPECT_EQ(other.error().display(), "installation is for a different game (test-game)");

    {
      auto held = InstallLock::acquire(folder.root);
      ASSERT_TRUE(held);
      auto busy = op(folder.root, folder.game_id);
      ASSERT_FALSE(busy);
      EXPECT_TRUE(busy.error().is<EngineError::Busy>()) << busy.error();
    }
    // Nothing was deleted or started by the refusals.
    EXPECT_EQ(test::read_file(folder.root / "data/a.pak"), "aaa");
    EXPECT_TRUE(fs::exists(InstallLayout(folder.root).installed_path()));
  }
}

}  // namespace
}  // namespace ravn

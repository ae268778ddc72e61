/*
 * Drives Engine::launch against folders installed by test fixtures and checks what the started
 * program reports back: its arguments, working folder and exit code. Other tests show that only
 * the checked file gains an execute bit, and that the file started is the one that was hashed even
 * if its name is swapped first. They also cover refusals as integrity errors, record-rule failures
 * and a missing executable as an io error. A last test runs a published release through install,
 * verify, launch and uninstall.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/installed_fixture.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::InstalledFolder;

class LaunchTest : public ::testing::Test {
 protected:
  // Declared before engine on purpose: members initialise in declaration order, and the engine is
  // built from this server.
  test::DistServer server;
  std::shared_ptr<Engine> engine = test::make_test_engine(server);
  InstalledFolder game;

  // Lies in game.dir rather than game.root; the fake game writes what it saw to this path.
  fs::path report_path() const { return game.dir / "report"; }
};

// stat follows links and fails on a missing path, which reads as not executable. Only the owner's
// execute bit is tested.
bool owner_executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

TEST_F(LaunchTest, StartsTheGameInItsOwnFolderWithTheRecordedArguments) {
  // Spaces, an empty string, quotes, shell metacharacters and non-ASCII text must each reach the
  // game as one untouched argv entry. --exit=3 sets the exit code checked below.
  const std::vector<std::string> args = {"--report=" + report_path().string(),
                                         "two words",
                                         "",
                                         "\"quoted\"",
                                         "$HOME;|`x`",
                                         "ünïcødé",
                                         "--exit=3"};
  game.install({{"data/a.pak", "aaa"}, {"bin/game.exe", test::fake_game_bytes()}},
               {.executable = "bin/game.exe", .launch_args = args});
  // Precondition: installing sets no execute bit, so finding one later proves launch set it.
  ASSERT_FALSE(owner_executable(game.root / "bin/game.exe"));

  auto process = engine->launch(game.root, game.game_id);
  ASSERT_TRUE(process) << process.error();
  EXPECT_GT(process->id(), 0U);
  auto report = test::wait_for_fake_game_report(report_path());
  ASSERT_TRUE(report);
  // The working folder is the executable's parent, not the install root.
  EXPECT_EQ(report->cwd, game.root / "bin");
  EXPECT_EQ(report->program, (game.root / "bin/game.exe").string());
  EXPECT_EQ(report->args, args);
  auto status = process->wait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, (platform::ExitStatus{platform::ExitStatus::Kind::Exited, 3}));

  // Only the mode changed: the file still verifies.
  EXPECT_TRUE(owner_executable(game.root / "bin/game.exe"));
  auto verified = engine->verify(game.root, game.game_id);
  ASSERT_TRUE(verified) << verified.error();
  // Two empty problem lists and two files checked: the added execute bit changes neither size nor
  // hash.
  EXPECT_EQ(*verified, (VerifyReport{{}, {}, 2}));
}

TEST_F(LaunchTest, TheExecutableIsFoundByItsKeyAndTheLockIsFreeWhileTheGameRuns) {
  // The file on disk and the recorded executable differ only in letter case; the case-folded key
  // still finds the entry. --stay keeps the game running until RunningProgram stops it.
  game.install(
      {{"Bin/Game.exe", test::fake_game_bytes()}},
      {.executable = "bin/game.EXE", .launch_args = {"--report=" + report_path().string(), "--stay"}});
  auto process = engine->launch(game.root, game.game_id);
  ASSERT_TRUE(process) << process.error();
  test::RunningProgram running(std::move(*process));
  ASSERT_TRUE(test::wait_for_fake_game_report(report_path()));
  // The running game holds no descriptor of the launcher: the install lock is free.
  EXPECT_TRUE(InstallLock::acquire(game.root));
  auto status = running.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST_F(LaunchTest, TheFileThatRunsIsTheOneThatWasChecked) {
  game.install(
      {{"bin/game.exe", test::fake_game_bytes()}},
      {.executable = "bin/game.exe", .launch_args = {"--report=" + report_path().string(), "--exit=3"}});
  const fs::path impostor_ran = game.dir / "impostor ran";
  // Between the check and the start another program takes the executable's name.
  engine->set_before_game_start([&](const fs::path& exe) {
    const fs::path impostor = game.dir / "impostor";
    test::write_file(impostor, "#!/bin/sh\ntouch '" + impostor_ran.string() + "'\nexit 42\n");
    ::chmod(impostor.c_str(), 0755);
    fs::rename(impostor, exe);
  });
  auto process = engine->launch(game.root, game.game_id);
  ASSERT_TRUE(process) << process.error();
  auto status = process->wait();
  ASSERT_TRUE(status) << status.error().message;
  // Exit 3 and a missing marker file show the opened descriptor ran, not whatever now sits at the
  // path.
  EXPECT_EQ(*status, (platform::ExitStatus{platform::ExitStatus::Kind::Exited, 3}));
  EXPECT_TRUE(test::read_fake_game_report(report_path()));
  EXPECT_FALSE(fs::exists(impostor_ran));
}

TEST_F(LaunchTest, RefusesAnExecutableThatIsNotTheInstalledOne) {
  struct Case {
    std::string name;
    std::function<void(InstalledFolder&)> change;
    std::string text;
  };
  const std::string kModified = "the game executable was modified; repair the game";
  // Each case gets a fresh folder where bin/game.exe holds the four bytes "exe!". "EXE!" keeps the
  // size but not the hash, "exe!+" is one byte longer, and a link to an exact copy or a folder at
  // that name is not a plain file.
  const std::vector<Case> cases = {
      {"not a managed file",
       [](InstalledFolder& g) {
         g.state.executable = "other.exe";
         g.rewrite_state();
       },
       "executable is not a managed file"},
      {"same size, other content",
       [](InstalledFolder& g) { test::write_file(g.root / "bin/game.exe", "EXE!"); }, kModified},
      {"longer", [](InstalledFolder& g) { test::write_file(g.root / "bin/game.exe", "exe!+"); }, kModified},
      {"a link to a faithful copy",
       [](InstalledFolder& g) {
         test::write_file(g.dir / "copy.exe", "exe!");
         fs::remove(g.root / "bin/game.exe");
         fs::create_symlink(g.dir / "copy.exe", g.root / "bin/game.exe");
       },
       kModified},
      {"a folder",
       [](InstalledFolder& g) {
         fs::remove(g.root / "bin/game.exe");
         fs::create_directory(g.root / "bin/game.exe");
       },
       kModified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledFolder g;
    g.install({{"bin/game.exe", "exe!"}, {"data/a.pak", "aaa"}}, {.executable = "bin/game.exe"});
    c.change(g);
    auto refused = engine->launch(g.root, g.game_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineError(EngineError::Integrity{c.text}));
    EXPECT_EQ(refused.error().code(), "integrity");
    // symlink_status does not follow links, so the bit is checked only when the name is still a
    // plain file; a link would report its target instead.
    if (fs::is_regular_file(fs::symlink_status(g.root / "bin/game.exe"))) {
      EXPECT_FALSE(owner_executable(g.root / "bin/game.exe"));
    }
    // The copy must stay non-executable; in cases that never create it, stat fails and this holds
    // trivially.
    EXPECT_FALSE(owner_executable(g.dir / "copy.exe"));
  }
}

TEST_F(LaunchTest, RecordRulesAndAMissingExecutable) {
  // The two literals are split so the hex escape stops at 01 instead of taking the following 'a'
  // as another digit.
  game.install({{"game.exe", "exe"}}, {.executable = "game.exe",
                                       .launch_args = {"bad\x01"
                                                       "arg"}});
  auto bad_args = engine->launch(game.root, game.game_id);
  ASSERT_FALSE(bad_args);
  EXPECT_TRUE(bad_args.error().is<EngineError::Core>()) << bad_args.error();

  // Arguments are cleared first so this failure comes from the executable rule alone.
  game.state.launch_args = {};
  game.state.executable = "game.bat";
  game.rewrite_state();
  auto bad_exe = engine->launch(game.root, game.game_id);
  ASSERT_FALSE(bad_exe);
  EXPECT_TRUE(bad_exe.error().is<EngineError::Core>()) << bad_exe.error();

  game.state.executable = "game.exe";
  game.rewrite_state();
  fs::remove(game.root / "game.exe");
  auto missing = engine->launch(game.root, game.game_id);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<EngineError::Io>()) << missing.error();
  // The io error names the path under the root where the managed file was expected.
  EXPECT_EQ(missing.error().get<EngineError::Io>()->path, game.root / "game.exe");
}

// The whole life of a title against the distribution server: installed from a signed
// release (downloads carry no execute bit), verified, started with the release's arguments
// from its sub-folder, then uninstalled, leaving the game's saves.
TEST(InstalledRelease, InstallVerifyLaunchAndUninstall) {
  test::DistServer server;
  test::ReleasePublisher publisher(server);
  auto engine = test::make_test_engine(server);
  test::TempDir dir;
  const fs::path root = dir / "games/demo";
  const fs::path report = dir / "report";
  const auto& release = publisher.publish(
      {{"bin/game.exe", test::fake_game_bytes()}, {"data/level1.pak", "level one"}},
      {.executable = "bin/game.exe", .launch_args = {"--report=" + report.string(), "-windowed"}});
  OperationControl control;
  // Default operation control and an empty progress callback.
  auto installed = engine->install_release(InstallJob{.root = root, .release = release.bundle}, control, {});
  ASSERT_TRUE(installed) << installed.error();
  // Downloaded files carry no execute bit.
  EXPECT_FALSE(owner_executable(root / "bin/game.exe"));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto verified = engine->verify(root, publisher.game_id(), [&](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
  });
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, (VerifyReport{{}, {}, 2}));
  // One progress call per file; the last call reports done equal to total.
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls.back().first, calls.back().second);

  auto process = engine->launch(root, publisher.game_id());
  ASSERT_TRUE(process) << process.error();
  auto seen = test::wait_for_fake_game_report(report);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cwd, root / "bin");
  EXPECT_EQ(seen->args, (std::vector<std::string>{"--report=" + report.string(), "-windowed"}));
  ASSERT_TRUE(process->wait());

  test::write_file(root / "saves/slot1.sav", "progress");
  auto removed = engine->uninstall(root, publisher.game_id());
  ASSERT_TRUE(removed) << removed.error();
  // Both managed files go; the saves folder stays behind as the only remaining entry.
  EXPECT_EQ(removed->removed, 2U);
  EXPECT_EQ(removed->kept, std::vector<std::string>{});
  EXPECT_EQ(removed->remaining, std::vector<std::string>{"saves"});
  EXPECT_EQ(test::read_tree(root), (test::FileTree{{"saves/slot1.sav", "progress"}}));
}

}  // namespace
}  // namespace ravn

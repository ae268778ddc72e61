// Game-process detection: what runs from an install folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/fake_game/fake_game.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;

class ProcessDetectionTest : public ::testing::Test {
 protected:
  test::DistServer server;
  std::shared_ptr<Engine> engine = test::make_test_engine(server);
  test::TempDir dir;
};

// The fake game copied to `exe` and started from its folder; returns once it runs.
test::RunningProgram start_copy(const fs::path& exe, const fs::path& report) {
  fs::create_directories(exe.parent_path());
  fs::copy_file(test::fake_game_path(), exe);
  ::chmod(exe.c_str(), 0755);
  auto p = test::start_program(exe, std::vector<std::string>{"--report=" + report.string(), "--stay"},
                               exe.parent_path());
  if (!p) {
    ADD_FAILURE() << p.error().message;
    return test::RunningProgram(platform::Process());
  }
  EXPECT_TRUE(test::wait_for_fake_game_report(report));
  return std::move(*p);
}

void stop(test::RunningProgram& p) { (void)p.stop(); }

TEST_F(ProcessDetectionTest, AGameRunningFromTheFolderAndNotFromASiblingFolder) {
  const fs::path root = dir / "root";
  auto sibling = start_copy(dir / "root2/game.exe", dir / "report-sibling");
  fs::create_directories(root);
  EXPECT_EQ(engine->find_game_processes(root), std::vector<std::uint32_t>{});
  EXPECT_TRUE(engine->ensure_not_running(root));

  auto game = start_copy(root / "bin/game.exe", dir / "report-game");
  EXPECT_EQ(engine->find_game_processes(root), std::vector<std::uint32_t>{game.id()});
  auto refused = engine->ensure_not_running(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the game is running; close it first");
  // A root named through a link, or with a tail that does not exist yet, is compared in
  // its canonical form.
  fs::create_directory_symlink(root, dir / "via-link");
  EXPECT_EQ(engine->find_game_processes(dir / "via-link"), std::vector<std::uint32_t>{game.id()});
  EXPECT_EQ(engine->find_game_processes(dir / "via-link/bin/not-yet"), std::vector<std::uint32_t>{});

  stop(game);
  EXPECT_EQ(engine->find_game_processes(root), std::vector<std::uint32_t>{});
  stop(sibling);
}

TEST_F(ProcessDetectionTest, ComparesByKeyAndInsideOnlyAtASeparator) {
  const fs::path root = fs::canonical(dir.path()) / "Games/demo";
  fs::create_directories(root);
  const std::string r = root.string();
  const std::string upper = fs::canonical(dir.path()).string() + "/GAMES/DEMO";
  engine->set_process_lister([&]() -> platform::IoResult<std::vector<platform::ProcessEntry>> {
    return std::vector<platform::ProcessEntry>{
        {1, r + "/game.exe"},          // inside
        {2, r + "2/game.exe"},         // sibling whose name begins with the root's
        {3, upper + "/bin/game.exe"},  // other letter case
        {4, r},                        // the root itself
        {5, "/usr/bin/other"},
        {6, r + "\\bin\\game.exe"},  // the other separator style
        {7, ""},                     // no executable known
    };
  });
  EXPECT_EQ(engine->find_game_processes(root), (std::vector<std::uint32_t>{1, 3, 4, 6}));
}

TEST_F(ProcessDetectionTest, ASnapshotThatFailsReadsAsNothingRunningAndIsLogged) {
  engine->set_process_lister([]() -> platform::IoResult<std::vector<platform::ProcessEntry>> {
    return std::unexpected(platform::IoError{platform::IoErrorKind::AccessDenied, "no /proc here"});
  });
  runtime::ScopedLogCapture logs;
  EXPECT_TRUE(engine->ensure_not_running(dir.path()));
  auto records = logs.records(runtime::LogLevel::Warn, "ravn_engine::process", "cannot enumerate processes");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].fields["error"], "no /proc here");
}

}  // namespace
}  // namespace ravn

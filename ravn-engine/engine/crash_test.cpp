// Crash safety of a real install: a child process running an update is killed (SIGKILL) at
// many points from the download to the clean-up; a fresh process then finds the folder
// holding exactly the old or the new build, and the same install completes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process/process.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::FileTree;

// Where the child stops: "downloading" (some bytes staged), "committing" (every download
// done, before the journal's first write), or "checkpoint:N" (the journal's N-th crash
// checkpoint, after which the child does nothing more).
constexpr const char* kRootVar = "RAVN_CRASH_ROOT";
constexpr const char* kOriginVar = "RAVN_CRASH_ORIGIN";
constexpr const char* kPointVar = "RAVN_CRASH_POINT";
constexpr const char* kMarkerVar = "RAVN_CRASH_MARKER";

// The parent polls for the marker, so it appears whole: written aside, then renamed.
void say(const fs::path& marker, std::string_view what) {
  const fs::path aside = marker.string() + ".tmp";
  std::ofstream(aside) << what;
  fs::rename(aside, marker);
}

[[noreturn]] void stop_here(const fs::path& marker, std::string_view what) {
  say(marker, what);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until killed
}

// The child: runs the channel's current release into the folder and stops where told.
TEST(InstallCrashChild, DISABLED_Run) {
  const char* root_text = std::getenv(kRootVar);
  if (!root_text) GTEST_SKIP() << "run by InstallCrash only";
  const fs::path root = root_text;
  const fs::path marker = std::getenv(kMarkerVar);
  const std::string point = std::getenv(kPointVar);
  auto engine = test::make_test_engine(std::getenv(kOriginVar));

  auto installed = read_installed_state(root);
  ASSERT_TRUE(installed) << installed.error();
  auto release = engine->resolve_release(test::kGameId, "stable", *installed ? &**installed : nullptr);
  ASSERT_TRUE(release) << release.error();
  CrashHook hook;
  if (point.starts_with("checkpoint:")) hook = CrashHook::after(std::stoul(point.substr(11)));
  OperationControl control;
  auto outcome = engine->install_release(
      InstallJob{
          .root = root, .release = std::move(*release), .crash_hook = hook, .kind = OperationKind::Update},
      control, [&](const Progress& p) {
        if (point == "downloading" && p.phase == ProgressPhase::Downloading && p.bytes_done > 0) {
          stop_here(marker, "stopped");
        }
        if (point == "committing" && p.phase == ProgressPhase::Committing) stop_here(marker, "stopped");
      });
  if (!outcome && outcome.error().is<EngineError::InjectedCrash>()) stop_here(marker, "stopped");
  ASSERT_TRUE(outcome) << outcome.error();
  say(marker, "completed");
}

class InstallCrash : public ::testing::Test {
 protected:
  test::DistServer server;
  test::ReleasePublisher publisher{server};
  test::TempDir dir;
  const fs::path base = dir.path() / "base";
  const fs::path root = dir.path() / "root";
  const std::string big = std::string(192 * 1024, 'b');

  const FileTree v1 = {{"game.exe", "exe one"},
                       {"data/a.pak", "aaaa"},
                       {"data/b.pak", "bbbb"},
                       {"cfg/user.ini", "defaults"},
                       {"old/gone.txt", "gone"}};
  const FileTree v2 = {{"game.exe", "exe two"},
                       {"data/a.pak", "aaaa"},
                       {"data/b.pak", "BBBB"},
                       {"data/new/c.pak", "cc"},
                       {"big.pak", big}};
  const std::string edited = "edited by the user";

  // Runs one child to `point`, kills it once it has stopped there, and says whether it
  // stopped (false: it completed the install before reaching that point).
  bool run_child_until(const std::string& point) {
    const fs::path marker = dir.path() / "marker";
    fs::remove(marker);
    ::setenv(kRootVar, root.c_str(), 1);
    ::setenv(kOriginVar, server.origin().c_str(), 1);
    ::setenv(kPointVar, point.c_str(), 1);
    ::setenv(kMarkerVar, marker.c_str(), 1);
    const std::vector<std::string> args{"--gtest_filter=InstallCrashChild.DISABLED_Run",
                                        "--gtest_also_run_disabled_tests"};
    auto child = platform::Process::start(fs::read_symlink("/proc/self/exe"), args, dir.path());
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return false;
    // Waiting for the child's own signal, not for a time: it writes the marker once it has
    // stopped (or finished), and it never goes on after stopping.
    for (;;) {
      auto ended = child->try_wait();
      if (fs::exists(marker) || !ended || *ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string said = fs::exists(marker) ? test::read_file(marker) : "";
    ::kill(static_cast<pid_t>(child->id()), SIGKILL);
    auto status = child->wait();
    EXPECT_TRUE(status);
    EXPECT_FALSE(said.empty()) << "the child ended without reaching " << point << ": "
                               << (status ? status->describe() : "");
    return said == "stopped";
  }
};

TEST_F(InstallCrash, AKilledUpdateLeavesTheOldOrTheNewBuildAndCompletesWhenRunAgain) {
  auto engine = test::make_test_engine(server);
  OperationControl control;
  ASSERT_TRUE(engine->install_release(InstallJob{.root = base, .release = publisher.publish(v1).bundle},
                                      control, {}));
  test::write_file(base / "cfg/user.ini", edited);  // v2 drops it: moved aside, never lost
  test::write_file(base / "saves/slot1", "mine");
  publisher.publish(v2);

  FileTree old_build = v1;
  old_build["cfg/user.ini"] = edited;
  old_build["saves/slot1"] = "mine";
  FileTree new_build = v2;
  new_build["saves/slot1"] = "mine";

  std::vector<std::string> points{"downloading", "committing"};
  for (int n = 0; n < 64; ++n) points.push_back("checkpoint:" + std::to_string(n));
  std::size_t old_seen = 0, new_seen = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    fs::remove_all(root);
    fs::copy(base, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (point == "downloading") {
      // Slow enough to still be downloading at the first progress tick.
      server.add_fault("/v1/games/demo/blobs/" + test::sha256_hex_of(big),
                       test::Fault::trickle(4 * 1024, std::chrono::milliseconds(10)), 1);
    }
    const bool stopped = run_child_until(point);

    // A fresh process (this one) settles the folder first.
    auto recovered = engine->recover_interrupted(root);
    ASSERT_TRUE(recovered) << recovered.error();
    const FileTree after = test::read_tree(root);
    ASSERT_TRUE(after == old_build || after == new_build)
        << "a mix of builds: " << ::testing::PrintToString(after);
    (after == old_build ? old_seen : new_seen) += 1;
    if (after == new_build) {
      bool kept = false;
      for (const auto& item : fs::recursive_directory_iterator(root / ".ravn/displaced")) {
        kept = kept || (item.path().filename() == "user.ini" && test::read_file(item.path()) == edited);
      }
      EXPECT_TRUE(kept) << "the user's edited file was lost";
    }

    auto installed = read_installed_state(root);
    ASSERT_TRUE(installed && *installed);
    auto release = engine->resolve_release(test::kGameId, "stable", &**installed);
    ASSERT_TRUE(release) << release.error();
    auto again = engine->install_release(
        InstallJob{.root = root, .release = std::move(*release), .kind = OperationKind::Update}, control, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test::read_tree(root), new_build);
    EXPECT_FALSE(fs::exists(root / ".ravn/journal.json"));
    if (!stopped && point.starts_with("checkpoint:")) break;  // past the last checkpoint
    EXPECT_TRUE(stopped || point.starts_with("checkpoint:"));
  }
  EXPECT_GT(old_seen, 0u);
  EXPECT_GT(new_seen, 0u);
}

}  // namespace
}  // namespace ravn

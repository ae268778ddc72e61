// Power loss at every call of a real install, update and recovery: each state the disk may
// hold after the loss (ext4's weakest promises, see testsupport/platform/power_loss.hpp) is
// recovered by a new engine and must hold the old build or the new one, byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/power_loss_check.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::DiskTree;
using test::FileTree;
using test::PowerLossRecorder;

// RAVN_POWER_LOSS_FILES sets the release's size for a run by hand (a few thousand files);
// RAVN_POWER_LOSS_WORKERS the threads that check states. Under the sanitizers every state
// costs several times as much, so the release is smaller there: 48 files still reach
// every kind of flush the commit makes, the many-folder sync included.
std::size_t release_files() {
  const char* text = std::getenv("RAVN_POWER_LOSS_FILES");
#ifdef RAVN_SANITIZE
  constexpr std::size_t kDefaultFiles = 48;
#else
  constexpr std::size_t kDefaultFiles = 240;
#endif
  return text != nullptr ? std::stoul(text) : kDefaultFiles;
}

unsigned workers() {
  const char* text = std::getenv("RAVN_POWER_LOSS_WORKERS");
  return text != nullptr ? static_cast<unsigned>(std::stoul(text)) : 2;
}

std::string content(std::string_view tag, std::size_t i) {
  std::string text = std::string(tag) + " file " + std::to_string(i) + "\n";
  // A few larger files, written in several pieces.
  const std::size_t size = i % 50 == 0 ? 96 * 1024 : 64 + (i * 37) % 900;
  while (text.size() < size) text += text;
  return text.substr(0, size);
}

// The first build: files in a dozen folders two levels deep.
FileTree first_build(std::size_t files) {
  FileTree tree{{"game.exe", "game one"}};
  for (std::size_t i = 0; i < files; ++i) {
    tree[fmt::format("data/d{}/f{}.pak", i % 12, i)] = content("one", i);
  }
  return tree;
}

// The update touches few enough folders for the commit to flush each of them (not one
// sync for all): files replaced and removed in one folder, added in a new one, the rest
// unchanged.
FileTree second_build(std::size_t files) {
  FileTree tree = first_build(files);
  tree["game.exe"] = "game two";
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = fmt::format("data/d{}/f{}.pak", i % 12, i);
    if (i % 24 == 1) tree[path] = content("two", i);
    if (i % 24 == 13) tree.erase(path);
  }
  for (std::size_t i = 0; i < files / 8; ++i) tree[fmt::format("new/n{}.pak", i)] = content("new", i);
  return tree;
}

class PowerLoss : public ::testing::Test {
 protected:
  test::DistServer server;
  test::ReleasePublisher publisher{server};
  test::TempDir dir;
  const fs::path area = dir / "area";
  const fs::path root = area / "game";
  std::shared_ptr<Engine> engine = test::make_test_engine(server);

  void SetUp() override {
    // Beside the install folder: what nothing may touch.
    test::write_file(area / "outside/notes.txt", "the user's");
    test::write_file(area / "outside/deep/save.dat", "kept");
  }

  DiskTree view() {
    test::StateWriter reader(dir / "reader");
    return test::install_view(reader.read(area), "game");
  }

  // Installs `release` into `folder` (an update when something is installed there).
  EngineResult<InstallOutcome> install(const ReleaseBundle& release, const CrashHook& hook = {},
                                       const fs::path* folder = nullptr) {
    const fs::path& into = folder ? *folder : root;
    auto installed = read_installed_state(into);
    if (!installed) return std::unexpected(installed.error());
    OperationControl control;
    return engine->install_release(
        InstallJob{.root = into,
                   .release = release,
                   .crash_hook = hook,
                   .kind = *installed ? OperationKind::Update : OperationKind::Install},
        control, {});
  }

  void install(const FileTree& files) {
    auto outcome = install(publisher.publish(files).bundle);
    ASSERT_TRUE(outcome) << outcome.error();
  }

  // Records `run`, then checks every crash state of it.
  template <class Run>
  void check(const DiskTree& old_build, Run run, const DiskTree* new_build = nullptr) {
    PowerLossRecorder recorder(area);
    recorder.start();
    run();
    recorder.stop();
    const DiskTree after = view();
    auto report = test::check_power_loss(
        recorder, {.install = "game", .old_build = old_build, .new_build = new_build ? *new_build : after},
        workers());
    EXPECT_EQ(report.failed, 0u) << report.summary();
    EXPECT_GT(report.states, report.calls);
    if (report.failed == 0) std::cout << report.summary() << "\n";
  }

  // The build an interrupted update would roll forward to: its files and the next state
  // files it wrote.
  DiskTree rolled_forward(const FileTree& files) {
    DiskTree tree;
    for (const auto& [path, text] : files) tree.emplace(path, std::make_shared<const std::string>(text));
    const fs::path state = root / ".ravn";
    tree.emplace(".ravn/installed.json",
                 std::make_shared<const std::string>(test::read_file(state / "installed.next.json")));
    tree.emplace(".ravn/manifest.json",
                 std::make_shared<const std::string>(test::read_file(state / "manifest.next.json")));
    tree.emplace(".ravn/manifest.json.sig",
                 std::make_shared<const std::string>(test::read_file(state / "manifest.next.json.sig")));
    return tree;
  }
};

TEST_F(PowerLoss, AFirstInstallEndsWithNothingOrTheBuild) {
  check({}, [&] { install(first_build(release_files())); });
}

TEST_F(PowerLoss, AnUpdateEndsWithTheOldOrTheNewBuild) {
  install(first_build(release_files()));
  check(view(), [&] { install(second_build(release_files())); });
}

// Recovery itself is interrupted: after a crash in the middle of the update's file
// operations (it rolls back), and after one once they were all done (it rolls forward).
TEST_F(PowerLoss, ARecoveryEndsWithTheOldOrTheNewBuild) {
  install(first_build(release_files()));
  const DiskTree old_build = view();
  const fs::path pristine = dir / "pristine";
  fs::copy(root, pristine, fs::copy_options::recursive);
  const auto& next = publisher.publish(second_build(release_files()));

  // The commit's checkpoints, counted on a copy: "prepared" and "applying", those of the
  // ops (the middle one stops half way), then "applied", three "forward.renamed",
  // "committed" and the two of the clean-up.
  const fs::path copy = dir / "copy";
  fs::copy(root, copy, fs::copy_options::recursive);
  constexpr std::size_t kMany = 1'000'000;
  const CrashHook counter = CrashHook::after(kMany);
  ASSERT_TRUE(install(next.bundle, counter, &copy));
  const std::size_t checkpoints = kMany - counter.remaining();

  for (const auto& [label, pass] :
       {std::pair<std::string_view, std::size_t>{"op.", 2 + (checkpoints - 9) / 2},
        std::pair<std::string_view, std::size_t>{"applied", checkpoints - 7}}) {
    SCOPED_TRACE(label);
    fs::remove_all(root);
    fs::copy(pristine, root, fs::copy_options::recursive);
    auto crashed = install(next.bundle, CrashHook::after(pass));
    ASSERT_FALSE(crashed);
    const auto* crash = crashed.error().get<EngineError::InjectedCrash>();
    ASSERT_NE(crash, nullptr) << crashed.error();
    ASSERT_TRUE(crash->label.starts_with(label)) << crash->label;
    const DiskTree new_build = rolled_forward(next.files);
    check(
        old_build, [&] { ASSERT_TRUE(test::make_test_engine(server)->recover_interrupted(root)); },
        &new_build);
  }
}

}  // namespace
}  // namespace ravn

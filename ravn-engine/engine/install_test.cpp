// Install, update and repair end to end against the loopback distribution server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class InstallTest : public ::testing::Test {
 protected:
  test::DistServer server;
  test::ReleasePublisher publisher{server};
  test::TempDir dir;
  fs::path root = dir.path() / "games" / "demo";
  std::shared_ptr<Engine> engine = test::make_test_engine(server);
  OperationControl control;
  std::vector<Progress> reports;
  ProgressCallback progress = [this](const Progress& p) { reports.push_back(p); };

  EngineResult<InstallOutcome> install(const ReleaseBundle& release, std::vector<std::string> accepted = {},
                                       OperationKind kind = OperationKind::Install) {
    reports.clear();
    return engine->install_release(InstallJob{.root = root, .release = release, .accepted = std::move(accepted),
                                              .kind = kind},
                                   control, progress);
  }
  // The folder's files without the state folder.
  FileTree tree() { return test::read_tree(root); }
  std::size_t blob_requests() {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.find("/blobs/") != std::string::npos;
    return n;
  }
};

const FileTree kV1 = {{"game.exe", "exe one"}, {"data/a.pak", "aaaa"}, {"data/b.pak", "bbbb"}, {"old.txt", "old"}};

TEST_F(InstallTest, FirstInstallPlacesEveryFileAndWritesTheState) {
  const auto& v1 = publisher.publish(kV1);
  auto outcome = install(v1.bundle);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(tree(), kV1);
  EXPECT_EQ(outcome->files_fetched, 4u);
  EXPECT_EQ(outcome->installed.build_id, v1.build_id);
  EXPECT_EQ(outcome->installed.channel, "stable");
  EXPECT_FALSE(outcome->displaced_dir);

  auto state = read_installed_state(root);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, outcome->installed);
  // The stored manifest is the received bytes, not a re-serialisation.
  EXPECT_EQ(test::read_file(root / ".ravn/manifest.json"), v1.manifest.bytes);
  EXPECT_FALSE(fs::exists(root / ".ravn/journal.json"));
  EXPECT_FALSE(fs::exists(root / ".ravn/staging" / v1.build_id));

  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), Progress{});
  EXPECT_EQ(reports.back().phase, ProgressPhase::Committing);
  EXPECT_EQ(reports.back().bytes_done, 4u + 4 + 3 + 7);
  EXPECT_EQ(reports.back().files_done, 4u);
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i].phase, ProgressPhase::Downloading);
}

}  // namespace
}  // namespace ravn

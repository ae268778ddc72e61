// The real engine behind the launcher's engine port: the calls the adapter composes itself.
#include "launcher/core/engine_adapter.hpp"

#include <gtest/gtest.h>

#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn::launcher {
namespace {

namespace fs = std::filesystem;

// A repair's release comes from the installed build: the stored manifest while it still
// verifies, else that build's manifest fetched again; the installed channel and generation
// go with it.
class RepairRelease : public ::testing::Test {
 protected:
  // Publishes a one-file beta release at generation 2 and installs it through the engine directly,
  // so each test starts with an installed state and a stored manifest in root.
  void SetUp() override {
    release = &publisher.publish({{"game.exe", "exe"}}, {.channel = "beta", .generation = 2});
    OperationControl control;
    auto installed = real->install_release(InstallJob{.root = root, .release = release->bundle}, control,
                                           ProgressCallback{});
    ASSERT_TRUE(installed) << installed.error();
  }
  // Counts requests for this build's release document, which tells a stored manifest from a
  // refetch.
  std::size_t release_requests() const {
    return server.requests_for("/v1/games/demo/releases/" + release->build_id).size();
  }
  // The same unchecked cast the adapter uses on install.
  static const ReleaseBundle& bundle_of(const ReleaseRef& ref) {
    return *std::static_pointer_cast<const ReleaseBundle>(ref.bundle);
  }

  // Declaration order matters: the publisher and the engine need the server, and root needs dir,
  // so these are built first.
  ravn::test::DistServer server;
  ravn::test::ReleasePublisher publisher{server};
  ravn::test::TempDir dir;
  fs::path root = dir.path() / "demo";
  std::shared_ptr<Engine> real = ravn::test::make_test_engine(server);
  // The adapter shares the engine that installed the release.
  EngineAdapter adapter{real};
  const ravn::test::PublishedRelease* release = nullptr;
};

// The stored manifest verifies, so no request is made, and the installed channel and generation
// come back.
TEST_F(RepairRelease, AStoredManifestThatVerifiesIsUsedWithoutARequest) {
  const std::size_t before = release_requests();
  auto ref = adapter.repair_release(root, nullptr);
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(release_requests(), before);
  EXPECT_EQ(ref->build_id, release->build_id);
  EXPECT_EQ(ref->channel, "beta");
  EXPECT_EQ(bundle_of(*ref).generation, 2u);
  EXPECT_EQ(bundle_of(*ref).manifest, release->bundle.manifest);
}

// A trailing space changes the stored bytes, so the digest check fails and exactly one fetch
// restores the published manifest.
TEST_F(RepairRelease, ATamperedStoredManifestIsFetchedAgain) {
  ravn::test::write_file(root / ".ravn/manifest.json", release->manifest.bytes + " ");
  const std::size_t before = release_requests();
  auto ref = adapter.repair_release(root, nullptr);
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(release_requests(), before + 1);
  EXPECT_EQ(bundle_of(*ref).manifest, release->bundle.manifest);
  EXPECT_EQ(bundle_of(*ref).generation, 2u);
}

// With no stored manifest and a 404 from the server, the engine's NotFound passes through; a
// folder never installed gives NotInstalled.
TEST_F(RepairRelease, AReleaseTheServerNoLongerHasIsNotFoundAndNoStateIsNotInstalled) {
  fs::remove(root / ".ravn/manifest.json");
  server.add_fault("/v1/games/demo/releases/" + release->build_id, ravn::test::Fault::with_status(404));
  auto gone = adapter.repair_release(root, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<EngineError::NotFound>()) << gone.error();

  auto nothing = adapter.repair_release(dir.path() / "empty", nullptr);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is<EngineError::NotInstalled>()) << nothing.error();
}

}  // namespace
}  // namespace ravn::launcher

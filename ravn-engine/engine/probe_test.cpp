// The install probe, the installed reads and the staging discard.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/installed_fixture.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::InstalledFolder;

class ProbeTest : public ::testing::Test {
 protected:
  test::DistServer server;
  std::shared_ptr<Engine> engine = test::make_test_engine(server);
  InstalledFolder game;
};

TEST_F(ProbeTest, DescribesACandidateFolderWithoutChangingIt) {
  auto missing = engine->plan_install(game.root);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, (InstallProbe{std::nullopt, false, true}));
  EXPECT_FALSE(fs::exists(game.root));

  fs::create_directories(game.root);
  auto empty = engine->plan_install(game.root);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (InstallProbe{std::nullopt, false, true}));

  test::write_file(game.root / "notes.txt", "mine");
  auto user_files = engine->plan_install(game.root);
  ASSERT_TRUE(user_files) << user_files.error();
  EXPECT_EQ(*user_files, (InstallProbe{std::nullopt, false, false}));
  EXPECT_FALSE(fs::exists(game.root / ".ravn"));
}

TEST_F(ProbeTest, SeesAnInstallAndAnInterruptedTransactionAndLeavesItPending) {
  game.install({{"game.exe", "v1"}});
  const InstallLayout layout(game.root);
  journal_test::Build next{"01JBBBBBBBBBBBBBBBBBBBBBBB", "2.0.0", {{"game.exe", "v2"}}};
  ASSERT_FALSE(
      journal::commit(layout, journal_test::stage_update(game.root, &game.build, next), CrashHook::after(1)));
  const std::string journal_bytes = test::read_file(layout.journal_path());

  auto probe = engine->plan_install(game.root);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->installed, game.state);
  EXPECT_TRUE(probe->journal_pending);
  EXPECT_FALSE(probe->folder_empty);
  EXPECT_EQ(test::read_file(layout.journal_path()), journal_bytes);

  test::write_file(layout.installed_path(), "{ not json");
  auto broken = engine->plan_install(game.root);
  ASSERT_FALSE(broken);
  ASSERT_TRUE(broken.error().is<EngineError::Io>()) << broken.error();
  EXPECT_EQ(broken.error().get<EngineError::Io>()->path, layout.installed_path());
}

TEST_F(ProbeTest, ReadsTheStoredStateAndManifestAsTheyAre) {
  game.install({{"game.exe", "v1"}});
  const InstallLayout layout(game.root);
  auto both = engine->read_installed(game.root);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->state, game.state);
  ASSERT_TRUE(both->manifest);
  EXPECT_EQ(both->manifest->bytes, test::read_file(layout.manifest_path()));
  EXPECT_EQ(both->manifest->signature, journal_test::test_signature());

  fs::remove(layout.manifest_sig_path());
  auto no_sig = engine->read_installed(game.root);
  ASSERT_TRUE(no_sig) << no_sig.error();
  EXPECT_EQ(no_sig->state, game.state);
  EXPECT_FALSE(no_sig->manifest.has_value());

  auto nothing = engine->read_installed(game.dir / "elsewhere");
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(nothing->state.has_value());
  EXPECT_FALSE(nothing->manifest.has_value());
}

TEST_F(ProbeTest, DiscardsOneReleasesStagedFiles) {
  game.install({{"game.exe", "v1"}});
  const InstallLayout layout(game.root);
  test::write_file(layout.staging_dir() / "01JBUILDA/files/game.exe", "staged");
  test::write_file(layout.staging_dir() / "01JBUILDB/parts/game.exe", "part");

  ASSERT_TRUE(engine->discard_staging(game.root, "01JBUILDA"));
  EXPECT_FALSE(fs::exists(layout.staging_dir() / "01JBUILDA"));
  EXPECT_TRUE(fs::exists(layout.staging_dir() / "01JBUILDB/parts/game.exe"));
  // Nothing staged for that key, and no install at all: both fine, and nothing is created.
  EXPECT_TRUE(engine->discard_staging(game.root, "01JBUILDC"));
  EXPECT_TRUE(engine->discard_staging(game.dir / "never-installed", "01JBUILDA"));
  EXPECT_FALSE(fs::exists(game.dir / "never-installed"));

  auto bad = engine->discard_staging(game.root, "..");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<EngineError::UnsafeLocation>()) << bad.error();

  auto held = InstallLock::acquire(game.root);
  ASSERT_TRUE(held);
  auto busy = engine->discard_staging(game.root, "01JBUILDB");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is<EngineError::Busy>()) << busy.error();
  EXPECT_TRUE(fs::exists(layout.staging_dir() / "01JBUILDB/parts/game.exe"));
}

}  // namespace
}  // namespace ravn

// Refresh, admission, automatic update and uninstall through the real engine and the
// loopback distribution server with a signed catalog.
#include <gtest/gtest.h>

#include "launcher/admission/admission.hpp"
#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "launcher/uninstall/uninstall.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

class RefreshEndToEnd : public test::LauncherFixture {
 protected:
  void wait_idle() {
    sink->wait_until([&](const test::RecordingSink&) {
      return launcher->with_state(
          [](const LauncherState& s) { return s.operations.empty() && s.queue.empty(); });
    });
  }
  ravn::test::DistServer server;
  ravn::test::ReleasePublisher publisher{server};
};

TEST_F(RefreshEndToEnd, RefreshInstallAutomaticUpdateUninstall) {
  const auto& v1 = publisher.publish({{"game.exe", "exe v1"}, {"data/a.pak", "aaa"}});
  launcher = Launcher::create(
      config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
      sink);
  sink->attach(launcher.get());
  launcher->spawn_queue_worker();

  refresh_catalog(*launcher);
  ASSERT_TRUE(launcher->with_state(
      [](const LauncherState& s) { return s.online && s.catalog.games.contains("demo"); }));
  EXPECT_TRUE(std::filesystem::exists(config.catalog_cache_path()));

  const auto root = config.default_library() / "demo";
  ASSERT_TRUE(install(*launcher, "demo", "stable", root.string(), {}));
  wait_idle();
  ASSERT_EQ(launcher->game_view("demo")->install->build_id, v1.build_id);

  ravn::test::ReleaseOptions newer;
  newer.version = "1.1.0";
  const auto& v2 = publisher.publish({{"game.exe", "exe v2"}, {"data/a.pak", "bbb"}}, newer);
  refresh_catalog(*launcher);  // queues the automatic update
  wait_idle();
  EXPECT_EQ(launcher->game_view("demo")->install->build_id, v2.build_id);
  EXPECT_EQ(ravn::test::read_file(root / "data/a.pak"), "bbb");

  auto removed = uninstall_game(*launcher, "demo");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->kept_paths.empty());
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(
      launcher->with_state([](const LauncherState& s) { return s.registrations.find("demo") != nullptr; }));
}

}  // namespace
}  // namespace ravn::launcher

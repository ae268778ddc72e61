// Refresh, admission, automatic update and uninstall through the real engine and the
// loopback distribution server with a signed catalog.
#include <gtest/gtest.h>

#include "launcher/admission/admission.hpp"
#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "launcher/uninstall/uninstall.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/fixture.hpp"
#include "testsupport/launcher/serving_engine.hpp"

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

// At the title cap through the real engine and the loopback server: the catalog is
// adopted and cached, the next start reads the cache back, and one title more is refused
// as "catalog too large" with the catalog in use kept.
TEST_F(RefreshEndToEnd, CatalogAtTheTitleCapIsCachedAndReadBackOneMoreIsRefused) {
  // Names of 100 characters: about 80 MB of cache, so a cache cap below the catalog's shows.
  const std::string name(100, 'N');
  std::string body = R"({"games":[)";
  for (std::size_t i = 0; i < kMaxCatalogTitles; ++i) {
    if (i > 0) body += ',';
    body += json::compact(test::signed_game("title-" + std::to_string(i), name, {}).serialize());
  }
  server.put("/v1/catalog", body + "]}");
  auto start = [&] {
    launcher = Launcher::create(
        config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
        sink);
    sink->attach(launcher.get());
  };
  auto titles = [&] {
    return launcher->with_state([](const LauncherState& s) { return s.catalog.games.size(); });
  };
  start();
  refresh_catalog(*launcher);
  ASSERT_EQ(titles(), kMaxCatalogTitles);

  runtime::ScopedLogCapture logs;
  start();
  EXPECT_EQ(titles(), kMaxCatalogTitles);

  server.put("/v1/catalog", body + R"(,["one-more","published",{"doc":"","sig":{}}]]})");
  refresh_catalog(*launcher);
  EXPECT_EQ(titles(), kMaxCatalogTitles);
  std::vector<std::string> failures;
  for (const auto& r : logs.records()) {
    EXPECT_NE(r.message, "catalog cache refused; starting without it");
    if (r.message == "catalog refresh failed; using cached catalog")
      failures.push_back(r.fields.value("error", ""));
  }
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_NE(failures[0].find("catalog too large"), std::string::npos) << failures[0];
}

}  // namespace
}  // namespace ravn::launcher

// Refresh, admission, automatic update and uninstall through the real engine and the
// loopback distribution server with a signed catalog.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "launcher/admission/admission.hpp"
#include "launcher/artwork/artwork.hpp"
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
  // A launcher over the real engine and the server.
  void start_real() {
    launcher = Launcher::create(
        config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
        sink);
    sink->attach(launcher.get());
  }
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
  start_real();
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
  auto titles = [&] {
    return launcher->with_state([](const LauncherState& s) { return s.catalog.games.size(); });
  };
  start_real();
  refresh_catalog(*launcher);
  ASSERT_EQ(titles(), kMaxCatalogTitles);

  runtime::ScopedLogCapture logs;
  start_real();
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

// 20,000 titles sharing 16 images. The download fetches each image once, in the order the
// list first names it, and publishes every title once at its end with its images offered.
// A second run of the same list (two refreshes before the downloads ran) fetches nothing:
// by the time it runs the launcher's record of the cache holds every image.
TEST_F(RefreshEndToEnd, TitlesSharingImagesFetchEachImageOnce) {
  constexpr int kTitles = 20000;
  std::vector<std::string> images;
  for (int i = 0; i < 16; ++i) images.push_back("image " + std::to_string(i));
  // Slot s of title t shows image 4s + (t / 4^s) % 4: all 16 are named among the first titles.
  auto image_of = [&](int title, int slot) -> const std::string& {
    int step = 1;
    for (int i = 0; i < slot; ++i) step *= 4;
    return images[static_cast<std::size_t>(4 * slot + (title / step) % 4)];
  };
  auto id_of = [](int title) { return fmt::format("title-{:05}", title); };
  std::string body = R"({"games":[)";
  std::vector<std::string> first_named;
  for (int t = 0; t < kTitles; ++t) {
    ravn::test::OJson art = ravn::test::OJson::object();
    for (int slot = 0; slot < 4; ++slot) {
      const std::string& image = image_of(t, slot);
      art[std::array{"icon", "banner", "background", "logo"}[slot]] = ravn::test::blob_json(image);
      server.put_blob(id_of(t), image);
      const std::string digest = ravn::test::sha256_hex_of(image);
      if (std::find(first_named.begin(), first_named.end(), digest) == first_named.end())
        first_named.push_back(digest);
    }
    if (t > 0) body += ',';
    body += json::compact(test::signed_game(id_of(t), "T", {}, art).serialize());
  }
  server.put("/v1/catalog", body + "]}");
  start_real();

  std::vector<ArtworkJob> jobs;
  refresh_catalog(*launcher, [&](std::vector<ArtworkJob> listed) { jobs = std::move(listed); });
  auto blob_requests = [&] {
    std::vector<std::string> digests;
    for (const auto& r : server.requests()) {
      if (auto at = r.path.find("/blobs/"); at != std::string::npos) digests.push_back(r.path.substr(at + 7));
    }
    return digests;
  };

  sink->clear();
  cache_artwork(*launcher, jobs);
  EXPECT_EQ(blob_requests(), first_named);
  std::vector<std::string> published;
  for (const auto& view : sink->games()) published.push_back(view.id);
  ASSERT_EQ(published.size(), static_cast<std::size_t>(kTitles));
  for (int t = 0; t < kTitles; ++t) ASSERT_EQ(published[static_cast<std::size_t>(t)], id_of(t));
  const auto view = launcher->game_view(id_of(kTitles - 1));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->artwork.logo,
            launcher->assets().base + ravn::test::sha256_hex_of(image_of(kTitles - 1, 3)));

  // The same list again, as a second refresh before the downloads would have made it.
  cache_artwork(*launcher, jobs);
  EXPECT_EQ(blob_requests(), first_named);
}

// Three titles sharing images, through the real engine. "a" lists the shared icon with a
// wrong size: its download fails, and "b" and "c", which list it right, still get it. "b" and
// "c" share a banner the server lacks: it is asked for and logged once in the run.
TEST_F(RefreshEndToEnd, AWrongSizeKeepsNoSharedImageAndAFailedImageIsTriedOnce) {
  const std::string icon = "shared icon", banner = "missing banner";
  std::string body = R"({"games":[)";
  for (const std::string id : {"a", "b", "c"}) {
    ravn::test::OJson art = ravn::test::OJson::object();
    art["icon"] = ravn::test::blob_json(icon);
    if (id == "a") {
      art["icon"]["size"] = icon.size() + 1;
    } else {
      art["banner"] = ravn::test::blob_json(banner);
    }
    server.put_blob(id, icon);
    if (id != "a") body += ',';
    body += json::compact(test::signed_game(id, "T", {}, art).serialize());
  }
  server.put("/v1/catalog", body + "]}");
  start_real();
  std::vector<ArtworkJob> jobs;
  refresh_catalog(*launcher, [&](std::vector<ArtworkJob> listed) { jobs = std::move(listed); });
  ASSERT_EQ(jobs.size(), 5U);

  sink->clear();
  runtime::ScopedLogCapture logs;
  cache_artwork(*launcher, jobs);

  std::vector<std::string> asked;  // game and image of each blob request, in order
  for (const auto& r : server.requests()) {
    if (r.path.find("/blobs/") == std::string::npos) continue;
    const std::string game = r.path.substr(std::string("/v1/games/").size(), 1);
    asked.push_back(game + (r.path.ends_with(ravn::test::sha256_hex_of(icon)) ? " icon" : " banner"));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"a icon", "b icon", "b banner"}));
  std::vector<std::string> failed;
  for (const auto& r : logs.records(runtime::LogLevel::Warn, kLauncherLogTarget, "artwork download failed"))
    failed.push_back(r.fields.value("game", ""));
  EXPECT_EQ(failed, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> published;
  for (const auto& view : sink->games()) published.push_back(view.id);
  EXPECT_EQ(published, (std::vector<std::string>{"b", "c"}));
  const std::string icon_url = launcher->assets().base + ravn::test::sha256_hex_of(icon);
  for (const char* id : {"b", "c"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(launcher->game_view(id)->artwork.icon, icon_url);
    EXPECT_EQ(launcher->game_view(id)->artwork.banner, std::nullopt);
  }
}

}  // namespace
}  // namespace ravn::launcher

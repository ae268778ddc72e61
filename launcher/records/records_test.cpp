#include "launcher/records/records.hpp"

#include <gtest/gtest.h>

namespace ravn::launcher {
namespace {

TEST(GameViewJson, EmptyRecordHasEveryKeyInOrderWithNullsAndEmptyArtwork) {
  GameView v;
  v.id = "sample";
  v.name = "Sample";
  EXPECT_EQ(
      game_view_text(v),
      R"({"id":"sample","category":"game","name":"Sample","tagline":"","description":"","developer":"",)"
      R"("artwork":{},"links":[],"announcements":[],"availability":"available","channels":[],"install":null,)"
      R"("status":"not_installed","progress":null,"error":null,"conflicts":null})");
}

TEST(GameViewJson, FullRecord) {
  GameView v;
  v.id = "tool";
  v.category = Category::Software;
  v.name = "Tool \"X\"";
  v.tagline = "t";
  v.description = "d";
  v.developer = "dev";
  v.artwork.banner = "http://a/b";
  v.artwork.logo = "http://a/l";
  v.links.push_back(Link{"Site", "https://x.test/"});
  v.announcements.push_back({"n1", "Hi", "Body", "2026-01-02T03:04:05Z"});
  v.availability = Availability::Archived;
  v.channels.push_back({"beta", "Beta", "", "1.2.0", "01B", "2026-01-01T00:00:00Z", 42});
  v.channels.push_back({"stable", "Stable", "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  v.install = InstallInfo{"/g/tool", "beta", "1.2.0", "01B", 42, false, true};
  v.status = GameStatus::Paused;
  v.progress = OperationProgress{OperationPhase::Downloading, 1, 2, 3, 4, 5, std::nullopt};
  v.error = OperationError{"network", "m", true};
  v.conflicts = std::vector<std::string>{"a.txt", "b/c"};
  EXPECT_EQ(
      game_view_text(v),
      R"({"id":"tool","category":"software","name":"Tool \"X\"","tagline":"t","description":"d","developer":"dev",)"
      R"("artwork":{"banner":"http://a/b","logo":"http://a/l"},"links":[{"label":"Site","url":"https://x.test/"}],)"
      R"("announcements":[{"id":"n1","title":"Hi","body":"Body","publishedAt":"2026-01-02T03:04:05Z"}],)"
      R"("availability":"archived","channels":[{"id":"beta","displayName":"Beta","description":"","version":"1.2.0",)"
      R"("buildId":"01B","publishedAt":"2026-01-01T00:00:00Z","sizeBytes":42},{"id":"stable","displayName":"Stable",)"
      R"("description":"s","version":null,"buildId":null,"publishedAt":null,"sizeBytes":null}],)"
      R"("install":{"root":"/g/tool","channel":"beta","version":"1.2.0","buildId":"01B","sizeBytes":42,)"
      R"("autoUpdate":false,"updatesBlocked":true},"status":"paused","progress":{"phase":"downloading",)"
      R"("bytesDone":1,"bytesTotal":2,"filesDone":3,"filesTotal":4,"speedBps":5,"etaSecs":null},)"
      R"("error":{"code":"network","message":"m","retryable":true},"conflicts":{"paths":["a.txt","b/c"]}})");
}

TEST(SnapshotJson, KeysInOrderWithSettingsAndQueue) {
  Snapshot s;
  s.settings.library_dir = "/lib";
  s.queue = {"b", "a"};
  GameView g;
  g.id = "a";
  g.name = "A";
  s.games.push_back(g);
  EXPECT_EQ(
      snapshot_text(s),
      R"({"appVersion":"0.1.5","online":false,"catalogRefreshedAt":null,"refreshing":false,"games":[)"
      R"({"id":"a","category":"game","name":"A","tagline":"","description":"","developer":"","artwork":{},)"
      R"("links":[],"announcements":[],"availability":"available","channels":[],"install":null,)"
      R"("status":"not_installed","progress":null,"error":null,"conflicts":null}],)"
      R"("settings":{"libraryDir":"/lib","autoUpdateGames":true,"autoUpdateLauncher":true,)"
      R"("downloadConcurrency":4,"bandwidthLimitKbps":0,"launchOnStartup":false,"closeToTray":true,)"
      R"("notifications":true},"queue":["b","a"]})");
  s.online = true;
  s.catalog_refreshed_at = "2026-12-13T10:00:00Z";
  s.games.clear();
  s.queue.clear();
  EXPECT_NE(snapshot_text(s).find(R"("online":true,"catalogRefreshedAt":"2026-12-13T10:00:00Z")"),
            std::string::npos);
  EXPECT_NE(snapshot_text(s).find(R"("games":[],)"), std::string::npos);
  EXPECT_NE(snapshot_text(s).find(R"("queue":[]})"), std::string::npos);
}

TEST(Names, StatusesPhasesAndProgressMapping) {
  const std::pair<GameStatus, std::string_view> statuses[] = {
      {GameStatus::NotInstalled, "not_installed"},
      {GameStatus::Queued, "queued"},
      {GameStatus::Installing, "installing"},
      {GameStatus::Installed, "installed"},
      {GameStatus::UpdateAvailable, "update_available"},
      {GameStatus::Updating, "updating"},
      {GameStatus::Paused, "paused"},
      {GameStatus::Verifying, "verifying"},
      {GameStatus::Repairing, "repairing"},
      {GameStatus::Running, "running"},
      {GameStatus::Error, "error"}};
  for (const auto& [s, name] : statuses) EXPECT_EQ(game_status_name(s), name);
  EXPECT_EQ(operation_phase_name(OperationPhase::Verifying), "verifying");
  const Progress p{ProgressPhase::Committing, 9, 10, 1, 2, 0, std::nullopt};
  EXPECT_EQ(OperationProgress::from(p),
            (OperationProgress{OperationPhase::Committing, 9, 10, 1, 2, 0, std::nullopt}));
}

TEST(Rfc3339, DocumentTimesAreWrittenInUtc) {
  EXPECT_EQ(rfc3339(*DateTime::parse("2026-01-02T03:04:05+01:00")), "2026-01-02T02:04:05Z");
  EXPECT_EQ(rfc3339(*DateTime::parse("9999-12-31T23:00:00-02:00")), "");
}

}  // namespace
}  // namespace ravn::launcher

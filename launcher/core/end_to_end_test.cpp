// One install through the launcher, the real engine and the loopback distribution server.
#include <gtest/gtest.h>

#include "launcher/admission/admission.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

class EndToEnd : public test::LauncherFixture {
 protected:
  ravn::test::DistServer server;
  ravn::test::ReleasePublisher publisher{server};
};

TEST_F(EndToEnd, QueuedInstallReportsEachPhaseAndEndsWithItsNotification) {
  const ravn::test::FileTree files = {{"game.exe", "exe"}, {"data/a.pak", std::string(20000, 'a')}};
  const auto& release = publisher.publish(files);
  // Hold one blob long enough for the download phase to report at least once.
  server.add_fault("/v1/games/demo/blobs/" + ravn::test::sha256_hex_of(files.at("data/a.pak")),
                   ravn::test::Fault::delay_answer(std::chrono::milliseconds(600)));
  launcher = Launcher::create(
      config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
      sink);
  sink->attach(launcher.get());
  add_catalog(test::catalog_game("demo", "Demo Game", {test::ChannelSpec{"stable", release.build_id}}));

  const auto root = dir / "Library" / "demo";
  launcher->with_state([&](LauncherState& s) {
    ASSERT_TRUE(write_registration(s.registrations, test::registration("demo", root)));
    s.insert_operation("demo", OperationRequest{"stable", root, {}, {}, OperationKind::Install});
  });
  launcher->spawn_queue_worker();
  launcher->wake_and_publish("demo");
  sink->wait_until([&](const test::RecordingSink&) {
    return launcher->with_state([](const LauncherState& s) { return s.operations.empty(); }) &&
           !sink->notifications().empty();
  });

  std::vector<OperationPhase> phases;
  for (const auto& v : sink->games_of("demo"))
    if (v.progress && (phases.empty() || phases.back() != v.progress->phase))
      phases.push_back(v.progress->phase);
  EXPECT_EQ(phases, (std::vector<OperationPhase>{OperationPhase::Checking, OperationPhase::Downloading,
                                                 OperationPhase::Committing}));
  EXPECT_EQ(sink->notifications(), (std::vector<std::pair<std::string, std::string>>{
                                       {"Demo Game", "Demo Game is installed and ready to play."}}));
  EXPECT_EQ(ravn::test::read_tree(root), files);
  const auto view = launcher->game_view("demo");
  ASSERT_TRUE(view && view->install);
  EXPECT_EQ(view->status, GameStatus::Installed);
  EXPECT_EQ(view->install->build_id, release.build_id);
  EXPECT_EQ(view->install->size_bytes, 20003U);
  EXPECT_EQ(view->channels.at(0).size_bytes, 20003U);
}

// A release file whose name is longer than the system allows (90 characters of three
// bytes each): the install fails for good, so the failure does not offer a retry.
TEST_F(EndToEnd, AFileNameTooLongForTheSystemFailsTheInstallForGood) {
  std::string name;
  for (int i = 0; i < 90; ++i) name += "\xE6\x97\xA5";
  const auto& release = publisher.publish({{"game.exe", "exe"}, {"data/" + name, "deep"}});
  launcher = Launcher::create(
      config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
      sink);
  sink->attach(launcher.get());
  add_catalog(test::catalog_game("demo", "Demo Game", {test::ChannelSpec{"stable", release.build_id}}));

  ASSERT_TRUE(install(*launcher, "demo", "stable", (config.default_library() / "demo").string(), {}));
  launcher->spawn_queue_worker();
  launcher->wake_and_publish("demo");
  sink->wait_until([&](const test::RecordingSink&) {
    auto o = op("demo");
    return o && o->error;
  });
  const auto error = op("demo")->error;
  EXPECT_EQ(error->code, "io");
  EXPECT_FALSE(error->retryable);
}

}  // namespace
}  // namespace ravn::launcher

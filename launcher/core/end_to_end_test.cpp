// One install through the launcher, the real engine and the loopback distribution server.
#include <gtest/gtest.h>

#include "launcher/core/engine_adapter.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

class EndToEnd : public test::LauncherFixture {
 protected:
  // A launcher over the real engine and the server, with a first install of "demo" from the
  // build queued (the worker not started); the install folder.
  std::filesystem::path queue_first_install(const std::string& build_id) {
    launcher = Launcher::create(
        config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
        sink);
    sink->attach(launcher.get());
    add_catalog(test::catalog_game("demo", "Demo Game", {test::ChannelSpec{"stable", build_id}}));
    const auto root = dir / "Library" / "demo";
    launcher->with_state([&](LauncherState& s) {
      ASSERT_TRUE(write_registration(s.registrations, test::registration("demo", root)));
      s.insert_operation("demo", OperationRequest{"stable", root, {}, {}, OperationKind::Install});
    });
    return root;
  }

  ravn::test::DistServer server;
  ravn::test::ReleasePublisher publisher{server};
};

TEST_F(EndToEnd, QueuedInstallReportsEachPhaseAndEndsWithItsNotification) {
  const ravn::test::FileTree files = {{"game.exe", "exe"}, {"data/a.pak", std::string(20000, 'a')}};
  const auto& release = publisher.publish(files);
  // Hold one blob long enough for the download phase to report at least once.
  server.add_fault("/v1/games/demo/blobs/" + ravn::test::sha256_hex_of(files.at("data/a.pak")),
                   ravn::test::Fault::delay_answer(std::chrono::milliseconds(600)));
  const auto root = queue_first_install(release.build_id);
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

// Pause and cancel while the release is being found (the server accepts the request and
// never answers): the operation ends paused or cancelled, not with the network failure
// the stopped request would have come to.
struct StopWhileResolving {
  const char* name;
  bool stall_release_document;  // else the catalog
  bool cancel;                  // else pause
  // A repair of the installed title whose stored manifest is gone (so it fetches the
  // release again), else a first install.
  bool repair = false;
};

void PrintTo(const StopWhileResolving& row, std::ostream* os) { *os << row.name; }

class StopDuringResolution : public EndToEnd, public ::testing::WithParamInterface<StopWhileResolving> {};

TEST_P(StopDuringResolution, EndsTheOperationAsTheUserAsked) {
  const auto& row = GetParam();
  const auto& release = publisher.publish({{"game.exe", "exe"}});
  const std::string stalled =
      row.stall_release_document ? "/v1/games/demo/releases/" + release.build_id : "/v1/catalog";
  const auto root = queue_first_install(release.build_id);
  std::size_t requested_before = 0;
  if (row.repair) {
    launcher->run_operation("demo");
    ASSERT_TRUE(launcher->game_view("demo")->install);
    requested_before = server.requests_for(stalled).size();
    std::filesystem::remove(root / ".ravn" / "manifest.json");
    ASSERT_TRUE(launcher->enqueue("demo", OperationKind::Repair));
  }
  // Far longer than a stop may take; only a request that ignores the stop waits it out.
  server.add_fault(stalled, ravn::test::Fault::stall_head(std::chrono::seconds(20)));
  launcher->spawn_queue_worker();
  launcher->wake_and_publish("demo");
  ASSERT_TRUE(server.wait_for_requests(stalled, requested_before + 1));

  ASSERT_TRUE(row.cancel ? launcher->cancel_operation("demo") : launcher->pause("demo"));
  sink->wait_until([&](const test::RecordingSink&) {
    auto o = op("demo");
    return !o || !o->started;
  });
  if (row.cancel) {
    EXPECT_FALSE(op("demo"));
    // A cancelled first install leaves the title unregistered.
    EXPECT_FALSE(
        launcher->with_state([](const LauncherState& s) { return s.registrations.find("demo") != nullptr; }));
    EXPECT_EQ(status("demo"), GameStatus::NotInstalled);
  } else {
    ASSERT_TRUE(op("demo"));
    EXPECT_TRUE(op("demo")->paused);
    EXPECT_FALSE(op("demo")->error);
    EXPECT_EQ(status("demo"), GameStatus::Paused);
    EXPECT_EQ(op("demo")->request->kind, row.repair ? OperationKind::Repair : OperationKind::Install);
  }
  EXPECT_TRUE(queue().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, StopDuringResolution,
                         ::testing::Values(StopWhileResolving{"PauseWhileTheCatalogIsAwaited", false, false},
                                           StopWhileResolving{"CancelWhileTheCatalogIsAwaited", false, true},
                                           StopWhileResolving{"PauseWhileTheReleaseIsAwaited", true, false},
                                           StopWhileResolving{"PauseWhileARepairAwaitsTheRelease", true,
                                                              false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravn::launcher

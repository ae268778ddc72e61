// One install through the launcher, the real engine and the loopback distribution server.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/admission/admission.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "platform/fs/fs.hpp"
#include "ravn-engine/download/download.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/engine/fake_game/fake_game.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

class EndToEnd : public test::LauncherFixture {
 protected:
  // A launcher over the real engine and the server, with a first install of "demo" from the
  // build queued (the worker not started); the install folder. The engine's client waits
  // `read_timeout` for response data when one is given.
  std::filesystem::path queue_first_install(const std::string& build_id,
                                            std::optional<std::chrono::milliseconds> read_timeout = {}) {
    launcher = Launcher::create(
        config,
        [&](auto) {
          auto engine = read_timeout ? ravn::test::make_test_engine(server, *read_timeout)
                                     : ravn::test::make_test_engine(server);
          if (space_query) engine->set_space_query(space_query);
          return std::make_shared<EngineAdapter>(std::move(engine));
        },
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
  // The engine's free-space query when set; the volume's own otherwise.
  SpaceQuery space_query;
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

// The game started from its folder (outside the launcher) while an update downloads: the
// commit refuses with the running-game error and the folder keeps its build.
TEST_F(EndToEnd, AGameStartedDuringTheDownloadStopsTheUpdateAtTheCommit) {
  const std::string game = ravn::test::read_file(ravn::test::fake_game_path());
  const ravn::test::FileTree v1 = {{"bin/game.exe", game}, {"data.pak", "one"}};
  const auto& r1 = publisher.publish(v1, {.executable = "bin/game.exe"});
  launcher = Launcher::create(
      config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
      sink);
  sink->attach(launcher.get());
  const auto root = dir / "Library" / "demo";
  auto run = [&](const std::string& build_id, OperationKind kind) {
    add_catalog(test::catalog_game("demo", "Demo Game", {test::ChannelSpec{"stable", build_id}}));
    launcher->with_state([&](LauncherState& s) {
      if (!s.registrations.find("demo")) {
        ASSERT_TRUE(write_registration(s.registrations, test::registration("demo", root)));
      }
      s.insert_operation("demo", OperationRequest{"stable", root, {}, {}, kind});
    });
    launcher->wake_and_publish("demo");
  };
  auto settled = [&] {
    sink->wait_until([&](const test::RecordingSink&) {
      return launcher->with_state([](const LauncherState& s) {
        const Operation* op = s.operation("demo");
        return op == nullptr || op->error.has_value();
      });
    });
  };
  launcher->spawn_queue_worker();
  run(r1.build_id, OperationKind::Install);
  settled();
  ASSERT_EQ(ravn::test::read_file(root / "data.pak"), "one");

  const auto& r2 =
      publisher.publish({{"bin/game.exe", game}, {"data.pak", "two"}}, {.executable = "bin/game.exe"});
  auto gate = std::make_shared<ravn::test::FaultGate>();
  server.add_fault("/v1/games/demo/blobs/" + ravn::test::sha256_hex_of("two"), ravn::test::Fault::held(gate));
  run(r2.build_id, OperationKind::Update);
  ASSERT_TRUE(gate->wait_arrived());
  const auto exe = root / "bin/game.exe";
  std::filesystem::permissions(exe, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  const auto report = dir / "game.report";
  const std::vector<std::string> args{"--report=" + report.string(), "--stay"};
  auto started = ravn::test::start_program(exe, args, exe.parent_path());
  const bool running = started && ravn::test::wait_for_fake_game_report(report).has_value();
  // Opened whatever happened, so the worker is never left waiting on the server.
  gate->open();
  ASSERT_TRUE(started) << started.error().message;
  settled();
  EXPECT_TRUE(started->stop());
  ASSERT_TRUE(running);

  const auto view = launcher->game_view("demo");
  ASSERT_TRUE(view && view->error);
  EXPECT_EQ(view->error->code, "game_running");
  EXPECT_EQ(view->status, GameStatus::Error);
  ASSERT_TRUE(view->install);
  EXPECT_EQ(view->install->build_id, r1.build_id);
  EXPECT_EQ(ravn::test::read_tree(root), v1);
}

// Pause and cancel while the release is being found (the server accepts the request and
// never answers): the operation ends paused or cancelled, not with the network failure
// the stopped request would have come to, and promptly: the client would wait 120 s for
// the answer and the server stalls longer still, so only a request that sees the stop ends
// within the 30 s allowed.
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
  const auto root = queue_first_install(release.build_id, std::chrono::seconds(120));
  std::size_t requested_before = 0;
  if (row.repair) {
    launcher->run_operation("demo");
    ASSERT_TRUE(launcher->game_view("demo")->install);
    requested_before = server.requests_for(stalled).size();
    std::filesystem::remove(root / ".ravn" / "manifest.json");
    ASSERT_TRUE(launcher->enqueue("demo", OperationKind::Repair));
  }
  // Beyond the client's wait: the stall ends only with the server.
  server.add_fault(stalled, ravn::test::Fault::stall_head(std::chrono::seconds(600)));
  launcher->spawn_queue_worker();
  launcher->wake_and_publish("demo");
  ASSERT_TRUE(server.wait_for_requests(stalled, requested_before + 1));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(row.cancel ? launcher->cancel_operation("demo") : launcher->pause("demo"));
  sink->wait_until([&](const test::RecordingSink&) {
    auto o = op("demo");
    return !o || !o->started;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30))
      << "the stop waited for the stalled request";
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

// A release file whose name is longer than the system allows (90 characters of three
// bytes each): the install fails for good, so the engine tries it once and the failure does
// not offer a retry.
TEST_F(EndToEnd, AFileNameTooLongForTheSystemFailsTheInstallForGood) {
  runtime::ScopedLogCapture logs;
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
  // Each try after the first leaves a WARN record; each blob is asked for at most once.
  EXPECT_EQ(logs.records(runtime::LogLevel::Warn, kDownloadLogTarget, "download failed; retrying").size(),
            0U);
  std::map<std::string, int> blob_requests;
  for (const auto& r : server.requests())
    if (r.path.find("/blobs/") != std::string::npos) ++blob_requests[r.path];
  for (const auto& [path, n] : blob_requests) EXPECT_LE(n, 1) << path;
}

// A download write that finds the disk or the quota full while a terabyte is reported free
// (file entries or a quota the query cannot see ran out): the page shows the full disk
// without figures that would contradict it.
class FullDiskWithRoomReported : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(FullDiskWithRoomReported, ShowsTheFullDiskWithoutFigures) {
  const auto& release = publisher.publish({{"game.exe", std::string(3000, 'g')}});
  space_query = [](const std::filesystem::path&) -> EngineResult<std::uint64_t> {
    return std::uint64_t{1} << 40;
  };
  queue_first_install(release.build_id);
  platform::ScopedFaults faults;
  platform::FaultInjection::fail_os(platform::FaultOp::Write, GetParam(), 100, "parts/game.exe");

  launcher->run_operation("demo");
  const auto view = launcher->game_view("demo");
  ASSERT_TRUE(view && view->error);
  EXPECT_EQ(view->error->code, "io");
  EXPECT_EQ(view->error->message, "The disk or your disk quota is full. Free some space, then try again.");
  EXPECT_EQ(platform::FaultInjection::injected(platform::FaultOp::Write), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, FullDiskWithRoomReported, ::testing::Values(ENOSPC, EDQUOT),
                         [](const auto& info) {
                           return std::string(info.param == ENOSPC ? "NoSpace" : "Quota");
                         });

}  // namespace
}  // namespace ravn::launcher

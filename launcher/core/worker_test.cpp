// The queue pump and the operation worker with the scripted engine, the races around
// them, and the game-exit watcher.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

using test::catalog_game;
using test::ChannelSpec;
using test::installed_state;
using test::Latch;
using test::ScriptedEngine;

class Worker : public test::LauncherFixture {
 protected:
  void SetUp() override {
    start();
    // Listed, so that they have views; no release on the channel, so no update is pending.
    for (const char* id : {"a", "b", "c", "d", "e", "g"})
      add_catalog(catalog_game(id, id, {ChannelSpec{"stable", {}}}));
  }
  // Waits until the title has no record and is off the queue (its run has ended for good).
  void wait_done(const std::string& id) {
    sink->wait_until([&](const test::RecordingSink&) { return !op(id); });
  }
  void wait_status(const std::string& id, GameStatus want) {
    sink->wait_until([&](const test::RecordingSink&) { return status(id) == want; });
  }
};

TEST_F(Worker, InstallRunsPublishesProgressAndEndsWithItsNotification) {
  add_catalog(catalog_game("sample", "Sample Quest", {ChannelSpec{"stable", "B1"}}));
  admit("sample", OperationKind::Install, {ShortcutLocation::Desktop, ShortcutLocation::StartMenu});
  engine->resolve_to("sample", "B1");
  std::vector<ShortcutLocation> asked;
  launcher->set_shortcut_writer(
      [&](const ShortcutRequest& r) -> std::expected<std::filesystem::path, std::string> {
        asked.push_back(r.location);
        EXPECT_EQ(r.name, "Sample Quest");
        EXPECT_EQ(r.target, root_of("sample") / "bin/game.exe");
        if (r.location == ShortcutLocation::Desktop) return std::unexpected(std::string("no desktop"));
        return config.data_dir / "menu" / "sample.desktop";
      });
  runtime::ScopedLogCapture logs;
  sink->clear();
  launcher->spawn_queue_worker();
  wait_done("sample");
  sink->wait_until([](const test::RecordingSink& s) { return !s.snapshots().empty(); });

  std::vector<std::pair<GameStatus, std::optional<OperationPhase>>> seen;
  for (const auto& v : sink->games_of("sample"))
    seen.emplace_back(v.status, v.progress ? std::optional(v.progress->phase) : std::nullopt);
  const std::vector<std::pair<GameStatus, std::optional<OperationPhase>>> want = {
      {GameStatus::Installing, OperationPhase::Checking},  // start of the run
      {GameStatus::Installing, OperationPhase::Checking},  // first report
      {GameStatus::Installing, OperationPhase::Downloading},
      {GameStatus::Installing, OperationPhase::Committing},
      {GameStatus::Installed, std::nullopt},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(sink->notifications(), (std::vector<std::pair<std::string, std::string>>{
                                       {"Sample Quest", "Sample Quest is installed and ready to play."}}));
  EXPECT_EQ(asked, (std::vector<ShortcutLocation>{ShortcutLocation::Desktop, ShortcutLocation::StartMenu}));
  EXPECT_EQ(logs.records(runtime::LogLevel::Warn, kLauncherLogTarget, "could not create shortcut").size(),
            1U);
  EXPECT_EQ(logs.records(runtime::LogLevel::Info, kLauncherLogTarget, "operation complete").size(), 1U);
  EXPECT_TRUE(queue().empty());
  launcher->with_state([&](const LauncherState& s) {
    const Registration* reg = s.registrations.find("sample");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->shortcuts,
              std::vector<std::filesystem::path>{config.data_dir / "menu" / "sample.desktop"});
    EXPECT_TRUE(s.installed.contains("sample"));
  });
}

TEST_F(Worker, UpdateOfSoftwareAndRepairNotifications) {
  add_catalog(catalog_game("tool", "Tool", {ChannelSpec{"stable", "B2", "1.1.0"}}, Category::Software));
  add_title("tool", installed_state("tool", "B1", "1.0.0", "stable"));
  ASSERT_TRUE(launcher->enqueue("tool", OperationKind::Update));
  launcher->spawn_queue_worker();
  wait_done("tool");
  ASSERT_TRUE(launcher->enqueue("tool", OperationKind::Repair));
  wait_done("tool");
  add_title("gone");
  admit("gone", OperationKind::Update);
  wait_done("gone");
  // The notification goes out after the record is gone; the snapshot after it.
  sink->wait_until([](const test::RecordingSink& s) { return s.notifications().size() >= 2; });
  EXPECT_EQ(sink->notifications(), (std::vector<std::pair<std::string, std::string>>{
                                       {"Tool", "Tool was updated and ready to use."},
                                       {"gone", "gone was updated and ready to play."}}));
}

TEST_F(Worker, FailureIsRecordedOffTheQueueWithOneWarning) {
  add_title("g");
  admit("g");
  engine->script_resolve("g", [](auto, auto) -> EngineResult<ReleaseRef> {
    return std::unexpected(EngineError(EngineError::Network{"connection refused"}));
  });
  runtime::ScopedLogCapture logs;
  launcher->spawn_queue_worker();
  wait_status("g", GameStatus::Error);
  const Operation o = *op("g");
  EXPECT_FALSE(o.started);
  EXPECT_FALSE(o.control);
  EXPECT_FALSE(o.progress);
  EXPECT_EQ(o.error, (OperationError{"network", std::string(user_message(EngineError::Network{})), true}));
  EXPECT_TRUE(queue().empty());
  auto warns = logs.records(runtime::LogLevel::Warn, kLauncherLogTarget, "operation failed");
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0].fields["code"], "network");
  EXPECT_EQ(warns[0].fields["game"], "g");
  // Resume retries it.
  ASSERT_TRUE(launcher->resume("g"));
  wait_done("g");
  EXPECT_EQ(status("g"), GameStatus::Installed);
}

TEST_F(Worker, ConflictsThenMoveAsideAcceptsBothStops) {
  add_title("g");
  admit("g");
  engine->script_install("g", [](InstallRun&) -> EngineResult<InstalledState> {
    return std::unexpected(EngineError(EngineError::Conflicts{{"a.txt"}}));
  });
  engine->script_install("g", [](InstallRun&) -> EngineResult<InstalledState> {
    return std::unexpected(EngineError(EngineError::Conflicts{{"b.txt"}}));
  });
  runtime::ScopedLogCapture logs;
  launcher->spawn_queue_worker();
  sink->wait_until([&](const test::RecordingSink&) { return op("g") && op("g")->conflicts; });
  EXPECT_FALSE(op("g")->progress);
  EXPECT_TRUE(queue().empty());
  ASSERT_TRUE(launcher->resolve_conflicts("g", ConflictAction::MoveAside));
  sink->wait_until([&](const test::RecordingSink&) {
    return engine->installs().size() == 2 && op("g") && op("g")->conflicts;
  });
  ASSERT_TRUE(launcher->resolve_conflicts("g", ConflictAction::MoveAside));
  wait_done("g");
  const auto calls = engine->installs();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_TRUE(calls[0].displace.empty());
  EXPECT_EQ(calls[1].displace, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(calls[2].displace, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(logs.records(runtime::LogLevel::Warn, kLauncherLogTarget, "operation failed").empty());
}

TEST_F(Worker, PauseDuringDownloadKeepsProgressAndResumeRunsAgain) {
  add_title("g");
  admit("g");
  auto held = std::make_shared<Latch>();
  engine->script_install("g", ScriptedEngine::hold_until_stopped(held));
  launcher->spawn_queue_worker();
  held->wait_arrived();
  ASSERT_TRUE(launcher->pause("g"));
  EXPECT_TRUE(op("g")->started) << "the worker records the pause";
  ASSERT_TRUE(launcher->pause("g"));
  held->open();
  wait_status("g", GameStatus::Paused);
  ASSERT_TRUE(op("g")->progress);
  EXPECT_EQ(op("g")->progress->phase, OperationPhase::Downloading);
  EXPECT_TRUE(queue().empty());
  ASSERT_TRUE(launcher->resume("g"));
  wait_done("g");
  EXPECT_EQ(engine->installs().size(), 2U);
}

TEST_F(Worker, CancelDuringDownloadForgetsAFirstInstallWithoutAWarning) {
  add_title("g");
  admit("g");
  auto held = std::make_shared<Latch>();
  engine->script_install("g", ScriptedEngine::hold_until_stopped(held));
  runtime::ScopedLogCapture logs;
  launcher->spawn_queue_worker();
  held->wait_arrived();
  ASSERT_TRUE(launcher->pause("g"));
  ASSERT_TRUE(launcher->cancel_operation("g"));  // a cancel after a pause still cancels
  held->open();
  sink->wait_until([&](const test::RecordingSink&) {
    return launcher->with_state([](const LauncherState& s) { return s.registrations.entries.empty(); });
  });
  EXPECT_FALSE(op("g"));
  EXPECT_TRUE(logs.records(runtime::LogLevel::Warn, kLauncherLogTarget, "operation failed").empty());
}

// The pump takes the first runnable title and marks it started in one hold of the lock; a
// worker asked to run a record that was paused (or cancelled) meanwhile returns quietly.
TEST_F(Worker, PausedOrVanishedRecordIsNotRunAndAPausedTitleIsPassedOver) {
  add_title("a");
  add_title("b");
  admit("a");
  admit("b");
  ASSERT_TRUE(launcher->pause("a"));
  launcher->run_operation("a");
  launcher->run_operation("nobody");
  EXPECT_TRUE(engine->installs().empty());
  EXPECT_EQ(status("a"), GameStatus::Paused);
  launcher->spawn_queue_worker();
  wait_done("b");
  ASSERT_EQ(engine->installs().size(), 1U);
  EXPECT_EQ(engine->installs()[0].game_id, "b");
  EXPECT_TRUE(op("a")->paused);
}

// While A runs, B waits; a pause of B before the pump reaches it must hold.
TEST_F(Worker, PauseBetweenAdmissionAndStartHolds) {
  add_title("a");
  add_title("b");
  admit("a");
  admit("b");
  auto held = std::make_shared<Latch>();
  engine->script_install("a", [held](InstallRun& run) -> EngineResult<InstalledState> {
    held->arrive_and_wait();
    (void)run;
    return installed_state("a", "B1", "1.0.0", "stable");
  });
  launcher->spawn_queue_worker();
  held->wait_arrived();
  ASSERT_TRUE(launcher->pause("b"));
  held->open();
  wait_done("a");
  ASSERT_TRUE(launcher->enqueue("a", OperationKind::Update));  // the pump looks again after this run
  wait_done("a");
  for (const auto& call : engine->installs()) EXPECT_NE(call.game_id, "b");
  EXPECT_TRUE(op("b")->paused);
}

// B waits behind A; its cancel is slow (the staged data is being discarded) and A ends
// meanwhile. The pump must not take B in that time.
TEST_F(Worker, CancelOfAQueuedInstallIsOutOfThePumpsReachAtOnce) {
  add_title("a");
  admit("a");
  admit("b");
  launcher->with_state([](LauncherState& s) { s.operation("b")->staging_key = "B0"; });
  auto a_held = std::make_shared<Latch>();
  engine->script_install("a", [a_held](InstallRun&) -> EngineResult<InstalledState> {
    a_held->arrive_and_wait();
    return installed_state("a", "B1", "1.0.0", "stable");
  });
  auto discard_held = std::make_shared<Latch>();
  engine->hold_discard(discard_held);
  launcher->spawn_queue_worker();
  a_held->wait_arrived();
  std::thread cancel([&] { EXPECT_TRUE(launcher->cancel_operation("b")); });
  discard_held->wait_arrived();
  a_held->open();
  wait_done("a");
  // Queued behind b: the pump reaches a only after passing b.
  ASSERT_TRUE(launcher->enqueue("a", OperationKind::Update));
  wait_done("a");
  discard_held->open();
  cancel.join();
  for (const auto& call : engine->installs()) EXPECT_NE(call.game_id, "b");
  EXPECT_FALSE(op("b"));
  EXPECT_FALSE(
      launcher->with_state([](const LauncherState& s) { return s.registrations.find("b") != nullptr; }));
}

// An uninstall that lands while start-up recovery of the title runs: the reload must not
// bring back an installed state for a title that is no longer registered.
TEST_F(Worker, UninstallDuringStartupRecoveryLeavesNoOrphanInstall) {
  add_title("g", installed_state("g", "B1", "1.0.0", "stable"));
  launcher->with_state([](LauncherState& s) { s.installed.clear(); });
  auto held = std::make_shared<Latch>();
  engine->hold_recovery(root_of("g"), held);
  std::thread startup([&] { launcher->recover_and_reload(); });
  held->wait_arrived();
  launcher->with_state([](LauncherState& s) {
    (void)remove_registration(s.registrations, "g");
    s.installed.erase("g");
  });
  held->open();
  startup.join();
  launcher->with_state([](const LauncherState& s) { EXPECT_TRUE(s.installed.empty()); });
  EXPECT_FALSE(launcher->game_view("g")->install);
}

TEST_F(Worker, MissingRegistrationIsRecreatedBeforeTheInstalledStateIsStored) {
  admit("g");
  launcher->with_state([](LauncherState& s) { s.registrations.entries.clear(); });
  launcher->spawn_queue_worker();
  wait_done("g");
  launcher->with_state([&](const LauncherState& s) {
    ASSERT_TRUE(s.installed.contains("g"));
    const Registration* reg = s.registrations.find("g");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->root, root_of("g"));
  });
  EXPECT_TRUE(std::filesystem::exists(config.games_dir() / "g.json"));
}

TEST_F(Worker, StoppingTheWorkerPausesTheRunningOperation) {
  add_title("g");
  admit("g");
  auto held = std::make_shared<Latch>();
  engine->script_install("g", [held](InstallRun& run) -> EngineResult<InstalledState> {
    held->arrive_and_wait();
    run.control.wait();
    return std::unexpected(run.control.stop_error());
  });
  launcher->spawn_queue_worker();
  held->wait_arrived();
  held->open();
  launcher->stop_queue_worker();
  EXPECT_TRUE(op("g")->paused);
  EXPECT_FALSE(op("g")->started);
}

TEST_F(Worker, VerifyProgressSinkReportsBytesWithoutFiles) {
  add_catalog(catalog_game("g", "G", {ChannelSpec{"stable", "B1"}}));
  add_title("g", installed_state("g", "B1", "1.0.0", "stable"));
  launcher->with_state([](LauncherState& s) { s.operations["g"].verifying = true; });
  auto progress = launcher->verify_progress_sink("g");
  progress(40, 100);
  const GameView v = sink->games_of("g").back();
  EXPECT_EQ(v.status, GameStatus::Verifying);
  EXPECT_EQ(v.progress, (OperationProgress{OperationPhase::Verifying, 40, 100, 0, 0, 0, std::nullopt}));
}

// The game holds its due update back; when it exits, the watcher queues the update and
// the worker runs it.
TEST_F(Worker, ExitWatcherEndsRunningThenTheHeldBackAutomaticUpdateRuns) {
  add_catalog(catalog_game("g", "G", {ChannelSpec{"stable", "B2", "1.1.0"}}));
  add_title("g", installed_state("g", "B1", "1.0.0", "stable"));
  engine->resolve_to("g", "B2");
  launcher->spawn_queue_worker();
  auto exit = std::make_shared<Latch>();
  runtime::ScopedLogCapture logs;
  launcher->start_exit_watcher("g", 4242, [exit] {
    exit->arrive_and_wait();
    return std::string("ExitStatus(0)");
  });
  exit->wait_arrived();
  EXPECT_EQ(status("g"), GameStatus::Running);
  launcher->queue_auto_updates();
  EXPECT_TRUE(queue().empty()) << "no update while the game runs";
  exit->open();
  sink->wait_until([&](const test::RecordingSink&) {
    return !op("g") && launcher->with_state([](const LauncherState& s) {
      const StoredInstall* i = s.installed_state("g");
      return i != nullptr && i->state.build_id == "B2";
    });
  });
  const auto calls = engine->installs();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].kind, OperationKind::Update);
  std::vector<std::string> said;
  for (const auto& r : logs.records())
    if (r.message == "game exited" || r.message == "auto-update queued") said.push_back(r.message);
  EXPECT_EQ(said, (std::vector<std::string>{"game exited", "auto-update queued"}));
  auto exited = logs.records(runtime::LogLevel::Info, kLauncherLogTarget, "game exited");
  ASSERT_EQ(exited.size(), 1U);
  EXPECT_EQ(exited[0].fields["status"], "ExitStatus(0)");
  EXPECT_EQ(status("g"), GameStatus::Installed);
}

// A bounded random run of the calls the page and the worker make at once. Fixed seeds; the
// invariants are checked under the lock after every call.
TEST_F(Worker, StressKeepsTheQueueInvariants) {
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  for (const auto& id : ids) add_title(id);
  launcher->spawn_queue_worker();
  std::atomic<int> broken{0};
  const auto check = [&] {
    launcher->with_state([&](const LauncherState& s) {
      std::set<std::string> seen(s.queue.begin(), s.queue.end());
      if (seen.size() != s.queue.size()) ++broken;
      int started = 0;
      for (const auto& [id, o] : s.operations) {
        if (o.started) {
          ++started;
          if (!o.control) ++broken;
        }
      }
      if (started > 1) ++broken;
      for (const auto& [id, i] : s.installed)
        if (s.registrations.find(id) == nullptr) ++broken;
    });
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < 150; ++i) {
        const std::string& id = ids[rng() % ids.size()];
        switch (rng() % 6) {
          case 0:
            (void)launcher->enqueue(id, OperationKind::Update);
            break;
          case 1:
            (void)launcher->pause(id);
            break;
          case 2:
            (void)launcher->resume(id);
            break;
          case 3:
            (void)launcher->cancel_operation(id);
            break;
          case 4:
            launcher->with_state([&](LauncherState& s) {
              Operation& o = s.operations[id];
              if (o.started) return;
              o.verifying = true;
            });
            launcher->verify_progress_sink(id)(1, 2);
            launcher->with_state([&](LauncherState& s) {
              Operation* o = s.operation(id);
              if (o != nullptr && !o->started) {
                o->verifying = false;
                if (!o->request) s.operations.erase(id);
              }
            });
            break;
          default:
            launcher->with_state([&](LauncherState& s) {
              if (!s.registrations.find(id))
                (void)write_registration(s.registrations, test::registration(id, root_of(id)));
            });
            break;
        }
        check();
      }
    });
  }
  for (auto& t : threads) t.join();
  launcher->stop_queue_worker();
  check();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace ravn::launcher

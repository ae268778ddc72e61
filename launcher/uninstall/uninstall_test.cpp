#include "launcher/uninstall/uninstall.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/core/engine_adapter.hpp"
#include "launcher/game_choices/game_choices.hpp"
#include "launcher/verification/verification.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/fixture.hpp"
#include "testsupport/launcher/serving_fixture.hpp"

namespace ravn::launcher {
namespace {

class Uninstall : public test::ServingFixture {
 protected:
  void SetUp() override {
    start_serving();
    add_title("g", test::installed_state("g", "B1", "1.0.0", "stable"));
    launcher->with_state([](LauncherState& s) {
      Registration reg = *s.registrations.find("g");
      reg.shortcuts = {"/desk/G.desktop"};
      ASSERT_TRUE(write_registration(s.registrations, reg));
    });
  }
  std::string code_of(const std::expected<UninstallResult, CommandError>& r) {
    return r ? "ok" : r.error().code;
  }
};

TEST_F(Uninstall, ForgetsTheTitleRemovesShortcutsAndListsKeptPathsInOrder) {
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  serving->on_uninstall = [](const std::filesystem::path&) -> EngineResult<UninstallFindings> {
    return UninstallFindings{{"b/changed.txt", "a/changed.txt"}, {"saves", "notes.txt"}};
  };
  std::vector<std::filesystem::path> removed;
  sink->clear();
  auto r = uninstall_game(*launcher, "g", [&](std::string_view, const auto& paths) { removed = paths; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kept_paths,
            (std::vector<std::string>{"b/changed.txt", "a/changed.txt", (root_of("g") / "saves").string(),
                                      (root_of("g") / "notes.txt").string()}));
  EXPECT_EQ(serialize_uninstall_result(*r).dump(), R"({"keptPaths":["b/changed.txt","a/changed.txt",")" +
                                                       (root_of("g") / "saves").string() + R"(",")" +
                                                       (root_of("g") / "notes.txt").string() + R"("]})");
  EXPECT_EQ(removed, std::vector<std::filesystem::path>{"/desk/G.desktop"});
  EXPECT_FALSE(op("g"));
  EXPECT_TRUE(queue().empty());
  launcher->with_state([](const LauncherState& s) {
    EXPECT_FALSE(s.registrations.find("g"));
    EXPECT_FALSE(s.installed_state("g"));
  });
  EXPECT_FALSE(std::filesystem::exists(config.games_dir() / "g.json"));
  EXPECT_EQ(sink->order(), std::vector<std::string>{"ravn://snapshot"});
}

TEST_F(Uninstall, RefusalsChangeNothing) {
  EXPECT_EQ(code_of(uninstall_game(*launcher, "nobody")), "not_installed");
  launcher->with_state([](LauncherState& s) { s.running["g"] = 7; });
  EXPECT_EQ(code_of(uninstall_game(*launcher, "g")), "game_running");
  launcher->with_state([](LauncherState& s) {
    s.running.clear();
    s.operations["g"].verifying = true;
  });
  EXPECT_EQ(code_of(uninstall_game(*launcher, "g")), "busy");
  launcher->with_state([](LauncherState& s) { s.operations.clear(); });
  // A queued update leaves the queue while the engine works and is back at its place when
  // the engine fails.
  add_title("h", test::installed_state("h", "B1", "1.0.0", "stable"));
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  ASSERT_TRUE(launcher->enqueue("h", OperationKind::Update));
  sink->clear();
  serving->on_uninstall = [&](const std::filesystem::path&) -> EngineResult<UninstallFindings> {
    EXPECT_EQ(queue(), std::vector<std::string>{"h"});
    return std::unexpected(EngineError(EngineError::Busy{}));
  };
  EXPECT_EQ(code_of(uninstall_game(*launcher, "g")), "busy");
  EXPECT_EQ(queue(), (std::vector<std::string>{"g", "h"}));
  ASSERT_TRUE(op("g"));
  EXPECT_TRUE(op("g")->runnable());
  EXPECT_TRUE(sink->order().empty());
  launcher->with_state([](const LauncherState& s) {
    EXPECT_TRUE(s.registrations.find("g"));
    EXPECT_TRUE(s.installed_state("g"));
  });
}

// An update admitted while the engine removes the files (what a refresh landing then
// queues) waits for the outcome: the removal failed, so it runs, the worker being woken
// for it.
TEST_F(Uninstall, AnUpdateAdmittedDuringAFailedRemovalWaitsThenRuns) {
  count_worker_sleeps();
  launcher->spawn_queue_worker();
  wait_worker_asleep(1);
  serving->on_uninstall = [&](const std::filesystem::path&) -> EngineResult<UninstallFindings> {
    EXPECT_TRUE(launcher->enqueue("g", OperationKind::Update));
    wait_worker_asleep(2);  // woken by the admission, it passed over the update
    EXPECT_TRUE(engine->installs().empty()) << "the update ran during the removal";
    return std::unexpected(EngineError(EngineError::Busy{}));
  };
  EXPECT_EQ(code_of(uninstall_game(*launcher, "g")), "busy");
  sink->wait_until([&](const test::RecordingSink&) { return !op("g"); });
  ASSERT_EQ(engine->installs().size(), 1U);
  EXPECT_EQ(engine->installs()[0].kind, OperationKind::Update);
}

// The shell's remover, over real shortcut files: the title's own go, everything else that
// the registration names stays, with a line for each.
TEST_F(Uninstall, RemovesTheTitlesShortcutsAndLeavesForeignOnes) {
  namespace fs = std::filesystem;
  config.start_menu_dir = dir / "applications";
  fs::create_directories(*config.desktop_dir);
  auto request = [](ShortcutLocation where) { return ShortcutRequest{"g", "G", "/none", where}; };
  auto on_desk = create_shortcut_file(config, request(ShortcutLocation::Desktop));
  auto in_menu = create_shortcut_file(config, request(ShortcutLocation::StartMenu));
  ASSERT_TRUE(on_desk && in_menu);
  auto other =
      create_shortcut_file(config, ShortcutRequest{"g-beta", "G Beta", "/none", ShortcutLocation::Desktop});
  ASSERT_TRUE(other);
  const fs::path users = *config.desktop_dir / "Notes.desktop";
  ravn::test::write_file(users, "[Desktop Entry]\nExec=/usr/bin/editor --launch g notes.txt\n");
  const fs::path elsewhere = dir / "G.desktop";
  fs::copy_file(*on_desk, elsewhere);
  const std::vector<fs::path> recorded = {*on_desk, *in_menu, *other, users, elsewhere};
  launcher->with_state([&](LauncherState& s) {
    Registration reg = *s.registrations.find("g");
    reg.shortcuts = recorded;
    ASSERT_TRUE(write_registration(s.registrations, reg));
  });

  serving->on_uninstall = [](const std::filesystem::path&) -> EngineResult<UninstallFindings> {
    return UninstallFindings{};
  };
  runtime::ScopedLogCapture logs;
  auto result = uninstall_game(*launcher, "g", shortcut_remover(config));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(fs::exists(*on_desk));
  EXPECT_FALSE(fs::exists(*in_menu));
  EXPECT_TRUE(fs::exists(*other));
  EXPECT_TRUE(fs::exists(users));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_directory(*config.start_menu_dir));
  std::vector<std::string> left;
  for (const auto& r :
       logs.records(runtime::LogLevel::Info, kShortcutLogTarget, "leaving shortcut that no longer matches"))
    left.push_back(r.fields["path"].get<std::string>());
  EXPECT_EQ(left, (std::vector<std::string>{other->string(), users.string(), elsewhere.string()}));
  EXPECT_TRUE(logs.records(runtime::LogLevel::Warn, kShortcutLogTarget).empty());
}

// The real engine and the loopback server, with the title installed; an uninstall started
// with `hold_removal` armed stops inside the engine, under the install lock, where it asks
// whether the game runs, until the latch opens.
class HeldRemoval : public test::LauncherFixture {
 protected:
  void install_title() {
    publisher.publish({{"game.exe", "exe v1"}, {"data/a.pak", "aaa"}});
    auto engine = ravn::test::make_test_engine(server);
    engine->set_process_lister([this]() -> platform::IoResult<std::vector<platform::ProcessEntry>> {
      if (armed.exchange(false)) hold->arrive_and_wait();
      return std::vector<platform::ProcessEntry>{};
    });
    launcher = Launcher::create(
        config, [&](auto) { return std::make_shared<EngineAdapter>(engine); }, sink);
    sink->attach(launcher.get());
    admit(id);
    launcher->run_operation(id);
    ASSERT_EQ(status(id), GameStatus::Installed);
  }
  // Starts the uninstall on a thread of its own and waits until the engine holds it.
  void start_held_uninstall() {
    armed = true;
    uninstalling = std::thread([this] { removed = uninstall_game(*launcher, id); });
    hold->wait_arrived();
  }
  // Lets the removal go on and checks that it succeeded.
  void finish_uninstall() {
    hold->open();
    uninstalling.join();
    ASSERT_TRUE(removed && *removed) << (removed ? removed->error().message : "no answer");
  }
  void TearDown() override {
    hold->open();
    if (uninstalling.joinable()) uninstalling.join();
    test::LauncherFixture::TearDown();
  }

  ravn::test::DistServer server;
  ravn::test::ReleasePublisher publisher{server};
  const std::string id = publisher.game_id();
  std::shared_ptr<test::Latch> hold = std::make_shared<test::Latch>();
  std::atomic<bool> armed{false};
  std::thread uninstalling;
  std::optional<std::expected<UninstallResult, CommandError>> removed;
};

// A verification asked for while the engine removes the files is refused: admitted, it would
// end after the removal and bring back a record (an error) for a title that is gone.
TEST_F(HeldRemoval, AVerificationMeanwhileIsRefusedAndLeavesNothingBehind) {
  install_title();
  start_held_uninstall();
  const auto verified = verify_game(launcher, id);
  EXPECT_EQ(verified ? std::string("admitted") : verified.error().code + ": " + verified.error().message,
            "busy: An operation is already running for this game.");
  EXPECT_FALSE(op(id));
  finish_uninstall();
  // An admitted check would be under way still: its end is what would bring the record back.
  sink->wait_until([&](const test::RecordingSink&) { return !op(id) || !op(id)->verifying; });

  EXPECT_FALSE(std::filesystem::exists(root_of(id)));
  EXPECT_FALSE(op(id));
  EXPECT_EQ(status(id), std::nullopt);
  for (const auto& view : sink->games_of(id)) EXPECT_NE(view.status, GameStatus::Verifying);
}

// An update queued before the uninstall, or admitted while the engine removes the files,
// must not start before the removal ends, or it would install the title again.
class UninstallWithUpdate : public HeldRemoval, public ::testing::WithParamInterface<bool> {
 protected:
  bool admitted_during() const { return GetParam(); }
};

TEST_P(UninstallWithUpdate, TheUpdateNeverStartsAndTheTitleStaysGone) {
  namespace fs = std::filesystem;
  install_title();

  ravn::test::ReleaseOptions newer;
  newer.version = "1.1.0";
  publisher.publish({{"game.exe", "exe v2"}, {"data/a.pak", "bbb"}}, newer);
  // Behind the update a title the server does not know: once its run has failed, the
  // worker has passed over the update's place in the queue.
  if (!admitted_during()) {
    ASSERT_TRUE(launcher->enqueue(id, OperationKind::Update));
    admit("unknown");
    ASSERT_EQ(queue(), (std::vector<std::string>{id, "unknown"}));
  }

  sink->clear();
  start_held_uninstall();
  if (admitted_during()) {
    ASSERT_TRUE(launcher->enqueue(id, OperationKind::Update));
    admit("unknown");
  }
  launcher->spawn_queue_worker();
  sink->wait_until([&](const test::RecordingSink&) {
    auto other = op("unknown");
    return other && other->error;
  });
  for (const auto& view : sink->games_of(id)) EXPECT_FALSE(view.progress) << "the update started";
  finish_uninstall();

  EXPECT_FALSE(fs::exists(root_of(id)));
  EXPECT_FALSE(op(id));
  EXPECT_EQ(queue(), std::vector<std::string>{});
  launcher->with_state([&](const LauncherState& s) {
    EXPECT_FALSE(s.registrations.find(id));
    EXPECT_FALSE(s.installed_state(id));
  });
}

INSTANTIATE_TEST_SUITE_P(QueuedBeforeOrAdmittedDuring, UninstallWithUpdate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AdmittedDuring" : "QueuedBefore"; });

}  // namespace
}  // namespace ravn::launcher

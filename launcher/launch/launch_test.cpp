/*
 * Checks launch_game's refusals, its running bookkeeping and the exit watcher, using
 * ServingFixture's scripted engine, whose launch callback the test controls. The callback counts
 * starts, can hold a start on a latch so a second launch can race it, can return a set error, and
 * otherwise returns pid 4242 with a wait that blocks until the test opens the exited latch. A
 * second fixture runs the real engine on a script that cannot start and checks the warning that is
 * logged.
 */
#include "launcher/launch/launch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/core/engine_adapter.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/serving_fixture.hpp"

namespace ravn::launcher {
namespace {

using test::catalog_game;
using test::ChannelSpec;

class Launch : public test::ServingFixture {
 protected:
  void SetUp() override {
    start_serving();
    add_catalog(catalog_game("g", "G", {ChannelSpec{"stable", "B1"}}));
    add_title("g", test::installed_state("g", "B1", "1.0.0", "stable"));
    serving->on_launch(
        [this](const std::filesystem::path& root, std::string_view id) -> EngineResult<LaunchedGame> {
          ++starts;
          last_root = root;
          EXPECT_EQ(id, "g");
          // While hold_start is set, the first launch stays inside the engine call with its
          // launching mark held, so a second launch can be tried at that moment.
          if (hold_start) hold_start->arrive_and_wait();
          if (fail) return std::unexpected(*fail);
          // The wait captures its own copy of the exited shared_ptr, so the watcher thread keeps
          // the latch alive. Each test that starts the game opens the latch at the end so that the
          // thread can return.
          return LaunchedGame{4242, [exit = exited] {
                                exit->arrive_and_wait();
                                return std::string("exit status: 0");
                              }};
        });
  }
  std::string code_of(const std::expected<void, CommandError>& r) { return r ? "ok" : r.error().code; }
  // Reads the running map under the state lock and returns nullopt once the title is no longer
  // recorded as running.
  std::optional<std::uint32_t> pid() {
    return launcher->with_state([](const LauncherState& s) -> std::optional<std::uint32_t> {
      auto it = s.running.find("g");
      if (it == s.running.end()) return std::nullopt;
      return it->second;
    });
  }

  std::atomic<int> starts{0};
  std::filesystem::path last_root;
  std::shared_ptr<test::Latch> hold_start;
  std::shared_ptr<test::Latch> exited = std::make_shared<test::Latch>();
  std::optional<EngineError> fail;
};

TEST_F(Launch, StartsRecordsRunningAndTheWatcherEndsIt) {
  ASSERT_TRUE(launch_game(*launcher, "g"));
  EXPECT_EQ(last_root, root_of("g"));
  EXPECT_EQ(pid(), 4242U);
  EXPECT_EQ(sink->games_of("g").back().status, GameStatus::Running);
  // A launch while the title is running is refused without a second call to the engine, which the
  // start count of 1 confirms.
  EXPECT_EQ(code_of(launch_game(*launcher, "g")), "running");
  // Waiting until the watcher has reached the wait, before opening the latch, makes sure the
  // game's end is seen only after it was marked running.
  exited->wait_arrived();
  exited->open();
  sink->wait_until(
      [](const test::RecordingSink& s) { return s.games_of("g").back().status != GameStatus::Running; });
  EXPECT_FALSE(pid());
  EXPECT_EQ(starts.load(), 1);
}

TEST_F(Launch, Refusals) {
  EXPECT_EQ(code_of(launch_game(*launcher, "nobody")), "not_installed");
  // A verification alone blocks a launch, even with no operation started.
  launcher->with_state([](LauncherState& s) { s.operations["g"].verifying = true; });
  EXPECT_EQ(launch_game(*launcher, "g").error(), CommandError::of(Refusal::WaitForOperation));
  launcher->with_state([](LauncherState& s) {
    s.operations["g"].verifying = false;
    s.operations["g"].started = true;
    s.operations["g"].control = OperationControl{};
  });
  EXPECT_EQ(code_of(launch_game(*launcher, "g")), "busy");
  launcher->with_state([](LauncherState& s) { s.operations.erase("g"); });
  // A queued update does not hold the game back.
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  sink->clear();
  fail = EngineError::Integrity{"the game executable was modified; repair the game"};
  auto r = launch_game(*launcher, "g");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "integrity");
  // The user message is the engine error's text with the integrity prefix added.
  EXPECT_EQ(r.error().message,
            "downloaded data failed verification: the game executable was modified; repair the game");
  EXPECT_FALSE(pid());
  // A failed start publishes nothing and leaves no running entry.
  EXPECT_TRUE(sink->order().empty());
  // The failed start leaves no mark: the next launch goes to the engine again.
  fail.reset();
  EXPECT_TRUE(launch_game(*launcher, "g"));
  exited->open();
}

TEST_F(Launch, TwoLaunchesAtOnceStartTheGameOnce) {
  // The second launch is refused as running because of the first one's launching mark, since the
  // first has no pid yet.
  hold_start = std::make_shared<test::Latch>();
  std::expected<void, CommandError> first;
  std::thread t([&] { first = launch_game(*launcher, "g"); });
  hold_start->wait_arrived();
  EXPECT_EQ(launch_game(*launcher, "g").error(), CommandError::of(Refusal::AlreadyRunning));
  hold_start->open();
  t.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(starts.load(), 1);
  exited->open();
}

// A start the system refuses, through the real engine: a script whose interpreter does not
// exist. The page gets the user sentence; the log keeps the system's text and the title, so
// the failure can be understood from the log.
class RealEngineLaunch : public test::LauncherFixture {
 protected:
  ravn::test::DistServer server;
  ravn::test::ReleasePublisher publisher{server};
};

TEST_F(RealEngineLaunch, AStartTheSystemRefusesIsLoggedWithItsText) {
  const std::string id = publisher.game_id();
  // The executable is a script whose interpreter does not exist, so the system refuses to start it
  // with os error 2.
  publisher.publish({{"game.exe", "#!/nonexistent/ravn-test-interpreter\n"}});
  launcher = Launcher::create(
      config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
      sink);
  sink->attach(launcher.get());
  // Admitting and running the operation installs the title so that launch_game finds a
  // registration.
  admit(id);
  launcher->run_operation(id);
  ASSERT_EQ(status(id), GameStatus::Installed);

  runtime::ScopedLogCapture logs;
  auto started = launch_game(*launcher, id);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "io");
  const auto lines = logs.records(runtime::LogLevel::Warn, kLauncherLogTarget, "could not start game");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].fields.value("game", ""), id);
  const std::string error = lines[0].fields.value("error", "");
  // The log keeps the system's text and the executable's path, while the error returned carries
  // only the io code.
  EXPECT_NE(error.find("No such file or directory (os error 2)"), std::string::npos) << error;
  EXPECT_NE(error.find((root_of(id) / "game.exe").string()), std::string::npos) << error;
  EXPECT_FALSE(launcher->with_state([&](const LauncherState& s) { return s.running.contains(id); }));
}

}  // namespace
}  // namespace ravn::launcher

/*
 * Drives the shell through recording fakes. FakeWindow logs every window request by name, and
 * FakeLoop runs posted tasks at once and keeps the quit codes. Fixture attaches hooks that read
 * its close_to_tray and tray_shown flags at call time and collect launched ids, so tests can flip
 * the flags between calls. RecordingSteps writes every setup step, the moment its hooks are taken
 * and each spawned launch into one shared log. That lets one sequence check the whole setup order,
 * and two flags make the client or the tray step fail.
 */
#include "launcher/shell/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ravn::launcher::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every request in order.
class FakeWindow final : public platform::desktop::MainWindow {
 public:
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void unminimize() override { calls.push_back("unminimize"); }
  void focus() override { calls.push_back("focus"); }
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override { calls.push_back("toggle_maximize"); }
  bool maximized() const override { return false; }
  void start_drag() override { calls.push_back("start_drag"); }
  void request_close() override { calls.push_back("request_close"); }
  // Calls `done` at once and records nothing.
  void post_to_page(std::vector<std::string>, std::function<void()> done) override { done(); }
  std::vector<std::string> calls;
};

class FakeLoop final : public platform::desktop::EventLoop {
 public:
  // Runs the task synchronously, so posted work has finished when post returns.
  void post(std::function<void()> task) override { task(); }
  void quit(int code) override { quit_codes.push_back(code); }
  std::vector<int> quit_codes;
};

struct Fixture {
  FakeWindow window;
  FakeLoop loop;
  Shell shell{window, loop};
  bool close_to_tray = true;
  bool tray_shown = true;
  std::vector<std::string> launched;

  // Attached at construction, so most tests start registered; the test for the state before the
  // launcher exists builds its own Shell.
  Fixture() { attach(); }
  void attach() {
    // The lambdas capture `this`, so a flag changed by a test takes effect on the next call.
    shell.attach({[this] { return close_to_tray; }, [this] { return tray_shown; },
                  [this](std::string id) { launched.push_back(std::move(id)); }});
  }
};

TEST(LaunchArguments, OnlyTheFirstValidPairCounts) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> launch;
    bool minimized;
  };
  // Covers a missing id, ids the identifier rule refuses, "--minimized" taken as the id while
  // still counting as minimized, repeated pairs, and exact matching of both flags, so that
  // "--Minimized", "--minimized=1" and "--launch=sample" count for nothing.
  const std::vector<Case> cases = {
      {{"prog"}, std::nullopt, false},
      {{"prog", "--launch", "sample"}, "sample", false},
      {{"prog", "--launch"}, std::nullopt, false},
      {{"prog", "--launch", "Sample"}, std::nullopt, false},
      {{"prog", "--launch", "-sample"}, std::nullopt, false},
      {{"prog", "--launch", std::string(49, 'a')}, std::nullopt, false},
      {{"prog", "--launch", "--minimized"}, std::nullopt, true},
      {{"prog", "--launch", "one", "--launch", "two"}, "one", false},
      // A later pair is never looked at, even when the first id is invalid.
      {{"prog", "--launch", "BAD", "--launch", "two"}, std::nullopt, false},
      {{"prog", "--minimized", "--launch", "sample"}, "sample", true},
      {{"prog", "--Minimized"}, std::nullopt, false},
      {{"prog", "--minimized=1"}, std::nullopt, false},
      {{"prog", "--launch=sample"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(launch_request(c.args), c.launch);
    EXPECT_EQ(wants_minimized(c.args), c.minimized);
  }
}

TEST(Shell, SecondStartShowsTheWindowInOrderThenLaunches) {
  Fixture f;
  f.shell.on_second_instance({"prog"});
  EXPECT_THAT(f.window.calls, ElementsAre("unminimize", "show", "focus"));
  EXPECT_THAT(f.launched, IsEmpty());

  f.window.calls.clear();
  // Only the first pair launches.
  f.shell.on_second_instance({"prog", "--launch", "sample", "--launch", "other"});
  EXPECT_THAT(f.window.calls, ElementsAre("unminimize", "show", "focus"));
  EXPECT_THAT(f.launched, ElementsAre("sample"));

  // An invalid id leaves `launched` as it was.
  f.shell.on_second_instance({"prog", "--launch", "Not_Valid"});
  EXPECT_THAT(f.launched, ElementsAre("sample"));
}

TEST(Shell, CloseGoesToTheTrayOnlyWithTheSettingOn) {
  Fixture f;
  EXPECT_TRUE(f.shell.on_close_request());
  EXPECT_THAT(f.window.calls, ElementsAre("hide"));

  f.window.calls.clear();
  f.close_to_tray = false;
  EXPECT_FALSE(f.shell.on_close_request());
  EXPECT_THAT(f.window.calls, IsEmpty());

  // Nothing shows the tray: a hidden window could never come back, so the close goes through.
  f.close_to_tray = true;
  // With the setting on but no tray shown, the close is let through and nothing is hidden.
  f.tray_shown = false;
  EXPECT_FALSE(f.shell.on_close_request());
  EXPECT_THAT(f.window.calls, IsEmpty());
}

TEST(Shell, BeforeTheLauncherExistsCloseProceedsAndLaunchesAreDropped) {
  FakeWindow window;
  FakeLoop loop;
  Shell shell(window, loop);
  // Without hooks the close is not prevented.
  EXPECT_FALSE(shell.on_close_request());
  shell.on_second_instance({"prog", "--launch", "sample"});
  // The window is still shown; the launch is dropped because no spawn hook exists.
  EXPECT_THAT(window.calls, ElementsAre("unminimize", "show", "focus"));
}

TEST(Shell, TrayMenuShowsOrQuitsWithZero) {
  Fixture f;
  // Unknown item ids are ignored.
  f.shell.on_tray_item("other");
  EXPECT_THAT(f.window.calls, IsEmpty());
  f.shell.on_tray_item("show");
  EXPECT_THAT(f.window.calls, ElementsAre("unminimize", "show", "focus"));
  f.shell.on_tray_item("quit");
  EXPECT_THAT(f.loop.quit_codes, ElementsAre(0));
}

TEST(Shell, WindowOperationsOfThePage) {
  Fixture f;
  for (WindowOp op : {WindowOp::Minimize, WindowOp::ToggleMaximize, WindowOp::StartDrag, WindowOp::Close}) {
    f.shell.on_window_op(op);
  }
  // Each operation maps to its own window call, in the order the operations were given.
  EXPECT_THAT(f.window.calls, ElementsAre("minimize", "toggle_maximize", "start_drag", "request_close"));
}

class RecordingSteps final : public SetupSteps {
 public:
  explicit RecordingSteps(std::vector<std::string>& log) : log_(log) {}
  std::expected<void, std::string> create_client() override {
    log_.push_back("client");
    if (fail_client) return std::unexpected("bad origin");
    return {};
  }
  void build_launcher() override { log_.push_back("launcher"); }
  void spawn_update_loop() override { log_.push_back("update_loop"); }
  void spawn_start_task() override { log_.push_back("start_task"); }
  std::expected<void, std::string> create_tray() override {
    log_.push_back("tray");
    if (fail_tray) return std::unexpected("no tray");
    return {};
  }
  LauncherHooks hooks() override {
    log_.push_back("registered");
    // close_to_tray is always on, tray_shown is left unset (taken as shown), and launches go into
    // the shared log.
    return {[] { return true; }, {}, [this](std::string id) { log_.push_back("launch " + id); }};
  }
  bool fail_client = false;
  bool fail_tray = false;

 private:
  std::vector<std::string>& log_;
};

TEST(Setup, StepsRunInOrderAndArgumentsComeLast) {
  std::vector<std::string> log;
  FakeWindow window;
  FakeLoop loop;
  Shell shell(window, loop);
  RecordingSteps steps(log);
  ASSERT_TRUE(run_setup(steps, shell, {"prog", "--minimized", "--launch", "sample"}));
  // "registered" sits between building the launcher and the update loop, and "launch sample" comes
  // after the tray because the arguments are applied last.
  EXPECT_THAT(log, ElementsAre("client", "launcher", "registered", "update_loop", "start_task", "tray",
                               "launch sample"));
  // The only window call is the hide requested by "--minimized".
  EXPECT_THAT(window.calls, ElementsAre("hide"));
}

TEST(Setup, AFailedStepEndsSetupWithItsText) {
  for (bool client_fails : {true, false}) {
    std::vector<std::string> log;
    FakeWindow window;
    FakeLoop loop;
    Shell shell(window, loop);
    RecordingSteps steps(log);
    steps.fail_client = client_fails;
    // Exactly one of the two steps fails per pass: the client step first, then the tray step.
    steps.fail_tray = !client_fails;
    auto r = run_setup(steps, shell, {"prog", "--minimized", "--launch", "sample"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), client_fails ? "bad origin" : "no tray");
    // Setup ended before the arguments were applied, so "--minimized" never hid the window.
    EXPECT_THAT(window.calls, IsEmpty());
    // The failing step is the last logged: nothing after it ran.
    EXPECT_EQ(log.back(), client_fails ? "client" : "tray");
  }
}

TEST(EarlyRequests, HeldInOrderUpToTheCapThenPassedOnAfterRelease) {
  EarlyRequests early;
  // Fills exactly kMax entries, all of which are accepted.
  for (std::size_t i = 0; i < EarlyRequests::kMax; ++i) {
    ASSERT_TRUE(early.hold("request " + std::to_string(i), "ravn-app://main/index.html"));
  }
  // Beyond the cap the caller answers at once.
  EXPECT_FALSE(early.hold("one too many", "ravn-app://main/index.html"));
  auto held = early.release();
  ASSERT_EQ(held.size(), EarlyRequests::kMax);
  EXPECT_EQ(held.front().raw, "request 0");
  EXPECT_EQ(held.back().raw, "request " + std::to_string(EarlyRequests::kMax - 1));
  EXPECT_EQ(held.front().page_uri, "ravn-app://main/index.html");
  // Once setup has ended nothing waits, and nothing is handed over twice.
  EXPECT_FALSE(early.hold("late", "ravn-app://main/index.html"));
  EXPECT_TRUE(early.release().empty());
}

}  // namespace
}  // namespace ravn::launcher::shell

// The main job's promise, end to end: the real demo server as a child process, the launcher
// over the real engine with its folders under a temporary home, and the page's own commands
// through the dispatcher. Install a title into the default library, read its release notes,
// start it and see it end, publish a new build (SIGUSR1), update to it, uninstall.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/artwork/artwork.hpp"
#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/commands/commands.hpp"
#include "launcher/config/config.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "launcher/core/launcher.hpp"
#include "launcher/game_choices/game_choices.hpp"
#include "launcher/uninstall/uninstall.hpp"
#include "ravn-core/sign/sign.hpp"
#include "ravn-engine/http/distribution_client.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/command_fakes.hpp"
#include "testsupport/launcher/fakes.hpp"

extern char** environ;

namespace ravn::launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Answer;
using Kind = Answer::Kind;

// How long a line of the server's may take. The server draws its titles' pictures and signs
// its catalog before it says it is serving, which on a loaded machine has taken over 10 s; only
// a server that is stuck or silent takes this long.
constexpr auto kLineBound = std::chrono::seconds(180);

// A program run without a shell, its output (stdout and stderr) read line by line with a
// bounded wait. Ended with SIGTERM and reaped when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)wait_exit();
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next output line that contains `needle` (lines before it are kept in `seen`); none
  // when the output ends or the bound passes first.
  std::optional<std::string> line_with(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kLineBound;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen_ += line + "\n";
        if (line.find(needle) != std::string::npos) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (out_ < 0) return missing("(no output)");
      if (left.count() <= 0)
        return missing("(no such line within " + std::to_string(kLineBound.count()) + " s)");
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return missing("(the output ended)");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Everything the program printed so far, a line not yet ended and why the last wait failed
  // included.
  const std::string& seen() const { return seen_; }

  // Waits for the end; the exit code, or -1 for a signal or a failed wait.
  int wait_exit() {
    int status = 0;
    const pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::nullopt_t missing(const std::string& why) {
    seen_ += std::exchange(buffer_, {});
    seen_ += why + "\n";
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string seen_;
};

class DemoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Child make_keys({RAVN_DEMO_SERVER_PATH, "keys", keys.string()});
    ASSERT_EQ(make_keys.wait_exit(), 0);
    ASSERT_TRUE(fs::is_regular_file(keys / "trust.json"));

    start_server("0");
    ASSERT_FALSE(origin.empty());

    // The launcher's folders, as the program finds them, under a home of the test's own
    // (with the desktop folder a user's home has: the launcher does not make that one).
    const fs::path home = dir / "home";
    fs::create_directories(home / "Desktop");
    for (const auto& [name, value] :
         {std::pair{"HOME", home}, std::pair{"XDG_DATA_HOME", home / "data"},
          std::pair{"XDG_CACHE_HOME", home / "cache"}, std::pair{"XDG_STATE_HOME", home / "state"},
          std::pair{"XDG_CONFIG_HOME", home / "config"}}) {
      ASSERT_EQ(::setenv(name, value.c_str(), 1), 0);
    }
    ::unsetenv("XDG_DESKTOP_DIR");
    auto cfg = xdg_config();
    ASSERT_TRUE(cfg);
    config = *cfg;

    auto client = DistributionClient::create(origin, true, "RavnLauncher/0.1.5 (Linux)");
    ASSERT_TRUE(client) << client.error().display();
    auto trust = TrustStore::parse(test_read(keys / "trust.json"));
    ASSERT_TRUE(trust);
    launcher = Launcher::create(config, real_engine_factory(std::move(*client), std::move(*trust)), sink);
    sink->attach(launcher.get());
    launcher->set_shortcut_writer(shortcut_writer(config));

    commands::CommandContext c;
    c.launcher = launcher;
    c.remove_shortcuts = shortcut_remover(config);
    c.start_artwork = artwork_starter(launcher);
    c.page_origin = "ravn://app";
    dispatcher = std::make_unique<commands::CommandDispatcher>(std::move(c));
    // As the program starts: recovery, the queue worker, the first refresh.
    startup = StartupTask::start(launcher, artwork_starter(launcher));
  }

  // Starts the server on `port` ("0": a free one) and waits for its serving line; the
  // origin is the one it names.
  void start_server(const std::string& port) {
    server = std::make_unique<Child>(std::vector<std::string>{RAVN_DEMO_SERVER_PATH, "serve", keys.string(),
                                                              "--port", port, "--titles", "2"});
    ASSERT_GT(server->pid(), 0);
    auto serving = server->line_with("demo-server: serving ");
    ASSERT_TRUE(serving) << "the demo server never said it was serving:\n" << server->seen();
    const auto from = serving->find("http://");
    origin = serving->substr(from, serving->find(' ', from) - from);
  }

  void TearDown() override {
    if (startup) startup->stop();
    dispatcher.reset();
    if (launcher) launcher->stop_queue_worker();
  }

  static std::string test_read(const fs::path& p) { return ravn::test::read_file(p); }

  // One request as the page sends it; the reply text, or the refusal spelled out.
  std::string call(std::string_view name, const json& args = json::object()) {
    auto out = std::make_shared<test::RecordingResponder>();
    EXPECT_TRUE(dispatcher->dispatch(name, args.dump(), test::page_sender(), out)) << name;
    const Answer a = out->wait();
    if (a.kind == Kind::Resolved) return a.text;
    return "refused: " + a.error.code + ": " + a.error.message + a.text;
  }
  json call_json(std::string_view name, const json& args = json::object()) {
    const std::string text = call(name, args);
    EXPECT_FALSE(text.starts_with("refused: ")) << name << " " << text;
    json value = json::parse(text, nullptr, false);
    // A refusal reads as null, so the checks that follow fail by name rather than throw.
    return value.is_discarded() ? json(nullptr) : value;
  }

  // The title in the snapshot command's reply.
  json title_in_snapshot(std::string_view id) {
    const json snapshot = call_json("snapshot");
    if (!snapshot.is_object() || !snapshot["games"].is_array()) return nullptr;
    for (const auto& g : snapshot["games"])
      if (g["id"] == id) return g;
    return nullptr;
  }

  // Waits (bounded, on the launcher's events) until the latest snapshot published shows the
  // title's stable channel at `version`: a refresh asked for while the start-up's own runs
  // returns before that one is adopted.
  void wait_for_catalog(std::string_view id, std::string_view version) {
    sink->wait_until([&](const test::RecordingSink& s) {
      const auto snapshots = s.snapshots();
      if (snapshots.empty()) return false;
      for (const auto& g : snapshots.back().games)
        if (g.id == id && !g.channels.empty() && g.channels.front().version == version) return true;
      return false;
    });
  }

  // Waits (bounded, on the launcher's events) until the title's latest view satisfies `pred`.
  void wait_for_view(std::string_view id, const std::function<bool(const GameView&)>& pred) {
    sink->wait_until([&](const test::RecordingSink& s) {
      const auto views = s.games_of(id);
      return !views.empty() && pred(views.back());
    });
  }

  ravn::test::TempDir dir;
  const fs::path keys = dir / "keys";
  std::unique_ptr<Child> server;
  std::string origin;
  LauncherConfig config;
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  std::shared_ptr<Launcher> launcher;
  std::unique_ptr<commands::CommandDispatcher> dispatcher;
  std::unique_ptr<StartupTask> startup;
};

TEST_F(DemoEndToEnd, InstallPlayUpdateAndUninstallADemoTitle) {
  const std::string id = "starfall-tactics";
  const json game = {{"gameId", id}};
  // The page turns automatic updates off here so that the published build waits for the
  // user's update.
  ASSERT_FALSE(call("update_settings", {{"patch", {{"autoUpdateGames", false}}}}).starts_with("refused"));

  // The catalog: both demo titles, released on stable at 1.0.0.
  EXPECT_EQ(call("refresh_catalog"), "null");
  wait_for_catalog(id, "1.0.0");
  json title = title_in_snapshot(id);
  ASSERT_TRUE(title.is_object()) << "the demo title is not in the catalog";
  EXPECT_EQ(title["name"], "Starfall Tactics");
  EXPECT_EQ(title["status"], "not_installed");
  ASSERT_EQ(title["channels"].size(), 1U);
  EXPECT_EQ(title["channels"][0]["id"], "stable");
  EXPECT_EQ(title["channels"][0]["version"], "1.0.0");
  EXPECT_TRUE(title_in_snapshot("pebble-quest").is_object());

  // The title's pictures, drawn by the server, reach the page through the artwork cache.
  wait_for_view(id, [](const GameView& v) {
    return v.artwork.icon && v.artwork.banner && v.artwork.background && v.artwork.logo;
  });
  const ArtworkUrls artwork = sink->games_of(id).back().artwork;
  for (const auto& url : {*artwork.icon, *artwork.banner, *artwork.background, *artwork.logo}) {
    SCOPED_TRACE(url);
    const AssetResponse picture =
        handle_asset_request(launcher->assets().dir, "/" + url.substr(url.size() - 64));
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(sniff_content_type(picture.body), "image/png");
  }

  // Planned into the default library folder, then installed where the plan said.
  json plan = call_json("plan_install", {{"gameId", id}, {"channel", "stable"}, {"root", nullptr}});
  const fs::path root = config.default_library() / id;
  ASSERT_EQ(plan["root"], root.string());
  EXPECT_GT(plan["requiredBytes"].get<std::uint64_t>(), 256U * 1024U);
  EXPECT_EQ(plan["existingInstall"], false);
  EXPECT_EQ(call("install_game", {{"gameId", id},
                                  {"channel", "stable"},
                                  {"root", plan["root"]},
                                  {"shortcuts", json::array({"desktop"})}}),
            "null");
  wait_for_view(id, [](const GameView& v) { return v.status == GameStatus::Installed; });
  title = title_in_snapshot(id);
  EXPECT_EQ(title["status"], "installed");
  EXPECT_EQ(title["install"]["version"], "1.0.0");
  EXPECT_EQ(title["install"]["root"], root.string());
  EXPECT_TRUE(fs::is_regular_file(root / "game.exe"));
  EXPECT_EQ(test_read(root / "readme.txt"), "Starfall Tactics\nTurn-based battles among falling stars.\n");
  EXPECT_FALSE(fs::exists(root / "data" / "level2.pak"));
  std::vector<fs::path> shortcuts;
  for (const auto& e : fs::directory_iterator(*config.desktop_dir)) shortcuts.push_back(e.path());
  ASSERT_EQ(shortcuts.size(), 1U) << "the page's desktop shortcut";

  // The notes the demo publishes as a blob of the release.
  json notes = call_json("release_notes", {{"gameId", id}, {"channel", "stable"}});
  EXPECT_EQ(notes["version"], "1.0.0");
  EXPECT_EQ(notes["markdown"], "## Starfall Tactics 1.0.0\n\nPublished by the demo server.");

  // The game (a shell script under the release's executable name) starts, runs and ends.
  sink->clear();
  EXPECT_EQ(call("launch_game", game), "null");
  sink->wait_until([&](const test::RecordingSink& s) {
    const auto views = s.games_of(id);
    return std::any_of(views.begin(), views.end(),
                       [](const GameView& v) { return v.status == GameStatus::Running; });
  });
  wait_for_view(id, [](const GameView& v) { return v.status == GameStatus::Installed; });
  EXPECT_EQ(title_in_snapshot(id)["status"], "installed");

  // A new build of every title; the next refresh shows it pending.
  ASSERT_EQ(::kill(server->pid(), SIGUSR1), 0);
  ASSERT_TRUE(server->line_with("published build 2 ")) << server->seen();
  EXPECT_EQ(call("refresh_catalog"), "null");
  wait_for_catalog(id, "1.1.0");
  title = title_in_snapshot(id);
  EXPECT_EQ(title["status"], "update_available");
  EXPECT_EQ(title["channels"][0]["version"], "1.1.0");
  EXPECT_EQ(title["install"]["version"], "1.0.0");
  EXPECT_EQ(call_json("release_notes", {{"gameId", id}, {"channel", "stable"}})["markdown"],
            "## Starfall Tactics 1.1.0\n\nPublished by the demo server.");

  EXPECT_EQ(call("update_game", game), "null");
  wait_for_view(id, [](const GameView& v) {
    return v.status == GameStatus::Installed && v.install && v.install->version == "1.1.0";
  });
  title = title_in_snapshot(id);
  EXPECT_EQ(title["status"], "installed");
  EXPECT_EQ(title["install"]["version"], "1.1.0");
  EXPECT_TRUE(fs::is_regular_file(root / "data" / "level2.pak")) << "the new build's file";

  // Uninstall: nothing of the user's was there, so nothing is kept and the folder goes.
  EXPECT_EQ(call("uninstall_game", game), R"({"keptPaths":[]})");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(shortcuts.at(0))) << "the shortcut goes with the title";
  title = title_in_snapshot(id);
  EXPECT_EQ(title["status"], "not_installed");
  EXPECT_TRUE(title["install"].is_null());
  EXPECT_FALSE(fs::exists(config.games_dir() / (id + ".json"))) << "the registration is forgotten";
}

// A user's next run: the server stopped after publishing a build and started again on the
// same keys. Its catalog continues above what the launcher has accepted (a sequence that
// started over would be refused as a rollback), and the installed title updates to the
// build that start published.
TEST_F(DemoEndToEnd, ARestartedServerContinuesAboveWhatItPublished) {
  const std::string id = "starfall-tactics";
  ASSERT_FALSE(call("update_settings", {{"patch", {{"autoUpdateGames", false}}}}).starts_with("refused"));
  EXPECT_EQ(call("refresh_catalog"), "null");
  wait_for_catalog(id, "1.0.0");
  json plan = call_json("plan_install", {{"gameId", id}, {"channel", "stable"}, {"root", nullptr}});
  EXPECT_EQ(
      call("install_game",
           {{"gameId", id}, {"channel", "stable"}, {"root", plan["root"]}, {"shortcuts", json::array()}}),
      "null");
  wait_for_view(id, [](const GameView& v) { return v.status == GameStatus::Installed; });

  ASSERT_EQ(::kill(server->pid(), SIGUSR1), 0);
  ASSERT_TRUE(server->line_with("published build 2 ")) << server->seen();
  EXPECT_EQ(call("refresh_catalog"), "null");
  wait_for_catalog(id, "1.1.0");

  const std::string port = origin.substr(origin.rfind(':') + 1);
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  ASSERT_EQ(server->wait_exit(), 0);
  start_server(port);
  EXPECT_NE(server->seen().find("published build 3 "), std::string::npos) << server->seen();

  EXPECT_EQ(call("refresh_catalog"), "null");
  wait_for_catalog(id, "1.2.0");
  json title = title_in_snapshot(id);
  EXPECT_EQ(title["status"], "update_available");
  EXPECT_EQ(title["install"]["version"], "1.0.0");
  EXPECT_EQ(call("update_game", {{"gameId", id}}), "null");
  wait_for_view(id, [](const GameView& v) {
    return v.status == GameStatus::Installed && v.install && v.install->version == "1.2.0";
  });
}

// A mistyped option is a usage message and exit status 2, never a crash or a server on a
// port nobody asked for.
TEST(DemoServerArguments, BadOptionsAreRefusedWithTheUsage) {
  ravn::test::TempDir dir;
  const std::string keys = (dir / "keys").string();
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--port", "eighty"},
                                                {"--port", "70000"},
                                                {"--port", "-1"},
                                                {"--port", "80x"},
                                                {"--titles", "0"},
                                                {"--titles", ""},
                                                {"--port"},
                                                {"--verbose"}}) {
    std::vector<std::string> args = {RAVN_DEMO_SERVER_PATH, "serve", keys};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(extra.front() + (extra.size() > 1 ? " " + extra.back() : ""));
    Child server(args);
    EXPECT_TRUE(server.line_with("usage: ravn-demo-server")) << server.seen();
    EXPECT_EQ(server.wait_exit(), 2);
  }
}

}  // namespace
}  // namespace ravn::launcher

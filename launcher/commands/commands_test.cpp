/*
 * Exercises the command dispatcher that serves the launcher page: for each of the twenty-six
 * command names it checks argument decoding, replies, coded and plain-text refusals, the thread
 * each answer arrives on, and the check on who sent the request. CommandsTest builds a dispatcher
 * over fakes for the opener, folder dialog and autostart, plus an updater aimed at a port where
 * nothing listens. Its call helper dispatches one request and waits for exactly one answer on a
 * RecordingResponder. ServingFixture and RealEngineCommands cover failing engines and a loopback
 * server, and a few tests build a CommandContext by hand to cover missing facilities. The kSync
 * and kAsync tables decide which commands must answer on the dispatching thread.
 */
#include "launcher/commands/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher/cache/cache.hpp"
#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/command_fakes.hpp"
#include "testsupport/launcher/fixture.hpp"
#include "testsupport/launcher/serving_fixture.hpp"
#include "testsupport/launcher/update_fixture.hpp"

namespace ravn::launcher::commands {
namespace {

using test::Answer;
using test::RecordingResponder;
using Kind = Answer::Kind;

// Answers false to both questions and throws notifications away, so the updater has a host to ask
// without any game downloads or automatic launcher update being reported.
class NoGamesHost final : public UpdateHost {
 public:
  bool auto_update_launcher() override { return false; }
  bool downloads_active() override { return false; }
  void notify(std::string_view, std::string_view) override {}
};

// Owns the fakes and the dispatcher for most tests; the fakes are shared with the dispatcher
// through the context, so a test changes or inspects them directly after a call.
class CommandsTest : public test::LauncherFixture {
 protected:
  // start() runs before the dispatcher is built because context() copies the fixture's launcher
  // pointer; built the other way round the dispatcher would hold whatever launcher was there
  // before start.
  void SetUp() override {
    start();
    commands = std::make_unique<CommandDispatcher>(context());
  }
  // The facilities of the commands: the fakes, and an updater that can reach no server.
  CommandContext context() {
    CommandContext c;
    c.launcher = launcher;
    c.update_state = update_state;
    // The empty public key set below is what RepliesAndRefusals relies on when
    // check_launcher_update refuses with update_failed and a message about the missing update key.
    UpdaterConfig uc;
    uc.origin = "http://127.0.0.1:1";  // nothing listens: every check fails
    uc.allow_insecure_localhost = true;
    uc.request_timeout = std::chrono::milliseconds(5'000);
    uc.public_key.clear();  // as a build without an update key
    // The status callback ignores every change; tests read and write update_state directly under
    // its mutex instead.
    c.updater =
        std::make_shared<LauncherUpdater>(uc, update_state, [](const std::optional<LauncherUpdate>&) {});
    c.update_host = std::make_shared<NoGamesHost>();
    c.opener = opener;
    c.folder_dialog = dialog;
    c.autostart = autostart;
    // The log folder lives under the test directory;
    // OpenLogsStillAsksTheOpenerWhenTheFolderCannotBeMade puts a file at its parent to make
    // creating it fail.
    c.log_dir = dir / "local" / "state" / "logs";
    // Senders must present exactly this origin; OnlyTheLaunchersOwnTopLevelPageIsServed shows that
    // one which merely starts with it is refused.
    c.page_origin = "ravn://app";
    return c;
  }
  // The dispatcher is dropped first so it is gone before the base fixture tears down the launcher
  // and the state it refers to.
  void TearDown() override {
    commands.reset();
    test::LauncherFixture::TearDown();
  }

  // Sends one request from the page and waits for its one answer.
  Answer call(std::string_view name, std::string_view args, const Sender& sender = test::page_sender()) {
    auto out = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(commands->dispatch(name, args, sender, out)) << name;
    Answer a = out->wait();
    EXPECT_EQ(out->count(), 1) << name << " answered more than once";
    return a;
  }

  // Shared between the test and the updater, so a test can store an offer, a package or a status
  // under its mutex and the next command sees it.
  std::shared_ptr<LauncherUpdateState> update_state = std::make_shared<LauncherUpdateState>();
  // Each fake records what it was asked and can be told to fail, so tests assert on opened paths,
  // shown dialogs and autostart switches.
  std::shared_ptr<test::FakeOpener> opener = std::make_shared<test::FakeOpener>();
  std::shared_ptr<test::FakeFolderDialog> dialog = std::make_shared<test::FakeFolderDialog>();
  std::shared_ptr<test::FakeAutostart> autostart = std::make_shared<test::FakeAutostart>();
  // Rebuilt by tests that need a different context; the old one is always reset before the new one
  // is made.
  std::unique_ptr<CommandDispatcher> commands;
};

// Commands expected to answer on the thread that calls dispatch; every test that checks an
// answer's thread compares it against this list through is_sync.
const std::vector<std::string_view> kSync = {
    "snapshot",         "install_game",         "update_game",         "pause_operation", "resume_operation",
    "set_game_channel", "set_game_auto_update", "open_install_folder", "create_shortcut", "open_link",
    "update_settings",  "cache_info",           "clear_cache",         "open_logs",       "launcher_update"};
// Commands expected to answer from a pool thread; 15 sync names plus these 11 give the 26 that
// TheTwentySixNamesMatchExactly counts.
const std::vector<std::string_view> kAsync = {"refresh_catalog",
                                              "plan_install",
                                              "cancel_operation",
                                              "resolve_conflicts",
                                              "verify_game",
                                              "uninstall_game",
                                              "launch_game",
                                              "release_notes",
                                              "choose_folder",
                                              "check_launcher_update",
                                              "install_launcher_update"};

// A name missing from kSync counts as async, which includes every name in kAsync.
bool is_sync(std::string_view name) { return std::find(kSync.begin(), kSync.end(), name) != kSync.end(); }

// Builds the refusal text for one bad key; for example arg_error("gameId", "update_game",
// "duplicate field `gameId`") gives: invalid args `gameId` for command `update_game`: duplicate
// field `gameId`.
std::string arg_error(std::string_view key, std::string_view cmd, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
         "`: " + std::string(why);
}
// The missing-key reason names the command and key again, so missing("gameId", "verify_game") ends
// with: command verify_game missing required key gameId.
std::string missing(std::string_view key, std::string_view cmd) {
  return arg_error(key, cmd, "command " + std::string(cmd) + " missing required key " + std::string(key));
}

// Lookup is exact: a capital letter, a trailing space, the empty string and a near name all fail,
// and command_not_found_text keeps the name as it was given.
TEST(CommandTable, TheTwentySixNamesMatchExactly) {
  EXPECT_EQ(kSync.size() + kAsync.size(), 26u);
  for (auto n : kSync) EXPECT_TRUE(is_command(n)) << n;
  for (auto n : kAsync) EXPECT_TRUE(is_command(n)) << n;
  for (auto n : {"Snapshot", "snapshot ", "", "open_folder", "SNAPSHOT"}) EXPECT_FALSE(is_command(n)) << n;
  EXPECT_EQ(command_not_found_text("Snapshot"), "Command Snapshot not found");
}

// Every argument failure is the shell's plain text, comes before the command's own work,
// and is given on the thread the command runs on.
TEST_F(CommandsTest, ArgumentErrorsArePlainTexts) {
  struct Row {
    std::string_view cmd;
    std::string args;
    std::string text;
  };
  // Rows cover absent keys, null, wrong JSON types, unknown variants, out-of-range integers,
  // duplicate keys and bodies that are not an object. An empty string for resume_operation counts
  // as a missing gameId, not as bad JSON. Faults inside the settings patch are reported under the
  // key patch. 4294967296 is one past the u32 maximum, and the oversized snapshot row is
  // kMaxArgsBytes plus one byte.
  const std::vector<Row> rows = {
      // missing
      {"plan_install", R"({"channel":"stable"})", missing("gameId", "plan_install")},
      {"install_game", R"({"gameId":"a","channel":"stable","root":"/g"})",
       missing("shortcuts", "install_game")},
      {"update_game", "{}", missing("gameId", "update_game")},
      {"pause_operation", "{}", missing("gameId", "pause_operation")},
      {"resume_operation", "", missing("gameId", "resume_operation")},
      {"cancel_operation", "{}", missing("gameId", "cancel_operation")},
      {"resolve_conflicts", R"({"gameId":"a"})", missing("action", "resolve_conflicts")},
      {"verify_game", "{}", missing("gameId", "verify_game")},
      {"uninstall_game", "{}", missing("gameId", "uninstall_game")},
      {"launch_game", "{}", missing("gameId", "launch_game")},
      {"set_game_channel", R"({"gameId":"a"})", missing("channel", "set_game_channel")},
      {"set_game_auto_update", "{}", missing("gameId", "set_game_auto_update")},
      {"open_install_folder", "{}", missing("gameId", "open_install_folder")},
      {"create_shortcut", R"({"gameId":"a"})", missing("location", "create_shortcut")},
      {"release_notes", R"({"gameId":"a"})", missing("channel", "release_notes")},
      {"open_link", R"({"gameId":"a"})", missing("url", "open_link")},
      {"update_settings", "{}", missing("patch", "update_settings")},
      // null where a value is required, and wrong types
      {"install_game", R"({"gameId":"a","channel":"stable","root":null,"shortcuts":[]})",
       arg_error("root", "install_game", "invalid type: null, expected a string")},
      {"update_game", R"({"gameId":7})",
       arg_error("gameId", "update_game", "invalid type: number, expected a string")},
      {"plan_install", R"({"gameId":"a","channel":"stable","root":false})",
       arg_error("root", "plan_install", "invalid type: boolean, expected a string")},
      {"install_game", R"({"gameId":"a","channel":"stable","root":"/g","shortcuts":"desktop"})",
       arg_error("shortcuts", "install_game", "invalid type: string, expected a sequence")},
      {"install_game", R"({"gameId":"a","channel":"stable","root":"/g","shortcuts":["desktop","Desktop"]})",
       arg_error("shortcuts", "install_game",
                 "unknown variant `Desktop`, expected `desktop` or `start_menu`")},
      {"create_shortcut", R"({"gameId":"a","location":null})",
       arg_error("location", "create_shortcut", "invalid type: null, expected `desktop` or `start_menu`")},
      {"set_game_auto_update", R"({"gameId":"a","value":"yes"})",
       arg_error("value", "set_game_auto_update", "invalid type: string, expected a boolean")},
      {"choose_folder", R"({"initial":5})",
       arg_error("initial", "choose_folder", "invalid type: number, expected a string")},
      {"resolve_conflicts", R"({"gameId":"a","action":["cancel"]})",
       arg_error("action", "resolve_conflicts", "invalid type: array, expected a string")},
      // the settings patch
      {"update_settings", R"({"patch":{"theme":"dark"}})",
       arg_error("patch", "update_settings", "unknown field `theme`")},
      {"update_settings", R"({"patch":{"theme":null}})",
       arg_error("patch", "update_settings", "unknown field `theme`")},
      {"update_settings", R"({"patch":{"notifications":1}})",
       arg_error("patch", "update_settings", "invalid type: number, expected a boolean")},
      {"update_settings", R"({"patch":{"downloadConcurrency":-1}})",
       arg_error("patch", "update_settings", "invalid value: integer `-1`, expected u32")},
      {"update_settings", R"({"patch":{"downloadConcurrency":4294967296}})",
       arg_error("patch", "update_settings", "invalid value: integer `4294967296`, expected u32")},
      {"update_settings", R"({"patch":{"bandwidthLimitKbps":1.5}})",
       arg_error("patch", "update_settings", "invalid type: number, expected u64")},
      {"update_settings", R"({"patch":[]})",
       arg_error("patch", "update_settings", "invalid type: array, expected struct SettingsPatch")},
      // repeated keys, at the top and inside the patch
      {"update_game", R"({"gameId":"a","gameId":"b"})",
       arg_error("gameId", "update_game", "duplicate field `gameId`")},
      {"launch_game", R"({"gameId":"a","gameId":"a"})",
       arg_error("gameId", "launch_game", "duplicate field `gameId`")},
      {"update_settings", R"({"patch":{"notifications":true,"notifications":false}})",
       arg_error("patch", "update_settings", "duplicate field `notifications`")},
      // not an arguments object at all
      {"update_game", "[]",
       "invalid args for command `update_game`: invalid type: array, expected an object"},
      {"verify_game", "{\"gameId\":", "invalid args for command `verify_game`: not valid JSON"},
      {"snapshot", std::string(kMaxArgsBytes + 1, ' '),
       "invalid args for command `snapshot`: the arguments are too large"},
  };
  // For every row the answer must be plain text rather than a coded error, and it must arrive on
  // this thread exactly when the command is in kSync, so async commands decode their arguments on
  // the pool.
  for (const Row& row : rows) {
    // The arguments are cut to 80 characters in the trace, so the oversized snapshot row does not
    // flood the output.
    SCOPED_TRACE(std::string(row.cmd) + " " + row.args.substr(0, 80));
    Answer a = call(row.cmd, row.args);
    EXPECT_EQ(a.kind, Kind::RejectedText);
    EXPECT_EQ(a.text, row.text);
    EXPECT_EQ(a.thread == std::this_thread::get_id(), is_sync(row.cmd));
  }
  // Nothing reached the launcher or the facilities.
  EXPECT_TRUE(queue().empty());
  // No autostart switch and no dialog: decoding failed before any command body ran.
  EXPECT_TRUE(autostart->calls().empty());
  EXPECT_TRUE(dialog->shown().empty());
}

// The reply of each command, or its refusal, once its arguments decode.
TEST_F(CommandsTest, RepliesAndRefusals) {
  struct Row {
    std::string_view cmd;
    std::string_view args;
    Kind kind;
    std::string text;  // reply JSON (resolved) or "code: message" (rejected)
  };
  // Every row's arguments decode, so a refusal here comes from validation or the launcher and
  // carries a code and message. For install_game the game id is checked before the channel, since
  // the -x row with channel Stable reports the game. Three shortcut entries are refused while two
  // equal ones pass. cancel_operation and resolve_conflicts with cancel answer null even with
  // nothing running.
  const std::vector<Row> rows = {
      {"update_game", R"({"gameId":"Bad_Id"})", Kind::Rejected,
       "invalid: invalid game: \"Bad_Id\" is not a valid identifier"},
      // pause and resume leave the id to the launcher
      {"pause_operation", R"({"gameId":"Bad_Id"})", Kind::Rejected, "idle: Nothing to pause."},
      {"resume_operation", R"({"gameId":"sample"})", Kind::Rejected, "idle: Nothing to resume."},
      {"update_game", R"({"gameId":"sample"})", Kind::Rejected, "not_installed: This game isn't installed."},
      {"cancel_operation", R"({"gameId":"sample"})", Kind::Resolved, "null"},
      {"resolve_conflicts", R"({"gameId":"sample","action":"Cancel"})", Kind::Rejected,
       "invalid: unknown action"},
      {"resolve_conflicts", R"({"gameId":"sample","action":"move_aside"})", Kind::Rejected,
       "idle: Nothing to resolve."},
      {"resolve_conflicts", R"({"gameId":"sample","action":"cancel"})", Kind::Resolved, "null"},
      {"verify_game", R"({"gameId":"sample"})", Kind::Rejected, "not_installed: This game isn't installed."},
      {"launch_game", R"({"gameId":"sample"})", Kind::Rejected, "not_installed: This game isn't installed."},
      {"uninstall_game", R"({"gameId":"sample"})", Kind::Rejected,
       "not_installed: This game isn't installed."},
      {"install_game",
       R"({"gameId":"sample","channel":"stable","root":"/g","shortcuts":["desktop","start_menu","desktop"]})",
       Kind::Rejected, "invalid: Too many shortcuts."},
      // two equal entries pass this layer and reach admission, which finds no such title
      {"install_game",
       R"({"gameId":"sample","channel":"stable","root":"/g","shortcuts":["desktop","desktop"]})",
       Kind::Rejected, "not_found: This channel isn't available."},
      {"install_game", R"({"gameId":"sample","channel":"Stable","root":"/g","shortcuts":[]})", Kind::Rejected,
       "invalid: invalid channel: \"Stable\" is not a valid identifier"},
      {"install_game", R"({"gameId":"-x","channel":"Stable","root":"/g","shortcuts":[]})", Kind::Rejected,
       "invalid: invalid game: \"-x\" is not a valid identifier"},
      // a bad game id is not this layer's business for a channel switch
      {"set_game_channel", R"({"gameId":"Bad_Id","channel":"stable"})", Kind::Rejected,
       "not_found: This channel isn't available."},
      {"set_game_channel", R"({"gameId":"sample","channel":"beta_1"})", Kind::Rejected,
       "invalid: invalid channel: \"beta_1\" is not a valid identifier"},
      {"set_game_auto_update", R"({"gameId":"sample","value":null})", Kind::Rejected,
       "not_installed: This game isn't installed."},
      {"set_game_auto_update", R"({"gameId":"sample"})", Kind::Rejected,
       "not_installed: This game isn't installed."},
      {"open_install_folder", R"({"gameId":"sample"})", Kind::Rejected,
       "not_installed: This game isn't installed."},
      {"open_link", R"({"gameId":"sample","url":"https://example.com"})", Kind::Rejected,
       "forbidden: That link isn't part of this game's information."},
      // planning and the notes answer over any engine
      {"plan_install", R"({"gameId":"sample","channel":"stable","root":null})", Kind::Rejected,
       "not_found: This channel isn't available."},
      {"plan_install", R"({"gameId":"sample","channel":"stable"})", Kind::Rejected,
       "not_found: This channel isn't available."},
      {"release_notes", R"({"gameId":"sample","channel":"stable"})", Kind::Resolved, "null"},
      {"release_notes", R"({"gameId":"sample","channel":"Beta"})", Kind::Rejected,
       "invalid: invalid channel: \"Beta\" is not a valid identifier"},
      {"create_shortcut", R"({"gameId":"Sample","location":"desktop"})", Kind::Rejected,
       "invalid: invalid game: \"Sample\" is not a valid identifier"},
      {"update_settings", R"({"patch":{"downloadConcurrency":0}})", Kind::Rejected,
       "invalid: Parallel downloads must be between 1 and 8."},
      {"clear_cache", "{}", Kind::Resolved, "null"},
      {"refresh_catalog", "{}", Kind::Resolved, "null"},
      {"launcher_update", "{}", Kind::Resolved, "null"},
      {"check_launcher_update", "{}", Kind::Rejected,
       "update_failed: This copy of RavnLauncher was built without an update key, so it can't update "
       "itself."},
      {"install_launcher_update", "{}", Kind::Rejected, "no_update: No launcher update is available."},
  };
  // Unlike the argument table, these rows carry their own expected kind, and each answer's thread
  // is checked against kSync in the same way.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.cmd) + " " + std::string(row.args));
    Answer a = call(row.cmd, row.args);
    // ASSERT stops the row on a wrong kind, and the message prints both the text and the error so
    // either outcome can be read.
    ASSERT_EQ(a.kind, row.kind) << a.text << a.error.code << ": " << a.error.message;
    if (row.kind == Kind::Resolved) {
      EXPECT_EQ(a.text, row.text);
    } else {
      // Coded refusals are compared as code, colon and message, the form the rows are written in.
      EXPECT_EQ(a.error.code + ": " + a.error.message, row.text);
    }
    EXPECT_EQ(a.thread == std::this_thread::get_id(), is_sync(row.cmd));
  }
  // update_settings is refused in this table, so start at login must never have been touched.
  EXPECT_TRUE(autostart->calls().empty());
}

// With one title added, the snapshot reply must equal snapshot_text of a fresh snapshot byte for
// byte; launcher_update must likewise equal launcher_update_json of the status stored here.
TEST_F(CommandsTest, SnapshotAndLauncherUpdateReplyTheRecords) {
  add_title("sample");
  Answer a = call("snapshot", "{}");
  ASSERT_EQ(a.kind, Kind::Resolved);
  EXPECT_EQ(a.text, snapshot_text(launcher->snapshot()));

  LauncherUpdate u;
  u.version = "9.9.9";
  u.stage = LauncherUpdateStage::Ready;
  {
    // status is written under the state's mutex because the dispatcher reads the same shared
    // state.
    std::lock_guard lock(update_state->mutex);
    update_state->status = u;
  }
  a = call("launcher_update", "{}");
  ASSERT_EQ(a.kind, Kind::Resolved);
  EXPECT_EQ(a.text, launcher_update_json(u));
}

// The settings are saved and the reply is the saved settings as JSON; only then is the autostart
// fake called with the new value, once per call that carries launchOnStartup.
TEST_F(CommandsTest, UpdateSettingsSavesFirstThenSwitchesStartAtLogin) {
  // Captures log records for the rest of the test, so the warning of the failed switch can be
  // counted.
  runtime::ScopedLogCapture logs;
  Answer a = call("update_settings", R"({"patch":{"launchOnStartup":true,"libraryDir":null}})");
  ASSERT_EQ(a.kind, Kind::Resolved) << a.error.message;
  EXPECT_EQ(a.text, settings_to_json(launcher->settings()).dump());
  EXPECT_TRUE(launcher->settings().launch_on_startup);
  EXPECT_EQ(autostart->calls(), std::vector<bool>{true});

  // The same value again still switches; a failure is logged and the command succeeds.
  autostart->fail_with("autostart: read-only folder");
  a = call("update_settings", R"({"patch":{"launchOnStartup":true}})");
  ASSERT_EQ(a.kind, Kind::Resolved) << a.error.message;
  EXPECT_EQ(autostart->calls(), (std::vector<bool>{true, true}));
  // Exactly one warning is expected, from the second call only, under the commands log target and
  // with the autostart error as its error field.
  int warned = 0;
  for (const auto& r : logs.records()) {
    if (r.message == "could not change launch-at-startup") {
      ++warned;
      EXPECT_EQ(r.target, kCommandsTarget);
      EXPECT_EQ(r.fields.value("error", ""), "autostart: read-only folder");
    }
  }
  EXPECT_EQ(warned, 1);

  // Without the key, or when the launcher refuses, start at login is left alone.
  a = call("update_settings", R"({"patch":{"notifications":false}})");
  ASSERT_EQ(a.kind, Kind::Resolved);
  // downloadConcurrency 9 is past the range of 1 to 8, so the whole patch is refused:
  // launchOnStartup false is neither saved nor passed to autostart, the calls stay at 2 and the
  // setting stays true.
  a = call("update_settings", R"({"patch":{"launchOnStartup":false,"downloadConcurrency":9}})");
  ASSERT_EQ(a.kind, Kind::Rejected);
  EXPECT_EQ(autostart->calls().size(), 2u);
  EXPECT_TRUE(launcher->settings().launch_on_startup);
}

// Turning start at login off through the command removes the entry from the autostart folder.
TEST_F(CommandsTest, UpdateSettingsWritesAndRemovesTheLoginEntry) {
  // A real desktop-entry autostart over a folder in the test directory replaces the fake, so the
  // test sees the entry file itself.
  const auto folder = dir / "config" / "autostart";
  const auto entry = folder / "ravn-launcher.desktop";
  // The old dispatcher is dropped before its replacement is built from a context that differs only
  // in autostart.
  commands.reset();
  CommandContext c = context();
  c.autostart = std::make_shared<platform::desktop::XdgAutostart>(folder, "ravn-launcher",
                                                                  dir / "bin" / "ravn-launcher");
  commands = std::make_unique<CommandDispatcher>(std::move(c));

  ASSERT_EQ(call("update_settings", R"({"patch":{"launchOnStartup":true}})").kind, Kind::Resolved);
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  // The written entry must start the launcher with --minimized.
  EXPECT_THAT(ravn::test::read_file(entry), ::testing::HasSubstr("--minimized"));

  Answer off = call("update_settings", R"({"patch":{"launchOnStartup":false}})");
  ASSERT_EQ(off.kind, Kind::Resolved) << off.error.message;
  EXPECT_FALSE(launcher->settings().launch_on_startup);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// Starts the installer; the first start waits at `first` until the test opens it or a second
// start comes, so a second start can never be missed nor hang the test.
class HeldInstallerStarter final : public InstallerStarter {
 public:
  // starts counts every call; the first call blocks at the latch, a later call opens it so the
  // first is released, and every call reports success.
  std::expected<void, std::string> start(const InstallerCommand&) override {
    if (++starts == 1) {
      first.arrive_and_wait();
    } else {
      first.open();
    }
    return {};
  }
  // Opened either by the test or by a second start; wait_arrived lets the test know the first
  // start is inside.
  test::Latch first;
  // Atomic because the two starts can come from different threads.
  std::atomic<int> starts{0};
};

// Two install commands at the same moment, with a verified package stored: the one that
// reaches the installer first starts it, the other is refused.
TEST_F(CommandsTest, TwoInstallLauncherUpdateCommandsStartOneInstaller) {
  // A fresh key signs the package, and the updater below gets its public key, so the stored
  // signature verifies.
  const auto key = ravn::test::make_minisign_key(dir / "keys", "publisher");
  const std::string package = "MZ" + std::string(4000, 'p');
  const std::string signature =
      ravn::test::minisign_sign(key, dir / "sigs", package, "timestamp:1\tfile:setup.exe\tversion:0.2.0");
  {
    // pending, package and status are set together under the mutex, so the install command finds
    // an offer, its bytes and a Ready stage.
    std::lock_guard lock(update_state->mutex);
    update_state->pending = UpdateOffer{.version = "0.2.0", .url = "unused", .signature = signature};
    update_state->package = std::make_shared<const std::string>(package);
    update_state->status =
        LauncherUpdate{.version = "0.2.0", .stage = LauncherUpdateStage::Ready, .progress = 1.0};
  }
  // Unlike the fixture's config, this one has the matching key and a folder for the installer
  // file; nothing is downloaded because the package is already stored.
  UpdaterConfig uc;
  uc.origin = "http://127.0.0.1:1";
  uc.allow_insecure_localhost = true;
  uc.public_key = key.public_key_text;
  uc.temp_root = dir / "installers";
  std::filesystem::create_directories(uc.temp_root);
  auto starter = std::make_shared<HeldInstallerStarter>();
  commands.reset();
  CommandContext c = context();
  // The held starter is handed to the updater, so the test decides when the first start returns.
  c.updater = std::make_shared<LauncherUpdater>(
      uc, update_state, [](const std::optional<LauncherUpdate>&) {}, starter);
  commands = std::make_unique<CommandDispatcher>(std::move(c));

  // The first request is dispatched without call so the test does not block on its answer.
  auto first = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(commands->dispatch("install_launcher_update", "{}", test::page_sender(), first));
  // Waits until the first command is inside start; only then is the second sent, so the two
  // overlap.
  starter->first.wait_arrived();
  // call waits for the second answer while the first is still held; a second start would instead
  // open the latch, and starts would then reach 2.
  Answer second = call("install_launcher_update", "{}");
  starter->first.open();
  Answer started = first->wait();

  EXPECT_EQ(started.kind, Kind::Resolved) << started.error.message;
  EXPECT_EQ(second.kind, Kind::Rejected);
  EXPECT_EQ(second.error.code, "update_failed");
  // One start in total shows the refused command never reached the installer.
  EXPECT_EQ(starter->starts.load(), 1);
}

TEST_F(CommandsTest, CacheInfoRepliesSizeAndFolder) {
  // The reply is an object with bytes then path, the path written through json dump so it is
  // escaped; cache_info is read again after the call for the expected values.
  Answer a = call("cache_info", "{}");
  ASSERT_EQ(a.kind, Kind::Resolved);
  CacheInfo info = cache_info(*launcher);
  EXPECT_EQ(a.text, R"({"bytes":)" + std::to_string(info.bytes) + R"(,"path":)" +
                        nlohmann::json(info.path).dump() + "}");
}

TEST_F(CommandsTest, UpdateGameQueuesAValidTitle) {
  // With a known title the update is queued, not run, and the reply is null.
  add_title("sample");
  Answer a = call("update_game", R"({"gameId":"sample"})");
  ASSERT_EQ(a.kind, Kind::Resolved) << a.error.message;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(queue(), std::vector<std::string>{"sample"});
}

TEST_F(CommandsTest, OpenLogsCreatesTheFolderAndOpensIt) {
  const auto logs = dir / "local" / "state" / "logs";
  // open_logs makes the log folder if needed and then hands its path, as a string, to the opener.
  Answer a = call("open_logs", "{}");
  ASSERT_EQ(a.kind, Kind::Resolved);
  EXPECT_EQ(a.text, "null");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_EQ(opener->opened(), std::vector<std::string>{logs.string()});

  // An opener failure becomes a coded os error carrying the opener's message unchanged.
  opener->fail_with("no handler for folders");
  a = call("open_logs", "{}");
  ASSERT_EQ(a.kind, Kind::Rejected);
  EXPECT_EQ(a.error, CommandError::make("os", "no handler for folders"));
}

// Failing to make the folder is not reported on its own: the opener is still called once, and its
// failure alone decides the answer.
TEST_F(CommandsTest, OpenLogsStillAsksTheOpenerWhenTheFolderCannotBeMade) {
  // A file where the folder's parent should be.
  std::filesystem::create_directories(dir / "local");
  // A regular file named state stands where a folder is needed, so creating state/logs fails.
  ravn::test::write_file(dir / "local" / "state", "not a folder");
  opener->fail_with("not found");
  Answer a = call("open_logs", "{}");
  ASSERT_EQ(a.kind, Kind::Rejected);
  EXPECT_EQ(a.error, CommandError::make("os", "not found"));
  EXPECT_EQ(opener->opened().size(), 1u);
}

// Only an absolute initial path becomes the dialog's start folder; relative, empty, null or absent
// all give no start folder, and the title is the same each time.
TEST_F(CommandsTest, ChooseFolderStartsOnlyInAnAbsoluteFolder) {
  struct Row {
    std::string_view args;
    std::optional<std::filesystem::path> start;
  };
  const std::vector<Row> rows = {
      {R"({"initial":"/home/u/Games"})", std::filesystem::path("/home/u/Games")},
      {R"({"initial":"Games"})", std::nullopt},
      {R"({"initial":""})", std::nullopt},
      {R"({"initial":null})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    Answer a = call("choose_folder", row.args);
    ASSERT_EQ(a.kind, Kind::Resolved);
    EXPECT_EQ(a.text, "null");  // cancelled
    ASSERT_FALSE(dialog->shown().empty());
    // shown() records the title and start folder of each show, newest last.
    EXPECT_EQ(dialog->shown().back(), std::make_pair(std::string("Choose a folder"), row.start));
  }
  // A chosen path with quotes checks that the reply is a JSON string with them escaped.
  dialog->set_choice(std::filesystem::path("/home/u/My \"Games\""));
  Answer a = call("choose_folder", "{}");
  ASSERT_EQ(a.kind, Kind::Resolved);
  EXPECT_EQ(a.text, R"("/home/u/My \"Games\"")");

  // A folder name that is not UTF-8 cannot be written as a reply: a plain-text refusal.
  dialog->set_choice(std::filesystem::path("/home/u/\xff"));
  a = call("choose_folder", "{}");
  EXPECT_EQ(a.kind, Kind::RejectedText);
}

TEST_F(CommandsTest, ChooseFolderReportsAFailedDialogTaskAsOs) {
  // throw_on_show makes the dialog task throw; the command turns that into an os error whose
  // message includes the dialog text.
  dialog->throw_on_show();
  Answer a = call("choose_folder", "{}");
  ASSERT_EQ(a.kind, Kind::Rejected);
  EXPECT_EQ(a.error.code, "os");
  EXPECT_THAT(a.error.message, ::testing::HasSubstr("the dialog could not be shown"));
}

// An async command answers from its task: dispatch returns while the body still runs, and
// a second request is served meanwhile.
TEST_F(CommandsTest, AsyncCommandsAnswerFromThePoolWhileSyncOnesAnswerAtOnce) {
  // hold is the latch the fake dialog waits at, so choose_folder's body can be kept running while
  // the test looks at dispatch.
  test::Latch& hold = dialog->hold();
  auto first = std::make_shared<RecordingResponder>();
  // returned carries the id of the thread that called dispatch, set only after dispatch has
  // returned.
  std::promise<std::thread::id> returned;
  auto dispatched = returned.get_future();
  // The request comes from a thread of its own, so a body run on the caller holds only
  // that thread and the test can still open the dialog.
  std::jthread caller([&] {
    EXPECT_TRUE(commands->dispatch("choose_folder", "{}", test::page_sender(), first));
    returned.set_value(std::this_thread::get_id());
  });
  // Once the body has reached the dialog, dispatch must return within 30 seconds even though the
  // body is still held.
  hold.wait_arrived();
  const bool came_back = dispatched.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(came_back) << "dispatch waited for the body of an async command";
  // No answer yet: the body is still parked at the dialog.
  EXPECT_FALSE(first->answer().has_value());

  auto second = std::make_shared<RecordingResponder>();
  // snapshot is dispatched while choose_folder is held, so a held async body must not delay sync
  // commands.
  ASSERT_TRUE(commands->dispatch("snapshot", "{}", test::page_sender(), second));
  auto sync = second->answer();
  ASSERT_TRUE(sync.has_value()) << "a sync command answers before dispatch returns";
  EXPECT_EQ(sync->thread, std::this_thread::get_id());

  hold.open();
  Answer a = first->wait();
  EXPECT_EQ(a.kind, Kind::Resolved);
  caller.join();
  // The answer came from a thread other than the caller, so the body ran on the pool and not
  // inline in dispatch.
  EXPECT_NE(a.thread, dispatched.get());
}

TEST_F(CommandsTest, OnlyTheLaunchersOwnTopLevelPageIsServed) {
  add_title("sample");
  struct Row {
    std::string_view what;
    Sender sender;
  };
  const std::vector<Row> rows = {
      {"another window", {false, true, "ravn://app"}},
      {"a frame inside the page", {true, false, "ravn://app"}},
      {"another origin", {true, true, "https://example.com"}},
      {"an origin that only starts the same", {true, true, "ravn://app.example.com"}},
      {"no origin", {true, true, ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Even the unknown name gets the refusal, so the sender is checked before the name;
    // UnknownNamesAreLeftToTheShell shows dispatch returns false for that name when the sender is
    // the page.
    for (std::string_view name : {"update_game", "choose_folder", "no_such_command"}) {
      auto out = std::make_shared<RecordingResponder>();
      EXPECT_TRUE(commands->dispatch(name, R"({"gameId":"sample"})", row.sender, out));
      auto a = out->answer();
      ASSERT_TRUE(a.has_value()) << "refused at once, on the calling thread";
      EXPECT_EQ(a->kind, Kind::RejectedText);
      EXPECT_EQ(a->text, "Command " + std::string(name) +
                             " refused: the request did not come from the launcher's page");
    }
  }
  // Nothing queued and no dialog shown: the refusal came before any command work.
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(dialog->shown().empty());
}

TEST_F(CommandsTest, UnknownNamesAreLeftToTheShell) {
  // For an unknown name dispatch returns false and the responder is never called, so the shell
  // gives its own not-found answer.
  for (std::string_view name : {"Snapshot", "snapshot2", "install"}) {
    auto out = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(commands->dispatch(name, "{}", test::page_sender(), out)) << name;
    EXPECT_EQ(out->count(), 0);
  }
}

// A refresh the page asked for that throws (memory exhausted) ends like a failed one: the
// page's last snapshot no longer shows a refresh, the log says why, and the command answers
// null as it always does.
class RefreshCommand : public test::ServingFixture {};

TEST_F(RefreshCommand, ARefreshThatThrowsStopsShowingRefreshing) {
  start_serving();
  // From here the served catalog fetch throws with this message instead of answering.
  serving->throw_on_fetch("out of memory");
  // Only the launcher and the origin are set; refresh_catalog needs nothing else from the context.
  CommandDispatcher commands(CommandContext{.launcher = launcher, .page_origin = "ravn://app"});
  runtime::ScopedLogCapture logs;
  auto out = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(commands.dispatch("refresh_catalog", "{}", test::page_sender(), out));
  const Answer a = out->wait();
  EXPECT_EQ(a.kind, Kind::Resolved) << a.text;
  EXPECT_EQ(a.text, "null");
  const auto snaps = sink->snapshots();
  // Exactly two snapshots: one when the refresh began with refreshing set, and one after the
  // failure with it cleared.
  ASSERT_EQ(snaps.size(), 2U);
  EXPECT_TRUE(snaps.front().refreshing);
  EXPECT_FALSE(snaps.back().refreshing);
  // The warning carries the thrown message as its error field, and the command still answers null.
  const auto failed = logs.records(runtime::LogLevel::Warn, kLauncherLogTarget,
                                   "catalog refresh failed; using cached catalog");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].fields.value("error", ""), "out of memory");
}

// An uninstall whose engine throws answers as the engine's failure ("worker panicked"), and
// ends like any failed removal: the title's hold is released and its queued update is back
// in the queue. So the update runs, and a verification and a second uninstall are admitted.
class UninstallCommand : public test::ServingFixture {};

TEST_F(UninstallCommand, AnEngineThatThrowsAnswersWorkerPanickedAndHoldsTheTitleNoLonger) {
  start_serving();
  add_title("g", test::installed_state("g", "B1", "1.0.0", "stable"));
  // An update is queued before the uninstall so the test can see that it is back in the queue
  // afterwards.
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  // The uninstall hook throws instead of returning a result, standing for an engine that fails
  // midway.
  serving->on_uninstall = [](const std::filesystem::path&) -> EngineResult<UninstallFindings> {
    throw std::runtime_error("disk controller gone");
  };
  CommandDispatcher commands(CommandContext{.launcher = launcher, .page_origin = "ravn://app"});
  // Formats an answer as the reply text when resolved, otherwise as code, colon, message and any
  // plain text, so each check is one string.
  const auto call = [&](std::string_view name) {
    auto out = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(commands.dispatch(name, R"({"gameId":"g"})", test::page_sender(), out)) << name;
    const Answer a = out->wait();
    return a.kind == Kind::Resolved ? a.text : a.error.code + ": " + a.error.message + a.text;
  };

  // The thrown text is wrapped as a worker panic under the integrity code.
  EXPECT_EQ(call("uninstall_game"),
            "integrity: downloaded data failed verification: worker panicked: disk controller gone");
  // The failed uninstall no longer marks g as uninstalling.
  EXPECT_FALSE(launcher->with_state([](const LauncherState& s) { return s.uninstalling.contains("g"); }));
  EXPECT_EQ(queue(), std::vector<std::string>{"g"});
  // Running g now must perform the queued update, which shows it was returned to the queue.
  launcher->run_operation("g");
  ASSERT_EQ(engine->installs().size(), 1U) << "the queued update did not run";
  EXPECT_EQ(engine->installs()[0].kind, OperationKind::Update);

  // A verification is admitted; the wait lets it finish, or drop its operation, before the hook is
  // swapped and the second uninstall is sent.
  EXPECT_EQ(call("verify_game"), "null");
  sink->wait_until([&](const test::RecordingSink&) { return !op("g") || !op("g")->verifying; });
  // The hook now succeeds with no findings, so the second uninstall removes g and its status
  // becomes empty.
  serving->on_uninstall = [](const std::filesystem::path&) -> EngineResult<UninstallFindings> {
    return UninstallFindings{};
  };
  EXPECT_EQ(call("uninstall_game"), R"({"keptPaths":[]})");
  EXPECT_EQ(status("g"), std::nullopt);
}

// Planning and the notes over the real engine and the loopback server.
class RealEngineCommands : public test::LauncherFixture {
 protected:
  // Publishes a release of two files, builds the launcher over a test engine pointed at the
  // loopback server, and refreshes the catalog so demo and its stable channel are known before any
  // command runs.
  void SetUp() override {
    publisher.publish({{"game.exe", "exe v1"}, {"data/a.pak", "aaa"}});
    launcher = Launcher::create(
        config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
        sink);
    sink->attach(launcher.get());
    refresh_catalog(*launcher);
    // Only the launcher and origin are given, enough for planning, notes, install and uninstall.
    commands = std::make_unique<CommandDispatcher>(
        CommandContext{.launcher = launcher, .page_origin = "ravn://app"});
  }
  void TearDown() override {
    commands.reset();
    test::LauncherFixture::TearDown();
  }
  Answer call(std::string_view name, std::string_view args) {
    auto out = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(commands->dispatch(name, args, test::page_sender(), out)) << name;
    return out->wait();
  }
  // Flattens an answer to one string: the reply when resolved, otherwise code, colon, message and
  // any plain text.
  static std::string said(const Answer& a) {
    return a.kind == Kind::Resolved ? a.text : a.error.code + ": " + a.error.message + a.text;
  }

  ravn::test::DistServer server;
  ravn::test::ReleasePublisher publisher{server};
  std::unique_ptr<CommandDispatcher> commands;
};

TEST_F(RealEngineCommands, PlanInstallAnswersThePagesInstallPlan) {
  // The library path is made canonical so the expected root compares with the folder the plan
  // reports.
  const auto library = std::filesystem::canonical(dir.path()) / "Games";
  std::filesystem::create_directories(library);
  // The library folder is set straight in the launcher state; a null or absent root in
  // plan_install falls back to it.
  launcher->with_state([&](LauncherState& s) { s.settings.library_dir = library; });
  for (std::string_view args :
       {R"({"gameId":"demo","channel":"stable","root":null})", R"({"gameId":"demo","channel":"stable"})"}) {
    SCOPED_TRACE(args);
    Answer a = call("plan_install", args);
    ASSERT_EQ(a.kind, Kind::Resolved) << said(a);
    // ordered_json keeps the reply's key order, so the check also covers the order of the four
    // keys.
    auto reply = nlohmann::ordered_json::parse(a.text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : reply.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "requiredBytes", "availableBytes", "existingInstall"}));
    EXPECT_EQ(reply["root"], (library / "demo").string());
    // 9 matches the two published files: exe v1 is 6 bytes and aaa is 3.
    EXPECT_EQ(reply["requiredBytes"], 9);
    EXPECT_TRUE(reply["availableBytes"].is_number_unsigned());
    EXPECT_EQ(reply["existingInstall"], false);
  }
  // The page installs into the folder of its plan.
  Answer plan = call("plan_install", R"({"gameId":"demo","channel":"stable","root":null})");
  // The planned root is fed back as install_game's root, which must then queue and answer null.
  const std::string root = nlohmann::json::parse(plan.text)["root"];
  Answer installed = call("install_game", R"({"gameId":"demo","channel":"stable","shortcuts":[],"root":)" +
                                              nlohmann::json(root).dump() + "}");
  EXPECT_EQ(said(installed), "null");
}

// The identifiers are checked before the folder, and the folder before the channel.
TEST_F(RealEngineCommands, PlanInstallRefusalOrder) {
  struct Row {
    std::string_view args;
    std::string answer;
  };
  // Each row fixes the earlier fault, so the next check shows; the last row's null root passes the
  // folder check and fails only on the unknown channel nope.
  const std::vector<Row> rows = {
      {R"({"gameId":"Demo","channel":"Bad","root":"rel"})",
       "invalid: invalid game: \"Demo\" is not a valid identifier"},
      {R"({"gameId":"demo","channel":"Bad","root":"rel"})",
       "invalid: invalid channel: \"Bad\" is not a valid identifier"},
      {R"({"gameId":"demo","channel":"nope","root":"rel"})",
       "unsafe_location: unsafe install location: rel is not an absolute path"},
      {R"({"gameId":"demo","channel":"nope","root":null})", "not_found: This channel isn't available."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    EXPECT_EQ(said(call("plan_install", row.args)), row.answer);
  }
}

TEST_F(RealEngineCommands, ReleaseNotesAnswerNullOrTheNotes) {
  // Notes exist only for demo's stable channel; an unknown channel or game answers null rather
  // than refusing, and only a malformed channel id is refused.
  EXPECT_EQ(said(call("release_notes", R"({"gameId":"demo","channel":"stable"})")),
            R"({"version":"1.0.0","publishedAt":"2026-03-01T12:00:00Z","markdown":""})");
  EXPECT_EQ(said(call("release_notes", R"({"gameId":"demo","channel":"beta"})")), "null");
  EXPECT_EQ(said(call("release_notes", R"({"gameId":"ghost","channel":"beta"})")), "null");
  EXPECT_EQ(said(call("release_notes", R"({"gameId":"demo","channel":"-beta"})")),
            "invalid: invalid channel: \"-beta\" is not a valid identifier");
}

// What the user made or changed stays and is listed: the changed files as recorded, then
// the names left in the folder, a name that is not UTF-8 shown with U+FFFD.
TEST_F(RealEngineCommands, UninstallListsKeptPathsInOrder) {
  const auto root = std::filesystem::canonical(dir.path()) / "demo";
  ASSERT_EQ(said(call("install_game", R"({"gameId":"demo","channel":"stable","shortcuts":[],"root":)" +
                                          nlohmann::json(root.string()).dump() + "}")),
            "null");
  // install_game only queues; run_operation performs the install so the files exist before the
  // user's changes.
  launcher->run_operation("demo");
  ASSERT_TRUE(
      launcher->with_state([](const LauncherState& s) { return s.installed_state("demo") != nullptr; }));
  // Three user changes: an edited shipped file, a new folder with a save, and a file whose name is
  // not UTF-8.
  ravn::test::write_file(root / "data" / "a.pak", "edited by the user");
  ravn::test::write_file(root / "saves" / "slot1", "progress");
  ravn::test::write_file(root / "\xff-notes", "mine");

  Answer a = call("uninstall_game", R"({"gameId":"demo"})");
  ASSERT_EQ(a.kind, Kind::Resolved) << said(a);
  // Expected order: the changed shipped file as its relative recorded path, then absolute paths of
  // the data folder, saves and the renamed file.
  const nlohmann::json kept = {"data/a.pak", (root / "data").string(), (root / "saves").string(),
                               (root / "\xef\xbf\xbd-notes").string()};
  EXPECT_EQ(a.text, nlohmann::json({{"keptPaths", kept}}).dump());
  // Shipped files are removed while the user's save is left with its content.
  EXPECT_FALSE(std::filesystem::exists(root / "game.exe"));
  EXPECT_EQ(ravn::test::read_file(root / "saves" / "slot1"), "progress");
}

// Uninstalled, the title can be installed again in the same session: the hold the uninstall
// put on the title's operations ends with it, so the worker takes the new install.
TEST_F(RealEngineCommands, AnUninstalledTitleInstallsAgain) {
  const auto root = std::filesystem::canonical(dir.path()) / "demo";
  const std::string install_args = R"({"gameId":"demo","channel":"stable","shortcuts":[],"root":)" +
                                   nlohmann::json(root.string()).dump() + "}";
  // Waits until demo has no operation and is installed, then reports whether it is installed, so a
  // second install that never runs makes the check fail.
  const auto installed = [&] {
    sink->wait_until([&](const test::RecordingSink&) {
      return launcher->with_state([](const LauncherState& s) {
        return s.operation("demo") == nullptr && s.installed_state("demo") != nullptr;
      });
    });
    return launcher->with_state([](const LauncherState& s) { return s.installed_state("demo") != nullptr; });
  };
  // Here the queue worker runs the installs, unlike the tests above that call run_operation
  // themselves.
  launcher->spawn_queue_worker();
  ASSERT_EQ(said(call("install_game", install_args)), "null");
  ASSERT_TRUE(installed());
  // A clean install leaves nothing to keep, so keptPaths is empty.
  ASSERT_EQ(said(call("uninstall_game", R"({"gameId":"demo"})")), R"({"keptPaths":[]})");
  ASSERT_FALSE(std::filesystem::exists(root / "game.exe"));

  ASSERT_EQ(said(call("install_game", install_args)), "null");
  ASSERT_TRUE(installed()) << "the install after the uninstall never ran";
  EXPECT_EQ(ravn::test::read_file(root / "game.exe"), "exe v1");
  EXPECT_EQ(status("demo"), GameStatus::Installed);
}

TEST(CommandsMissingState, CommandsWithoutTheirStateRefuseWithPlainText) {
  CommandContext c;
  c.page_origin = "ravn://app";
  // A context with only the origin and one pool thread: each listed command, sync or async,
  // refuses in plain text naming the facility it lacks.
  c.async_threads = 1;
  CommandDispatcher commands(std::move(c));
  struct Row {
    std::string_view cmd;
    std::string what;
  };
  const std::vector<Row> rows = {
      {"snapshot", "the launcher"},
      {"update_game", "the launcher"},
      {"launcher_update", "the self-update state"},
      {"check_launcher_update", "the self-updater"},
      {"open_logs", "the opener"},
      {"choose_folder", "the folder dialog"},
  };
  for (const Row& row : rows) {
    auto out = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(commands.dispatch(row.cmd, "{}", test::page_sender(), out));
    Answer a = out->wait();
    EXPECT_EQ(a.kind, Kind::RejectedText);
    // The text names the command in backticks and then what it needs.
    EXPECT_EQ(a.text, "state not managed for command `" + std::string(row.cmd) + "`: " + row.what);
  }
}

TEST(SettingsPatchDecoding, EveryKeyAndNullsMeanNoChange) {
  // Every key at its limit: the u32 and u64 maximums decode, unlike the one-past values refused in
  // ArgumentErrorsArePlainTexts, and notifications null leaves that field unset in the patch.
  auto p = decode_settings_patch(nlohmann::json::parse(
      R"({"libraryDir":"/g","autoUpdateGames":true,"autoUpdateLauncher":false,"downloadConcurrency":4294967295,
          "bandwidthLimitKbps":18446744073709551615,"launchOnStartup":true,"closeToTray":false,"notifications":null})"));
  ASSERT_TRUE(p.has_value()) << p.error();
  SettingsPatch want;
  want.library_dir = "/g";
  want.auto_update_games = true;
  want.auto_update_launcher = false;
  want.download_concurrency = 4294967295u;
  want.bandwidth_limit_kbps = 18446744073709551615ull;
  want.launch_on_startup = true;
  want.close_to_tray = false;
  EXPECT_EQ(*p, want);
  // An empty object decodes to a patch with nothing set, which equals a default SettingsPatch.
  EXPECT_EQ(decode_settings_patch(nlohmann::json::object()), SettingsPatch{});
}

}  // namespace
}  // namespace ravn::launcher::commands

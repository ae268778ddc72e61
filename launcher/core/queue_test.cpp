// Construction, queue control and publishing, without the worker running.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/bounded.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

using ravn::test::read_file;
using ravn::test::write_file;
using test::catalog_game;
using test::ChannelSpec;
using test::installed_state;

// Each test starts from the same state: the launcher is started, the catalog offers title g on
// channel stable at build B1, and g is registered as installed at B1, version 1.0.0, on stable. So
// g is idle and installed until a test changes that.
class Queue : public test::LauncherFixture {
 protected:
  void SetUp() override {
    start();
    add_catalog(catalog_game("g", "G", {ChannelSpec{"stable", "B1"}}));
    add_title("g", installed_state("g", "B1", "1.0.0", "stable"));
  }
};

// From is the state of g's operation that each table row builds by hand in LauncherState; None
// means g has no operation at all.
enum class From { None, Queued, Running, Paused, Conflict, Failed, Verifying };
enum class Act { Enqueue, Pause, Resume, Cancel };

// Each row resets the state, builds the From state, runs one command and then checks three things:
// the refusal code, g's status and whether the queue holds exactly g. For example, pausing a
// running operation is accepted, but g stays Updating and queued.
TEST_F(Queue, StateMachineTable) {
  struct Row {
    From from;
    Act act;
    // Holds the expected CommandError code, such as "idle" or "busy".
    std::string_view refused;  // code, or empty for success
    std::optional<GameStatus> status;
    // True when the queue must equal exactly {"g"} after the command.
    bool queued;
  };
  // Some rows accept a command that leaves things as they were. Enqueue on a verifying title keeps
  // the status Verifying but puts g in the queue. Pause on a failed operation gives Paused, with
  // nothing queued.
  const Row rows[] = {
      {From::None, Act::Enqueue, "", GameStatus::Queued, true},
      {From::None, Act::Pause, "idle", GameStatus::Installed, false},
      {From::None, Act::Resume, "idle", GameStatus::Installed, false},
      {From::None, Act::Cancel, "", GameStatus::Installed, false},
      {From::Queued, Act::Enqueue, "", GameStatus::Queued, true},
      {From::Queued, Act::Pause, "", GameStatus::Paused, false},
      {From::Queued, Act::Resume, "", GameStatus::Queued, true},
      {From::Queued, Act::Cancel, "", GameStatus::Installed, false},
      {From::Running, Act::Enqueue, "busy", GameStatus::Updating, true},
      {From::Running, Act::Pause, "", GameStatus::Updating, true},
      {From::Running, Act::Cancel, "", GameStatus::Updating, true},
      {From::Paused, Act::Enqueue, "", GameStatus::Queued, true},
      {From::Paused, Act::Pause, "", GameStatus::Paused, false},
      {From::Paused, Act::Resume, "", GameStatus::Queued, true},
      {From::Paused, Act::Cancel, "", GameStatus::Installed, false},
      {From::Conflict, Act::Enqueue, "", GameStatus::Queued, true},
      {From::Conflict, Act::Resume, "", GameStatus::Queued, true},
      {From::Conflict, Act::Cancel, "", GameStatus::Installed, false},
      {From::Failed, Act::Resume, "", GameStatus::Queued, true},
      {From::Failed, Act::Enqueue, "", GameStatus::Queued, true},
      {From::Failed, Act::Pause, "", GameStatus::Paused, false},
      {From::Verifying, Act::Resume, "idle", GameStatus::Verifying, false},
      {From::Verifying, Act::Enqueue, "", GameStatus::Verifying, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "from " << static_cast<int>(row.from) << " act "
                                    << static_cast<int>(row.act));
    // Operations and the queue are cleared first so that no row sees what the row before it left.
    // A None row returns here, so g has no operation at all.
    launcher->with_state([&](LauncherState& s) {
      s.operations.clear();
      s.queue.clear();
      if (row.from == From::None) return;
      Operation op;
      // Every built operation gets an Update request on stable at g's root. The Verifying case
      // resets that request, because a verification carries none.
      op.request = OperationRequest{"stable", root_of("g"), {}, {}, OperationKind::Update};
      switch (row.from) {
        case From::Queued:
          s.queue.push_back("g");
          break;
        // A running operation is both queued and started, and it holds its own OperationControl.
        // The test reads the stop reason from that control after the command.
        case From::Running:
          s.queue.push_back("g");
          op.started = true;
          op.control = OperationControl{};
          break;
        case From::Paused:
          op.paused = true;
          break;
        case From::Conflict:
          op.conflicts = std::vector<std::string>{"x"};
          break;
        case From::Failed:
          op.error = OperationError{"network", "m", true};
          break;
        case From::Verifying:
          op.request.reset();
          op.verifying = true;
          break;
        default:
          break;
      }
      s.operations["g"] = std::move(op);
    });
    // The control is captured before the command runs. Its optional is empty when g has no
    // operation. For Running rows the test expects it to show the stop reason the command asked
    // for.
    const std::optional<OperationControl> control = op("g") ? op("g")->control : std::nullopt;
    // The sink is cleared so that order() afterwards holds only what this one command published.
    sink->clear();
    std::expected<void, CommandError> result;
    switch (row.act) {
      case Act::Enqueue:
        result = launcher->enqueue("g", OperationKind::Update);
        break;
      case Act::Pause:
        result = launcher->pause("g");
        break;
      case Act::Resume:
        result = launcher->resume("g");
        break;
      case Act::Cancel:
        result = launcher->cancel_operation("g");
        break;
    }
    if (row.refused.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, row.refused);
      EXPECT_TRUE(sink->order().empty()) << "a refusal publishes nothing";
    }
    EXPECT_EQ(status("g"), row.status);
    // This compares the whole queue with {"g"}, so an empty queue or a repeated entry both count
    // as not queued.
    EXPECT_EQ(queue() == std::vector<std::string>{"g"}, row.queued);
    // For a running operation, pause and cancel only set a stop reason on the control; the worker
    // ends the operation. A refused enqueue leaves the reason as None.
    if (row.from == From::Running) {
      ASSERT_TRUE(op("g"));
      EXPECT_TRUE(op("g")->started) << "only the worker ends a running operation";
      const StopReason want = row.act == Act::Pause    ? StopReason::Pause
                              : row.act == Act::Cancel ? StopReason::Cancel
                                                       : StopReason::None;
      EXPECT_EQ(control->reason(), want);
    }
  }
}

// A successful enqueue publishes the game event first and the snapshot second. The snapshot
// already lists g in the queue and the game shows as Queued.
TEST_F(Queue, PublishingIsGameThenSnapshotAfterTheLock) {
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  EXPECT_EQ(sink->order(), (std::vector<std::string>{"ravn://game", "ravn://snapshot"}));
  EXPECT_EQ(sink->games().back().status, GameStatus::Queued);
  EXPECT_EQ(sink->snapshots().back().queue, std::vector<std::string>{"g"});
}

// Title h is admitted as a fresh install with a desktop shortcut, and then displace is set to
// {"x"}. Enqueueing h for Update rebuilds its request: the kind stays Install because nothing is
// installed yet, and displace and shortcuts come back empty. Title h keeps the queue place it got
// when admitted, so the queue reads h, g even though g was enqueued first.
TEST_F(Queue, EnqueueRebuildsTheRequestInPlace) {
  add_title("h");
  admit("h", OperationKind::Install, {ShortcutLocation::Desktop});
  launcher->with_state([](LauncherState& s) { s.operation("h")->request->displace = {"x"}; });
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  ASSERT_TRUE(launcher->enqueue("h", OperationKind::Update));
  EXPECT_EQ(queue(), (std::vector<std::string>{"h", "g"}));
  const OperationRequest r = *op("h")->request;
  EXPECT_EQ(r.kind, OperationKind::Install) << "nothing installed yet: installed afresh";
  EXPECT_TRUE(r.displace.empty());
  EXPECT_TRUE(r.shortcuts.empty());
  EXPECT_EQ(op("g")->request->kind, OperationKind::Update);
}

// Being offered in the catalog is not enough to be enqueued. Without a registration the enqueue is
// refused with NotInstalled.
TEST_F(Queue, EnqueueOfAnUnregisteredTitleIsNotInstalledEvenWhenOffered) {
  add_catalog(catalog_game("new", "New", {ChannelSpec{"stable", "B1"}}));
  auto r = launcher->enqueue("new", OperationKind::Update);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CommandError::of(Refusal::NotInstalled));
}

// Pausing g takes it out of the queue, and resuming appends it behind h. The last check expects
// downloads to still be active.
TEST_F(Queue, PauseThenResumeGoesToTheBack) {
  add_title("h", installed_state("h", "B1", "1.0.0", "stable"));
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Repair));
  ASSERT_TRUE(launcher->pause("g"));
  ASSERT_TRUE(launcher->enqueue("h", OperationKind::Repair));
  ASSERT_TRUE(launcher->resume("g"));
  EXPECT_EQ(queue(), (std::vector<std::string>{"h", "g"}));
  EXPECT_FALSE(launcher->downloads_active() == false);
}

// A paused operation does not count as active. A verifying operation counts as active even though
// title v was never queued.
TEST_F(Queue, DownloadsActive) {
  EXPECT_FALSE(launcher->downloads_active());
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Repair));
  EXPECT_TRUE(launcher->downloads_active());
  ASSERT_TRUE(launcher->pause("g"));
  EXPECT_FALSE(launcher->downloads_active()) << "a paused operation has left the queue";
  launcher->with_state([](LauncherState& s) { s.operations["v"].verifying = true; });
  EXPECT_TRUE(launcher->downloads_active());
}

// admit writes the registration games/new.json. Cancelling this first install drops the
// registration from both state and disk. After that, game_view finds nothing, because new is not
// in the catalog either.
TEST_F(Queue, CancelledFirstInstallForgetsTheTitle) {
  admit("new");
  const auto file = config.games_dir() / "new.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(launcher->cancel_operation("new"));
  EXPECT_FALSE(
      launcher->with_state([](const LauncherState& s) { return s.registrations.find("new") != nullptr; }));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(launcher->game_view("new")) << "neither offered nor installed";
}

// If the title's folder holds an installed record at finish, the registration file stays and the
// title shows Installed.
TEST_F(Queue, FinishKeepsATitleWhoseFolderHoldsItAfterAll) {
  admit("new");
  // The transaction committed before the stop reached the launcher.
  test::write_installed(root_of("new"), installed_state("new", "B7", "1.0.0", "stable"));
  launcher->finish_operation("new");
  EXPECT_TRUE(std::filesystem::exists(config.games_dir() / "new.json"));
  EXPECT_EQ(status("new"), GameStatus::Installed);
}

// Cancelling a queued operation that has staging key B2 asks the engine for exactly one discard.
// The second element of that discard is B2. The operation is then removed and g returns to
// Installed.
TEST_F(Queue, CancelOfAWaitingOperationDiscardsItsStagedDownloads) {
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  launcher->with_state([](LauncherState& s) { s.operation("g")->staging_key = "B2"; });
  ASSERT_TRUE(launcher->cancel_operation("g"));
  ASSERT_EQ(engine->discards().size(), 1U);
  EXPECT_EQ(engine->discards()[0].second, "B2");
  EXPECT_FALSE(op("g"));
  EXPECT_EQ(status("g"), GameStatus::Installed);
}

// The request already moves a.txt aside, and the conflicts are A.TXT and b.txt. After MoveAside,
// displace is {"a.txt", "b.txt"}, so A.TXT adds no second entry beside a.txt. The conflicts are
// cleared and g is queued again.
TEST_F(Queue, MoveAsideKeepsEarlierAcceptedPaths) {
  launcher->with_state([&](LauncherState& s) {
    s.insert_operation("g", OperationRequest{"stable", root_of("g"), {"a.txt"}, {}, OperationKind::Update});
    s.queue.clear();
    s.operation("g")->conflicts = std::vector<std::string>{"A.TXT", "b.txt"};
  });
  ASSERT_TRUE(launcher->resolve_conflicts("g", ConflictAction::MoveAside));
  EXPECT_EQ(op("g")->request->displace, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_FALSE(op("g")->conflicts);
  EXPECT_EQ(queue(), std::vector<std::string>{"g"});
  // Once the conflicts are gone, a second resolve is refused with NothingToResolve. An unknown
  // title is refused with the code "idle".
  auto again = launcher->resolve_conflicts("g", ConflictAction::MoveAside);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), CommandError::of(Refusal::NothingToResolve));
  EXPECT_EQ(launcher->resolve_conflicts("nobody", ConflictAction::MoveAside).error().code, "idle");
}

// notify publishes only while settings.notifications is true. The first call is published; the
// second, made after the setting is turned off, is dropped.
TEST_F(Queue, NotifyFollowsTheSetting) {
  launcher->notify("T", "B");
  launcher->with_state([](LauncherState& s) { s.settings.notifications = false; });
  launcher->notify("T2", "B2");
  EXPECT_EQ(sink->notifications(), (std::vector<std::pair<std::string, std::string>>{{"T", "B"}}));
}

// All four titles are offered B2 over an installed B1. Title off has auto_update turned off and
// title run has a running count of 1, so only g and h are queued, in that order, with one Info
// line each.
TEST_F(Queue, AutoUpdatesQueueOnlyIdleTitlesWithUpdatesOn) {
  add_catalog(catalog_game("g", "G", {ChannelSpec{"stable", "B2", "1.1.0"}}));
  add_catalog(catalog_game("h", "H", {ChannelSpec{"stable", "B2", "1.1.0"}}));
  add_catalog(catalog_game("off", "Off", {ChannelSpec{"stable", "B2", "1.1.0"}}));
  add_catalog(catalog_game("run", "Run", {ChannelSpec{"stable", "B2", "1.1.0"}}));
  for (const char* id : {"h", "off", "run"}) add_title(id, installed_state(id, "B1", "1.0.0", "stable"));
  launcher->with_state([](LauncherState& s) {
    s.registrations.entries["off"].auto_update = false;
    s.running["run"] = 1;
  });
  runtime::ScopedLogCapture logs;
  launcher->queue_auto_updates();
  EXPECT_EQ(queue(), (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(logs.records(runtime::LogLevel::Info, kLauncherLogTarget, "auto-update queued").size(), 2U);
}

// Settings keep downloadConcurrency 40, but the engine is given 16. A limit of 500 kbps becomes a
// rate of 500 × 1024 = 512000. The bad highwater.json is moved aside with one Error line. Title
// a's folder holds a record for title other, so a is not installed, while b is. own_dirs lists
// data_dir first and local_dir second.
TEST(Construction, DefaultsClampedEngineSettingsAndUnreadableFiles) {
  ravn::test::TempDir dir;
  LauncherConfig config;
  config.data_dir = dir / "data";
  config.local_dir = dir / "local";
  write_file(config.settings_path(), R"({"downloadConcurrency": 40, "bandwidthLimitKbps": 500})");
  write_file(config.highwater_path(), "{not json");
  write_file(config.games_dir() / "a.json",
             R"({"gameId":"a","root":")" + (dir / "a").string() + R"(","channel":"s"})");
  test::write_installed(dir / "a", installed_state("other", "B1", "1.0.0", "s"));
  write_file(config.games_dir() / "b.json",
             R"({"gameId":"b","root":")" + (dir / "b").string() + R"(","channel":"s"})");
  test::write_installed(dir / "b", installed_state("b", "B1", "1.0.0", "s"));
  auto engine = std::make_shared<test::ScriptedEngine>();
  runtime::ScopedLogCapture logs;
  auto l = Launcher::create(
      config, [&](auto) { return engine; }, nullptr);
  EXPECT_EQ(l->settings().download_concurrency, 40U);
  EXPECT_EQ(l->settings().library_dir, dir / "data" / "Library");
  EXPECT_EQ(engine->concurrency(), 16U);
  EXPECT_EQ(engine->rate(), 512000U);
  EXPECT_EQ(
      logs.records(runtime::LogLevel::Error, kLauncherLogTarget, "highwater.json unreadable; moving it aside")
          .size(),
      1U);
  EXPECT_EQ(read_file(config.data_dir / "trust" / "highwater.corrupt"), "{not json");
  l->with_state([](const LauncherState& s) {
    EXPECT_FALSE(s.installed.contains("a")) << "installed.json of another game";
    EXPECT_TRUE(s.installed.contains("b"));
    EXPECT_FALSE(s.online);
    EXPECT_TRUE(s.catalog.games.empty());
  });
  const auto dirs = l->own_dirs();
  ASSERT_GE(dirs.size(), 2U);
  EXPECT_EQ(dirs[0], config.data_dir);
  EXPECT_EQ(dirs[1], config.local_dir);
}

// One title's installed-state record that cannot be read as a record of its install (a
// FIFO, a link to another title's record, one over the limit, one that does not parse): the
// launcher starts all the same, without waiting on it, that title shows the read's error
// and the other one is installed; the start-up task's second look keeps both so.
TEST(Construction, ATitlesUnreadableRecordShowsItsErrorAndTheOthersWork) {
  namespace fs = std::filesystem;
  // plant receives the path of a's installed record and the path of b's installed record.
  struct Case {
    std::string name;
    std::function<void(const fs::path& bad, const fs::path& good)> plant;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& bad, const fs::path&) { ravn::test::make_fifo(bad); }},
      {"a link to the other title's record",
       [](const fs::path& bad, const fs::path& good) {
         fs::create_directories(bad.parent_path());
         // Title a's record becomes a link to b's well-formed record, which is a record of another
         // title.
         fs::create_symlink(good, bad);
       }},
      {"a sparse file over the limit",
       [](const fs::path& bad, const fs::path&) {
         write_file(bad, "");
         // The file stays empty on disk but reports a size one byte over kMaxStateFileBytes.
         fs::resize_file(bad, kMaxStateFileBytes + 1);
       }},
      {"a record that does not parse",
       [](const fs::path& bad, const fs::path&) { write_file(bad, "{ not json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ravn::test::TempDir dir;
    LauncherConfig config;
    config.data_dir = dir / "data";
    config.local_dir = dir / "local";
    for (const char* id : {"a", "b"}) {
      write_file(
          config.games_dir() / (std::string(id) + ".json"),
          R"({"gameId":")" + std::string(id) + R"(","root":")" + (dir / id).string() + R"(","channel":"s"})");
    }
    test::write_installed(dir / "b", installed_state("b", "B1", "1.0.0", "s"));
    c.plant(InstallLayout(dir / "a").installed_path(), InstallLayout(dir / "b").installed_path());
    auto engine = std::make_shared<test::ScriptedEngine>();
    runtime::ScopedLogCapture logs;

    // A read that waited on the FIFO would never return.
    auto l = ravn::test::finished_or_stop(
        [&] {
          return Launcher::create(
              config, [&](auto) { return engine; }, nullptr);
        },
        c.name);
    // The catalog offers both titles on channel s at B1, so game_view has a view to return for
    // each of them.
    l->with_state([](LauncherState& s) {
      for (const char* id : {"a", "b"})
        s.catalog.games.insert_or_assign(id, catalog_game(id, id, {ChannelSpec{"s", "B1"}}));
    });
    // Title a must show Error with no install and the error code "io". Title b must show Installed
    // with its install present.
    const auto check = [&](std::string_view when) {
      SCOPED_TRACE(when);
      auto a = l->game_view("a");
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, GameStatus::Error);
      EXPECT_FALSE(a->install);
      ASSERT_TRUE(a->error);
      EXPECT_EQ(a->error->code, "io");
      auto b = l->game_view("b");
      ASSERT_TRUE(b);
      EXPECT_EQ(b->status, GameStatus::Installed);
      EXPECT_TRUE(b->install);
    };
    check("after construction");
    // The reload reads the records again, so it is bounded as well, in case it waits on the FIFO.
    ravn::test::finished_or_stop(
        [&] {
          l->recover_and_reload();
          return true;
        },
        c.name + ", start-up task");
    check("after the start-up task");
    // Across construction and the reload together, exactly one warning is expected, and it names
    // game a.
    const auto warned =
        logs.records(runtime::LogLevel::Warn, kLauncherLogTarget, "installed record unreadable");
    EXPECT_EQ(warned.size(), 1U);
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].fields.value("game", ""), "a");
    }
  }
}

}  // namespace
}  // namespace ravn::launcher

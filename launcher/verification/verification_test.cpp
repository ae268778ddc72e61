#include "launcher/verification/verification.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "launcher/core/engine_adapter.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/engine/journal_builds.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/fixture.hpp"
#include "testsupport/launcher/serving_fixture.hpp"

namespace ravn::launcher {
namespace {

using test::catalog_game;
using test::ChannelSpec;

class Verification : public test::ServingFixture {
 protected:
  void SetUp() override {
    start_serving();
    add_catalog(catalog_game("g", "G", {ChannelSpec{"stable", "B1"}}));
    add_title("g", test::installed_state("g", "B1", "1.0.0", "stable"));
  }
  // The check reports files of 10 and 30 bytes, then answers `result`; it waits at `hold`
  // first when given.
  void script(EngineResult<VerifyFindings> result, std::shared_ptr<test::Latch> hold = nullptr) {
    serving->on_verify(
        [result, hold](const std::filesystem::path&, std::string_view, VerifyProgress& progress) {
          if (hold) hold->arrive_and_wait();
          progress(10, 40);
          progress(40, 40);
          return result;
        });
  }
  bool verifying() {
    auto o = op("g");
    return o && o->verifying;
  }
  void wait_done() {
    sink->wait_until([&](const test::RecordingSink& s) {
      auto v = s.games_of("g");
      return !v.empty() && v.back().status != GameStatus::Verifying;
    });
  }
};

TEST_F(Verification, CleanWithoutRecordLeavesNoneAndReportsBytes) {
  script(VerifyFindings{});
  ASSERT_TRUE(verify_game(launcher, "g"));
  wait_done();
  EXPECT_FALSE(op("g"));
  auto views = sink->games_of("g");
  ASSERT_EQ(views.size(), 4U);  // start, each file, end
  EXPECT_EQ(views[1].progress->bytes_done, 10U);
  EXPECT_EQ(views[2].progress->bytes_done, 40U);
  EXPECT_EQ(views[2].progress->bytes_total, 40U);
  EXPECT_EQ(views[2].progress->files_total, 0U);
  EXPECT_EQ(views.back().status, GameStatus::Installed);
}

TEST_F(Verification, DamagedFilesLogAndQueueRepairAtTheSamePlace) {
  admit("first");
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  script(VerifyFindings{{"a.pak"}, {"game.exe"}});
  runtime::ScopedLogCapture logs;
  ASSERT_TRUE(verify_game(launcher, "g"));
  wait_done();
  EXPECT_EQ(queue(), (std::vector<std::string>{"first", "g"}));
  EXPECT_EQ(op("g")->request->kind, OperationKind::Repair);
  int warned = 0;
  for (const auto& r : logs.records()) {
    if (r.message != "verification found damaged files") continue;
    ++warned;
    EXPECT_EQ(r.fields["missing"], 1);
    EXPECT_EQ(r.fields["modified"], 1);
  }
  EXPECT_EQ(warned, 1);
}

TEST_F(Verification, CleanResultLeavesAQueuedUpdateAlone) {
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  script(VerifyFindings{});
  ASSERT_TRUE(verify_game(launcher, "g"));
  wait_done();
  ASSERT_TRUE(op("g"));
  EXPECT_EQ(op("g")->request->kind, OperationKind::Update);
  EXPECT_EQ(queue(), std::vector<std::string>{"g"});
}

TEST_F(Verification, FailureIsShownOnTheTitle) {
  script(std::unexpected(EngineError(EngineError::NotInstalled{})));
  ASSERT_TRUE(verify_game(launcher, "g"));
  wait_done();
  ASSERT_TRUE(op("g"));
  ASSERT_TRUE(op("g")->error);
  EXPECT_EQ(op("g")->error->code, "not_installed");
  EXPECT_EQ(sink->games_of("g").back().status, GameStatus::Error);
}

TEST_F(Verification, RefusalsAndTheWorkerPassingOverAVerifiedTitle) {
  EXPECT_EQ(verify_game(launcher, "nobody").error().code, "not_installed");
  auto hold = std::make_shared<test::Latch>();
  script(VerifyFindings{}, hold);
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  ASSERT_TRUE(verify_game(launcher, "g"));
  hold->wait_arrived();
  EXPECT_EQ(verify_game(launcher, "g").error(), CommandError::of(Refusal::OperationRunning));
  // The worker does not take the queued update while the folder is being checked.
  launcher->run_operation("g");
  EXPECT_TRUE(engine->installs().empty());
  EXPECT_TRUE(verifying());
  hold->open();
  wait_done();
  // Once the check has ended the queued update is runnable again, at its place.
  ASSERT_TRUE(op("g"));
  EXPECT_TRUE(op("g")->runnable());
  EXPECT_EQ(queue(), std::vector<std::string>{"g"});
}

// The update waits behind the check, then runs to its end on the worker: notification,
// shortcut and the final records all reach the outside with the state lock released.
TEST_F(Verification, AnUpdateHeldBackByTheCheckEndsWithEverythingPublishedOutsideTheLock) {
  add_catalog(catalog_game("g", "G", {ChannelSpec{"stable", "B2", "1.1.0"}}));
  admit("g", OperationKind::Update, {ShortcutLocation::Desktop});
  std::atomic<int> writer_under_lock{0};
  launcher->set_shortcut_writer(
      [&](const ShortcutRequest& r) -> std::expected<std::filesystem::path, std::string> {
        if (launcher->state_lock_held_here()) ++writer_under_lock;
        return dir / "shortcuts" / (r.game_id + ".desktop");
      });
  auto hold = std::make_shared<test::Latch>();
  script(VerifyFindings{}, hold);
  sink->clear();
  ASSERT_TRUE(verify_game(launcher, "g"));
  hold->wait_arrived();
  count_worker_sleeps();
  launcher->spawn_queue_worker();
  // It passes over the held update twice (once more for the wake-up the admission stored)
  // and sleeps: only the end of the check can wake it for the update.
  wait_worker_asleep(2);
  hold->open();
  // The run's snapshot is its last word, after the notification and the shortcut (the
  // check itself publishes views only).
  sink->wait_until([](const test::RecordingSink& s) { return !s.snapshots().empty(); });
  launcher->stop_queue_worker();
  EXPECT_EQ(sink->emitted_under_lock(), 0);
  EXPECT_EQ(writer_under_lock.load(), 0);
  EXPECT_EQ(sink->notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"G", "G was updated and ready to play."}}));
  launcher->with_state([&](const LauncherState& s) {
    EXPECT_EQ(s.registrations.find("g")->shortcuts,
              std::vector<std::filesystem::path>{dir / "shortcuts" / "g.desktop"});
  });
}

// Each check runs on the engine's blocking pool; more checks at once than the pool has
// threads must queue there and all end, never hold every thread waiting for another job.
class ManyVerifications : public test::LauncherFixture {
 protected:
  ravn::test::DistServer server;
};

TEST_F(ManyVerifications, TwiceThePoolsThreadsAtOnceAllEnd) {
  launcher = Launcher::create(
      config, [&](auto) { return std::make_shared<EngineAdapter>(ravn::test::make_test_engine(server)); },
      sink);
  sink->attach(launcher.get());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 2 * runtime::blocking_pool().size(); ++i) {
    const std::string id = "title-" + std::to_string(i);
    const journal_test::Build build{"01J000000000000000000000A1",
                                    "1.0.0",
                                    {{"game.exe", "exe " + id}, {"data/a.pak", std::string(4096, 'a')}}};
    journal_test::install_build(root_of(id), build);
    add_title(id, journal_test::state_for(build, id));
    ids.push_back(id);
  }
  for (const auto& id : ids) ASSERT_TRUE(verify_game(launcher, id)) << id;
  // Bounded: a hang fails here instead of running into the test's time-out.
  sink->wait_until([&](const test::RecordingSink&) {
    return launcher->with_state([](const LauncherState& s) { return s.operations.empty(); });
  });
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(op(id));
    EXPECT_EQ(status(id), GameStatus::Installed);
  }
}

}  // namespace
}  // namespace ravn::launcher

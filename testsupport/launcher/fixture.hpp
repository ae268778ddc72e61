// A launcher over temporary folders with the scripted engine and the recording sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "launcher/core/launcher.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/fakes.hpp"

namespace ravn::launcher::test {

class LauncherFixture : public ::testing::Test {
 protected:
  LauncherFixture() {
    config.data_dir = dir / "data";
    config.local_dir = dir / "local";
    config.desktop_dir = dir / "desktop";
  }
  void TearDown() override {
    if (launcher) launcher->stop_queue_worker();
    EXPECT_EQ(sink->emitted_under_lock(), 0) << "an event was emitted under the state lock";
  }

  Launcher& start() {
    launcher = Launcher::create(
        config, [this](auto) { return engine; }, sink);
    sink->attach(launcher.get());
    return *launcher;
  }

  std::filesystem::path root_of(std::string_view id) const { return dir / "games" / id; }

  // Registers the title (file and memory) and, when given, stores its installed state
  // (and writes its installed.json).
  void add_title(const std::string& id, std::optional<InstalledState> installed = std::nullopt,
                 std::string channel = "stable") {
    if (installed) write_installed(root_of(id), *installed);
    launcher->with_state([&](LauncherState& s) {
      ASSERT_TRUE(write_registration(s.registrations, registration(id, root_of(id), channel)));
      if (installed) {
        ASSERT_TRUE(s.store_installed(id, root_of(id), *installed));
      }
    });
  }
  void add_catalog(VerifiedGame game) {
    launcher->with_state([&](LauncherState& s) {
      std::string id = game.id;
      s.catalog.games.insert_or_assign(std::move(id), std::move(game));
    });
  }
  // An install request of the title, queued as install admission would.
  void admit(const std::string& id, OperationKind kind = OperationKind::Install,
             std::vector<ShortcutLocation> shortcuts = {}) {
    launcher->with_state([&](LauncherState& s) {
      if (!s.registrations.find(id)) {
        ASSERT_TRUE(write_registration(s.registrations, registration(id, root_of(id))));
      }
      s.insert_operation(id, OperationRequest{"stable", root_of(id), {}, std::move(shortcuts), kind});
    });
    launcher->wake_and_publish(id);
  }
  std::optional<GameStatus> status(std::string_view id) {
    auto v = launcher->game_view(id);
    if (!v) return std::nullopt;
    return v->status;
  }
  std::vector<std::string> queue() {
    return launcher->with_state(
        [](const LauncherState& s) { return std::vector<std::string>(s.queue.begin(), s.queue.end()); });
  }
  // Counts from now on how often the queue worker has gone to sleep with nothing to run.
  void count_worker_sleeps() {
    launcher->set_worker_idle_hook([this] {
      {
        std::lock_guard lock(sleeps_mutex_);
        ++sleeps_;
      }
      sleeps_cv_.notify_all();
    });
  }
  // Waits until the worker has gone to sleep `n` times since count_worker_sleeps (bounded
  // like Latch, so a broken test cannot hang the suite). A wake-up stored before the worker
  // waits makes it look once more, and sleep once more, before it really sleeps.
  void wait_worker_asleep(int n) {
    std::unique_lock lock(sleeps_mutex_);
    ASSERT_TRUE(sleeps_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return sleeps_ >= n; }))
        << "the worker went to sleep " << sleeps_ << " times, not " << n;
  }

  std::optional<Operation> op(std::string_view id) {
    return launcher->with_state([&](const LauncherState& s) -> std::optional<Operation> {
      if (const Operation* o = s.operation(id)) return *o;
      return std::nullopt;
    });
  }

  ravn::test::TempDir dir;
  LauncherConfig config;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Launcher> launcher;

 private:
  std::mutex sleeps_mutex_;
  std::condition_variable sleeps_cv_;
  int sleeps_ = 0;
};

}  // namespace ravn::launcher::test

#include "launcher/shell/page_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "launcher/records/records.hpp"
#include "launcher/shell/bridge.hpp"
#include "testsupport/base/bounded.hpp"

namespace ravn::launcher::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Records each hand-over to the page as one batch of texts.
class PageWindow final : public platform::desktop::MainWindow {
 public:
  void show() override {}
  void hide() override {}
  void unminimize() override {}
  void focus() override {}
  void minimize() override {}
  void toggle_maximize() override {}
  bool maximized() const override { return false; }
  void start_drag() override {}
  void request_close() override {}
  void post_to_page(std::vector<std::string> json_texts) override {
    {
      std::lock_guard lock(mutex);
      batches.push_back(std::move(json_texts));
    }
    if (auto hook = std::exchange(during_hand_over, {})) hook();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  // Runs once, inside the next hand-over, as a send from another thread may.
  std::function<void()> during_hand_over;
};

// Holds posted tasks until the test runs them, as a loop that is busy elsewhere would.
class HeldLoop final : public platform::desktop::EventLoop {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void quit(int) override {}
  void run_all() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  std::deque<std::function<void()>> tasks;
};

// Runs posted tasks on a thread of its own, in order.
class ThreadLoop final : public platform::desktop::EventLoop {
 public:
  ThreadLoop() : thread_([this] { run(); }) {}
  ~ThreadLoop() override {
    post({});
    thread_.join();
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }
  void quit(int) override {}

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

class NoNotifier final : public platform::desktop::Notifier {
 public:
  bool show(std::string_view, std::string_view) override { return true; }
};

GameView view_of(int i) {
  GameView v;
  v.id = "title-" + std::to_string(i);
  v.name = "Title " + std::to_string(i);
  return v;
}

TEST(PageChannel, ABurstOfEventsAndARepliesInItReachThePageInOneHandOverInOrder) {
  PageWindow window;
  HeldLoop loop;
  NoNotifier notifier;
  auto channel = PageChannel::create(window, loop);
  int snapshots_queued = 0;
  PageEventSink sink(channel, loop, notifier, [&] { ++snapshots_queued; });
  std::size_t batches_when_replied = 0;
  std::vector<std::string> replied;
  auto responder = std::make_shared<PageResponder>(channel, 7, [&](std::string_view text) {
    batches_when_replied = window.batches.size();
    replied.emplace_back(text);
  });

  constexpr int kEvents = 2000;
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) {
    if (i == kEvents / 2) {
      responder->resolve(R"({"ok":1})");
      responder->resolve(R"({"ok":2})");  // a second answer is not sent
      expected.push_back(reply_ok_text(7, R"({"ok":1})"));
    }
    sink.emit_game(view_of(i));
    expected.push_back(event_text(kGameEvent, game_view_text(view_of(i))));
  }
  Snapshot snapshot;
  snapshot.games = {view_of(0)};
  sink.emit_snapshot(snapshot);
  expected.push_back(event_text(kSnapshotEvent, snapshot_text(snapshot)));
  sink.emit(kLauncherUpdateEvent, "null");
  expected.push_back(event_text(kLauncherUpdateEvent, "null"));
  EXPECT_EQ(snapshots_queued, 1);

  // Nothing reaches the page before the loop runs, and the loop has one task, not one per text.
  EXPECT_THAT(window.batches, IsEmpty());
  EXPECT_THAT(loop.tasks, SizeIs(1));
  loop.run_all();
  ASSERT_THAT(window.batches, SizeIs(1));
  EXPECT_EQ(window.batches[0], expected);
  // The reply's hook ran once, after the hand-over that carried it.
  EXPECT_THAT(replied, ElementsAre(reply_ok_text(7, R"({"ok":1})")));
  EXPECT_EQ(batches_when_replied, 1u);
}

TEST(PageChannel, TextsSentAfterAHandOverStartTheNextOne) {
  PageWindow window;
  HeldLoop loop;
  auto channel = PageChannel::create(window, loop);
  // Sent during a hand-over, after it took the queue.
  window.during_hand_over = [&] { channel->send("\"b\""); };
  channel->send("\"a\"");
  loop.run_all();
  EXPECT_THAT(window.batches, ElementsAre(ElementsAre("\"a\""), ElementsAre("\"b\"")));

  // Sent while nothing is queued, and from the hand-over's own hooks.
  channel->send("\"c\"", [&] { channel->send("\"e\""); });
  channel->send("\"d\"");
  EXPECT_THAT(loop.tasks, SizeIs(1));
  loop.run_all();
  EXPECT_THAT(window.batches, ElementsAre(ElementsAre("\"a\""), ElementsAre("\"b\""),
                                          ElementsAre("\"c\"", "\"d\""), ElementsAre("\"e\"")));
  EXPECT_THAT(loop.tasks, IsEmpty());
}

TEST(PageChannel, TextsFromManyThreadsEachReachThePageOnceInTheirThreadsOrder) {
  PageWindow window;
  std::vector<std::string> seen;
  {
    ThreadLoop loop;
    auto channel = PageChannel::create(window, loop);
    constexpr int kThreads = 4;
    constexpr int kTexts = 5000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kTexts; ++i) channel->send(std::to_string(t) + " " + std::to_string(i));
      });
    }
    for (auto& s : senders) s.join();
    // The last text's hook runs once everything before it was handed over.
    std::promise<void> last;
    channel->send("end", [&] { last.set_value(); });
    test::finished_or_stop([&] { last.get_future().wait(); }, "the channel's last hand-over",
                           std::chrono::seconds(120));
    seen = window.texts();
    ASSERT_THAT(seen, SizeIs(kThreads * kTexts + 1));
    std::vector<int> next(kThreads, 0);
    for (std::size_t k = 0; k + 1 < seen.size(); ++k) {
      int t = std::stoi(seen[k].substr(0, seen[k].find(' ')));
      int i = std::stoi(seen[k].substr(seen[k].find(' ') + 1));
      ASSERT_EQ(i, next[t]) << "thread " << t << " at " << k;
      ++next[t];
    }
    EXPECT_EQ(seen.back(), "end");
  }
}

}  // namespace
}  // namespace ravn::launcher::shell

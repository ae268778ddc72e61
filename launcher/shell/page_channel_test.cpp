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

// Records each hand-over to the page as one batch of texts; completes them when the test says,
// or inside the call when `complete_at_once` is set.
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
  void post_to_page(std::vector<std::string> json_texts, std::function<void()> done) override {
    {
      std::lock_guard lock(mutex);
      batches.push_back(std::move(json_texts));
      if (!complete_at_once) in_flight.push_back(std::move(done));
    }
    if (auto hook = std::exchange(during_hand_over, {})) hook();
    if (complete_at_once) done();
  }
  // Completes the oldest hand-over in flight, as the page does once it has run its call.
  void complete() {
    ASSERT_THAT(in_flight, SizeIs(1)) << "one hand-over in flight at a time";
    auto done = std::move(in_flight.front());
    in_flight.pop_front();
    done();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  std::deque<std::function<void()>> in_flight;
  bool complete_at_once = false;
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

std::size_t bytes_of(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

TEST(PageChannel, ABurstGoesInCappedHandOversOneInFlightAtATimeWithItsRepliesInOrder) {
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

  // Several hand-overs' worth by count, a snapshot above the byte cap among them, and a run
  // of texts that reaches the byte cap before the count cap.
  const int events = static_cast<int>(PageChannel::kHandOverTexts) * 5 / 2;
  std::vector<std::string> expected;
  std::size_t reply_at = 0;
  for (int i = 0; i < events; ++i) {
    if (i == events / 2) {
      responder->resolve(R"({"ok":1})");
      responder->resolve(R"({"ok":2})");  // a second answer is not sent
      reply_at = expected.size();
      expected.push_back(reply_ok_text(7, R"({"ok":1})"));
    }
    sink.emit_game(view_of(i));
    expected.push_back(event_text(kGameEvent, game_view_text(view_of(i))));
  }
  Snapshot snapshot;
  for (int i = 0; i < 20; ++i) {
    snapshot.games.push_back(view_of(i));
    snapshot.games.back().name.append(PageChannel::kHandOverBytes / 10, 'n');
  }
  sink.emit_snapshot(snapshot);
  expected.push_back(event_text(kSnapshotEvent, snapshot_text(snapshot)));
  ASSERT_GT(expected.back().size(), PageChannel::kHandOverBytes);
  const std::string large(PageChannel::kHandOverBytes / 3, 'x');
  for (int i = 0; i < 7; ++i) {
    channel->send("\"" + large + "\"");
    expected.push_back("\"" + large + "\"");
  }
  std::size_t texts_when_handed = 0;
  channel->when_handed_over([&] { texts_when_handed = window.texts().size(); });
  const std::size_t sent_before = expected.size();
  EXPECT_EQ(snapshots_queued, 1);

  // Nothing reaches the page before the loop runs, and the loop has one task, not one per text.
  EXPECT_THAT(window.batches, IsEmpty());
  EXPECT_THAT(loop.tasks, SizeIs(1));
  loop.run_all();
  std::size_t rounds = 1;
  for (;;) {
    // The hand-over is in flight: nothing more goes to the page until it is done, whatever
    // is sent meanwhile.
    ASSERT_EQ(window.batches.size(), rounds);
    ASSERT_THAT(loop.tasks, IsEmpty());
    if (rounds == 2) {
      sink.emit(kLauncherUpdateEvent, "null");
      loop.run_all();
      ASSERT_EQ(window.batches.size(), rounds);
    }
    window.complete();
    loop.run_all();
    if (window.batches.size() == rounds) break;  // the queue was empty: the channel is idle
    ++rounds;
    ASSERT_LT(rounds, 1000u);
  }
  // The text sent during the second hand-over went in its turn, after those queued before it.
  expected.push_back(event_text(kLauncherUpdateEvent, "null"));
  EXPECT_TRUE(window.texts() == expected) << "the texts handed over differ from those sent";
  std::size_t carried = 0;
  for (std::size_t i = 0; i < window.batches.size(); ++i) {
    const auto& batch = window.batches[i];
    SCOPED_TRACE("hand-over " + std::to_string(i));
    EXPECT_LE(batch.size(), PageChannel::kHandOverTexts);
    if (batch.size() > 1) {
      EXPECT_LE(bytes_of(batch), PageChannel::kHandOverBytes);
    }
    // Filled to the cap whenever more was queued, up to `when_handed_over`'s place: one text
    // more would pass it.
    if (i + 1 < window.batches.size() && batch.size() < PageChannel::kHandOverTexts &&
        carried + batch.size() != sent_before && carried + batch.size() < expected.size()) {
      EXPECT_GT(bytes_of(batch) + expected[carried + batch.size()].size(), PageChannel::kHandOverBytes);
    }
    if (carried <= reply_at && reply_at < carried + batch.size()) {
      // The reply's hook ran once, right after the hand-over that carried it.
      EXPECT_EQ(batches_when_replied, i + 1);
    }
    carried += batch.size();
  }
  EXPECT_THAT(replied, ElementsAre(reply_ok_text(7, R"({"ok":1})")));
  // Ran right after the hand-over of the last text sent before it, not before and not later.
  EXPECT_EQ(texts_when_handed, sent_before);
  // With nothing queued it runs in the loop's next turn.
  bool ran = false;
  channel->when_handed_over([&] { ran = true; });
  EXPECT_FALSE(ran);
  loop.run_all();
  EXPECT_TRUE(ran);
  // A text sent now, with the channel idle, starts a hand-over of its own.
  channel->send("\"late\"");
  EXPECT_THAT(loop.tasks, SizeIs(1));
  loop.run_all();
  ASSERT_EQ(window.batches.size(), rounds + 1);
  EXPECT_THAT(window.batches.back(), ElementsAre("\"late\""));
}

TEST(PageChannel, TextsSentAfterAHandOverStartTheNextOne) {
  PageWindow window;
  window.complete_at_once = true;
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

TEST(PageChannel, TextsSentWhileABurstsLastHandOverIsInFlightWaitForItsEnd) {
  // A burst of one hand-over, and one whose last hand-over follows a full one.
  for (const std::size_t burst : {std::size_t{2}, PageChannel::kHandOverTexts + 2}) {
    SCOPED_TRACE("burst of " + std::to_string(burst) + " texts");
    PageWindow window;
    HeldLoop loop;
    auto channel = PageChannel::create(window, loop);
    for (std::size_t i = 0; i + 1 < burst; ++i) channel->send(std::to_string(i));
    // The hook runs once the last hand-over is made, while the page has yet to run it.
    channel->send("\"last\"", [&] { channel->send("\"from the last text's hook\""); });
    loop.run_all();
    if (burst > PageChannel::kHandOverTexts) {
      window.complete();
      loop.run_all();
    }
    const std::size_t made = burst > PageChannel::kHandOverTexts ? 2 : 1;
    ASSERT_EQ(window.batches.size(), made) << "a hand-over was made while another was in flight";
    ASSERT_EQ(window.batches.back().back(), "\"last\"");

    // The queue is empty and the last hand-over in flight: a send now only queues.
    channel->send("\"meanwhile\"");
    loop.run_all();
    ASSERT_EQ(window.batches.size(), made) << "a hand-over was made while another was in flight";

    window.complete();
    loop.run_all();
    ASSERT_EQ(window.batches.size(), made + 1);
    EXPECT_THAT(window.batches.back(), ElementsAre("\"from the last text's hook\"", "\"meanwhile\""));
    window.complete();
    loop.run_all();
    EXPECT_EQ(window.batches.size(), made + 1);
    EXPECT_THAT(window.in_flight, IsEmpty());
  }
}

TEST(PageChannel, AHookRunsAfterTheTextsSentBeforeItWereHandedOverAndBeforeThoseSentAfter) {
  PageWindow window;
  HeldLoop loop;
  auto channel = PageChannel::create(window, loop);
  // Each entry names what ran and how many hand-overs the page had been given by then.
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    return [&, what] { ran.push_back(what + " after " + std::to_string(window.batches.size())); };
  };

  // From an idle channel: each hook ends the hand-over that carries the texts before it.
  channel->send("\"a\"", note("a's hook"));
  channel->when_handed_over(note("first"));
  channel->send("\"b\"");
  channel->when_handed_over(note("second"));
  loop.run_all();
  window.complete();
  loop.run_all();
  EXPECT_THAT(window.batches, ElementsAre(ElementsAre("\"a\""), ElementsAre("\"b\"")));
  EXPECT_THAT(ran, ElementsAre("a's hook after 1", "first after 1", "second after 2"));

  // Queued at the tail, ahead of a text, while the hand-over of "b" is in flight: the text
  // goes once it has ended, in a hand-over of its own that is again the only one in flight.
  channel->when_handed_over(note("third"));
  channel->send("\"c\"");
  loop.run_all();
  ASSERT_EQ(window.batches.size(), 2u) << "a hand-over was made while another was in flight";
  window.complete();
  loop.run_all();
  EXPECT_THAT(ran, ElementsAre("a's hook after 1", "first after 1", "second after 2", "third after 2"));
  ASSERT_EQ(window.batches.size(), 3u) << "the text sent after the hook was not handed over";
  EXPECT_THAT(window.batches.back(), ElementsAre("\"c\""));
  channel->send("\"d\"");
  loop.run_all();
  ASSERT_EQ(window.batches.size(), 3u) << "a hand-over was made while another was in flight";
  window.complete();
  loop.run_all();
  ASSERT_EQ(window.batches.size(), 4u);
  EXPECT_THAT(window.batches.back(), ElementsAre("\"d\""));
  window.complete();
  loop.run_all();
  EXPECT_EQ(window.batches.size(), 4u);
  EXPECT_THAT(loop.tasks, IsEmpty());
}

TEST(PageChannel, TextsFromManyThreadsEachReachThePageOnceInTheirThreadsOrder) {
  PageWindow window;
  window.complete_at_once = true;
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

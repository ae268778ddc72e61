// The shell's way to the page: every reply and event text, from any thread, reaches the page's
// bridge receiver as its own message, in the order the texts were sent, and a burst of them
// costs the web view one call.
//
//   auto channel = PageChannel::create(window, loop);
//   auto sink = std::make_shared<PageEventSink>(channel, loop, notifier, [] { trim_heap(); });
//   launcher = Launcher::create(config, engines, sink, ...);      // events from any thread
//   auto responder = std::make_shared<PageResponder>(channel, request_id, {});
//   commands.dispatch(name, args, sender, responder);            // the reply, in line with them
//
// Hand-over: a send appends its text to the channel's queue under a short lock. One hand-over
// is in flight at a time: the send that finds the channel idle posts a drain to the loop; the
// drain takes the oldest texts queued, up to a cap, and hands them to the window in one
// `post_to_page` call; once the page has run that call, the next drain is posted, and so on
// until the queue is empty. So the loop runs one task and the web view one script per
// hand-over, however many texts it carries; texts sent meanwhile gather into the next ones;
// and the page's main thread never holds more than one hand-over's script, so the user's
// input is taken between two of them rather than after a whole burst. Replies and events share
// the queue: a reply sent after an event reaches the page after it, as every text does.
//
// Nothing is dropped by the channel; once the loop has ended, or the window is gone, the
// texts stay queued (the program is ending).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/commands/commands.hpp"
#include "launcher/events/events.hpp"
#include "platform/desktop/desktop.hpp"

namespace ravn::launcher::shell {

class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  // `window` and `loop` outlive the channel's drains (the loop drops them once it has ended).
  static std::shared_ptr<PageChannel> create(platform::desktop::MainWindow& window,
                                             platform::desktop::EventLoop& loop);

  // Queues `text` for the page; any thread. `handed`, when given, runs on the loop's thread
  // right after the hand-over that carried `text`.
  void send(std::string text, std::function<void()> handed = {});
  // Runs `then` on the loop's thread once every text sent before has been handed over and
  // their `handed` have run, and before any text sent after it is handed over; any thread. A
  // page script the window runs from `then` runs after those texts reached the page.
  void when_handed_over(std::function<void()> then);

  // A hand-over's cap: it carries at most this many texts, and no more bytes of text than
  // this unless its first text alone is larger (a whole library's snapshot goes by itself).
  // Measured in the real window (bench/window_events_bench.sh): keys typed during a burst of
  // title events were echoed alike with 256, 512 and 1,024 texts per hand-over (about 120 ms
  // median on a calm machine: the page's own frame then dominates), while each hand-over costs
  // a round trip and a frame: at 20,000 titles the burst took 2.8 s with 256 against 1.4 s
  // with 512, at 100,000 titles 8.5 s with 512 against 6.6 s with 1,024, and on a loaded
  // machine 19-24 s with 512 against a snapshot load of 17-18 s.
  static constexpr std::size_t kHandOverTexts = 1024;
  static constexpr std::size_t kHandOverBytes = 1024 * 1024;

 private:
  PageChannel(platform::desktop::MainWindow& window, platform::desktop::EventLoop& loop)
      : window_(window), loop_(loop) {}
  void drain();

  void enqueue(std::string text, bool carries_text, std::function<void()> handed);

  struct Queued {
    std::string text;
    bool carries_text;
    std::function<void()> handed;
  };
  platform::desktop::MainWindow& window_;
  platform::desktop::EventLoop& loop_;
  std::mutex mutex_;
  std::deque<Queued> queue_;
  // True from the send that posts a drain until a drain finds the queue empty: a drain is
  // posted, running, or its hand-over is in flight.
  bool busy_ = false;
};

// The launcher's events as the page's `{"type":"event",...}` texts through a channel;
// notifications are shown on the loop's thread. Serialising a record happens on the thread
// that publishes it. `after_snapshot` (none: nothing) runs after each snapshot is queued.
class PageEventSink final : public EventSink {
 public:
  PageEventSink(std::shared_ptr<PageChannel> channel, platform::desktop::EventLoop& loop,
                platform::desktop::Notifier& notifier, std::function<void()> after_snapshot = {})
      : channel_(std::move(channel)),
        loop_(loop),
        notifier_(notifier),
        after_snapshot_(std::move(after_snapshot)) {}
  void emit_game(const GameView& view) override;
  void emit_snapshot(const Snapshot& snapshot) override;
  void notify(std::string_view title, std::string_view body) override;
  // Any other event of the page (the self-update's).
  void emit(std::string_view event, std::string_view payload_json);

 private:
  std::shared_ptr<PageChannel> channel_;
  platform::desktop::EventLoop& loop_;
  platform::desktop::Notifier& notifier_;
  std::function<void()> after_snapshot_;
};

// Answers one page request through a channel, once (later answers are ignored); any thread.
// `on_reply` (none: nothing) gets the reply's text on the loop's thread once it was handed to
// the page.
class PageResponder final : public commands::Responder {
 public:
  PageResponder(std::shared_ptr<PageChannel> channel, std::uint64_t id,
                std::function<void(std::string_view)> on_reply)
      : channel_(std::move(channel)), id_(id), on_reply_(std::move(on_reply)) {}
  void resolve(std::string value_json) override;
  void reject(const CommandError& error) override;
  void reject_text(std::string_view text) override;

 private:
  void send(std::string text);
  std::shared_ptr<PageChannel> channel_;
  std::uint64_t id_;
  std::function<void(std::string_view)> on_reply_;
  std::atomic<bool> answered_{false};
};

}  // namespace ravn::launcher::shell

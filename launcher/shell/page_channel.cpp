#include "launcher/shell/page_channel.hpp"

#include <utility>

#include "launcher/records/records.hpp"
#include "launcher/shell/bridge.hpp"

namespace ravn::launcher::shell {

std::shared_ptr<PageChannel> PageChannel::create(platform::desktop::MainWindow& window,
                                                 platform::desktop::EventLoop& loop) {
  return std::shared_ptr<PageChannel>(new PageChannel(window, loop));
}

void PageChannel::send(std::string text, std::function<void()> handed) {
  enqueue(std::move(text), true, std::move(handed));
}

void PageChannel::when_handed_over(std::function<void()> then) { enqueue({}, false, std::move(then)); }

void PageChannel::enqueue(std::string text, bool carries_text, std::function<void()> handed) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(text), carries_text, std::move(handed)});
    start = !std::exchange(busy_, true);
  }
  // Posted outside the lock (the loop's queue has its own): until a drain finds the queue
  // empty, every later send leaves the texts to the drains that follow.
  if (start) loop_.post([self = shared_from_this()] { self->drain(); });
}

void PageChannel::drain() {
  std::vector<std::string> texts;
  std::vector<std::function<void()>> handed;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    while (!queue_.empty() && texts.size() < kHandOverTexts) {
      auto& next = queue_.front();
      if (!next.carries_text) {
        // Ends the hand-over, so that it runs right after the texts sent before it.
        handed.push_back(std::move(next.handed));
        queue_.pop_front();
        break;
      }
      if (!texts.empty() && bytes + next.text.size() > kHandOverBytes) break;
      bytes += next.text.size();
      texts.push_back(std::move(next.text));
      if (next.handed) handed.push_back(std::move(next.handed));
      queue_.pop_front();
    }
    more = !queue_.empty();
    // A drain that hands texts over stays busy though the queue is now empty: its hand-over
    // is in flight until `done`, and the drain `done` posts is the one that goes idle.
    if (texts.empty() && !more) busy_ = false;
  }
  if (!texts.empty()) {
    // The next drain waits for this hand-over's end: the page's main thread then holds one
    // capped script at a time, and its input is taken between them. The drain is posted, not
    // run here, as the window may complete inside the call.
    window_.post_to_page(std::move(texts),
                         [self = shared_from_this()] { self->loop_.post([self] { self->drain(); }); });
  } else if (more) {
    loop_.post([self = shared_from_this()] { self->drain(); });
  }
  for (auto& h : handed) {
    if (h) h();
  }
}

void PageEventSink::emit_game(const GameView& view) { emit(kGameEvent, game_view_text(view)); }

void PageEventSink::emit_snapshot(const Snapshot& snapshot) {
  emit(kSnapshotEvent, snapshot_text(snapshot));
  if (after_snapshot_) after_snapshot_();
}

void PageEventSink::notify(std::string_view title, std::string_view body) {
  loop_.post(
      [&notifier = notifier_, t = std::string(title), b = std::string(body)] { (void)notifier.show(t, b); });
}

void PageEventSink::emit(std::string_view event, std::string_view payload_json) {
  channel_->send(event_text(event, payload_json));
}

void PageResponder::resolve(std::string value_json) { send(reply_ok_text(id_, value_json)); }
void PageResponder::reject(const CommandError& error) { send(reply_error_text(id_, error)); }
void PageResponder::reject_text(std::string_view text) { send(reply_plain_error_text(id_, text)); }

void PageResponder::send(std::string text) {
  if (answered_.exchange(true)) return;
  std::function<void()> handed;
  if (on_reply_) handed = [cb = on_reply_, copy = text] { cb(copy); };
  channel_->send(std::move(text), std::move(handed));
}

}  // namespace ravn::launcher::shell

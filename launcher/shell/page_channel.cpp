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
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = texts_.empty();
    texts_.push_back(std::move(text));
    if (handed) handed_.push_back(std::move(handed));
  }
  // Posted outside the lock (the loop's queue has its own): until the drain takes the queue,
  // every later send finds it non-empty and posts nothing.
  if (first) loop_.post([self = shared_from_this()] { self->drain(); });
}

void PageChannel::drain() {
  std::vector<std::string> texts;
  std::vector<std::function<void()>> handed;
  {
    std::lock_guard lock(mutex_);
    texts.swap(texts_);
    handed.swap(handed_);
  }
  if (texts.empty()) return;
  // A send that comes now finds the queue empty and posts the next drain, which runs after
  // this one on the same thread: the hand-overs reach the page in order.
  window_.post_to_page(std::move(texts));
  for (auto& h : handed) h();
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

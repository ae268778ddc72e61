#include "testsupport/launcher/command_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace ravn::launcher::test {

void RecordingResponder::put(Answer a) {
  a.thread = std::this_thread::get_id();
  {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(a));
  }
  cv_.notify_all();
}
void RecordingResponder::resolve(std::string value_json) {
  put(Answer{Answer::Kind::Resolved, std::move(value_json), {}, {}});
}
void RecordingResponder::reject(const CommandError& error) {
  put(Answer{Answer::Kind::Rejected, {}, error, {}});
}
void RecordingResponder::reject_text(std::string_view text) {
  put(Answer{Answer::Kind::RejectedText, std::string(text), {}, {}});
}

Answer RecordingResponder::wait() {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !answers_.empty(); })) {
    ADD_FAILURE() << "the request was never answered";
    return Answer{Answer::Kind::RejectedText, "<no answer>", {}, {}};
  }
  return answers_.front();
}
std::optional<Answer> RecordingResponder::answer() const {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  return answers_.front();
}
int RecordingResponder::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(answers_.size());
}

std::expected<void, std::string> FakeOpener::open(std::string_view target) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(target);
  if (failure_) return std::unexpected(*failure_);
  return {};
}
std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
void FakeOpener::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::optional<std::filesystem::path> FakeFolderDialog::choose(
    std::string_view title, const std::optional<std::filesystem::path>& initial) {
  Latch* hold = nullptr;
  {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(std::string(title), initial);
    if (hold_) hold = &*hold_;
    if (throw_) throw std::runtime_error("the dialog could not be shown");
  }
  if (hold) hold->arrive_and_wait();
  std::lock_guard lock(mutex_);
  return choice_;
}
void FakeFolderDialog::set_choice(std::optional<std::filesystem::path> choice) {
  std::lock_guard lock(mutex_);
  choice_ = std::move(choice);
}
Latch& FakeFolderDialog::hold() {
  std::lock_guard lock(mutex_);
  if (!hold_) hold_.emplace();
  return *hold_;
}
std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> FakeFolderDialog::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::expected<void, std::string> FakeAutostart::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  calls_.push_back(enabled);
  if (failure_) return std::unexpected(*failure_);
  return {};
}
std::vector<bool> FakeAutostart::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void FakeAutostart::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace ravn::launcher::test

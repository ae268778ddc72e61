// Fakes of the shell facilities the page's commands use, and a responder that records the
// one answer of a request.
//
//   auto out = std::make_shared<RecordingResponder>();
//   dispatcher.dispatch("snapshot", "{}", page_sender(), out);
//   Answer a = out->wait();        // kind, text, error, and the answering thread
#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/commands/commands.hpp"
#include "testsupport/launcher/fakes.hpp"

namespace ravn::launcher::test {

struct Answer {
  enum class Kind { Resolved, Rejected, RejectedText } kind = Kind::Resolved;
  std::string text;  // the reply JSON or the plain text
  CommandError error;
  std::thread::id thread;
};

class RecordingResponder final : public commands::Responder {
 public:
  void resolve(std::string value_json) override;
  void reject(const CommandError& error) override;
  void reject_text(std::string_view text) override;

  // The first answer, waiting for it (fails the test after a generous bound).
  Answer wait();
  std::optional<Answer> answer() const;
  // How many answers were given (must be one).
  int count() const;

 private:
  void put(Answer a);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

class FakeOpener final : public commands::Opener {
 public:
  std::expected<void, std::string> open(std::string_view target) override;
  // Every target asked for; the failure text to give, if any.
  std::vector<std::string> opened() const;
  void fail_with(std::string text);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

class FakeFolderDialog final : public commands::FolderDialog {
 public:
  std::optional<std::filesystem::path> choose(std::string_view title,
                                              const std::optional<std::filesystem::path>& initial) override;
  // What the dialog returns (none: cancelled); a hold keeps it open until released.
  void set_choice(std::optional<std::filesystem::path> choice);
  Latch& hold();
  void throw_on_show() { throw_ = true; }
  // The title and starting folder of each showing.
  std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> shown() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> choice_;
  std::optional<Latch> hold_;
  bool throw_ = false;
  std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> shown_;
};

class FakeAutostart final : public commands::Autostart {
 public:
  std::expected<void, std::string> set_enabled(bool enabled) override;
  std::vector<bool> calls() const;
  void fail_with(std::string text);

 private:
  mutable std::mutex mutex_;
  std::vector<bool> calls_;
  std::optional<std::string> failure_;
};

// The sender of the launcher's own page at `origin`.
inline commands::Sender page_sender(std::string origin = "ravn://app") {
  return {true, true, std::move(origin)};
}

}  // namespace ravn::launcher::test

// Test helpers around the fake game (fake_game.cpp): where it is, its report, and a guard
// that ends it whatever the test's outcome.
//
//   auto args = std::vector<std::string>{"--report=" + report.string(), "--stay", "two words"};
//   auto game = start_program(root / "bin/game.exe", args, root / "bin");
//   ASSERT_TRUE(game) << game.error().message;       // (or RunningProgram(*engine->launch(...)))
//   auto r = wait_for_fake_game_report(report);      // polls until the file appears
//   EXPECT_EQ(r->cwd, root / "bin");
//   EXPECT_EQ(r->args, args);
//   EXPECT_TRUE(game->stop());                       // SIGTERM and its end; else killed at scope end
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"

namespace ravn::test {

// The built fake game.
inline std::filesystem::path fake_game_path() { return RAVN_FAKE_GAME_PATH; }

struct FakeGameReport {
  std::filesystem::path cwd;
  std::string program;            // the program name it was started with (argv[0])
  std::vector<std::string> args;  // every argument after it, exactly as received
};

// The report at `path`; none when it does not exist (yet) or is malformed.
inline std::optional<FakeGameReport> read_fake_game_report(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\0') {
      fields.emplace_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start != body.size() || fields.size() < 2) return std::nullopt;
  FakeGameReport r{fields[0], fields[1], {fields.begin() + 2, fields.end()}};
  return r;
}

// Waits for the fake game to write its report (it writes it atomically). None after
// `limit`, which only bounds a test whose game never started.
inline std::optional<FakeGameReport> wait_for_fake_game_report(
    const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = read_fake_game_report(path)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// A started program that ends with its guard: one still running then is killed and waited
// for. A test that stops at a failed assertion with a `--stay` game running would otherwise
// leave it holding the test's output open, and the failure would show as the run's time-out.
class RunningProgram {
 public:
  explicit RunningProgram(platform::Process process) : process_(std::move(process)) {}
  RunningProgram(RunningProgram&&) noexcept = default;
  RunningProgram& operator=(RunningProgram&& other) noexcept {
    if (this != &other) {
      end();
      process_ = std::move(other.process_);
    }
    return *this;
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() { end(); }

  std::uint32_t id() const { return process_.id(); }
  platform::IoResult<platform::ExitStatus> wait() { return process_.wait(); }
  // Asks the program to end as a user closing it would (SIGTERM, which the fake game
  // answers by leaving) and waits for its end.
  platform::IoResult<platform::ExitStatus> stop() {
    signal_if_running(SIGTERM);
    return process_.wait();
  }

 private:
  // Only a program not yet waited for is signalled: a reaped one's id may be another's by now.
  void signal_if_running(int sig) {
    if (!process_.valid()) return;
    auto status = process_.try_wait();
    if (status && !*status) ::kill(static_cast<pid_t>(process_.id()), sig);
  }
  void end() {
    if (!process_.valid()) return;
    signal_if_running(SIGKILL);
    (void)process_.wait();
  }

  platform::Process process_;
};

// platform::Process::start, the program held by a guard.
inline platform::IoResult<RunningProgram> start_program(const std::filesystem::path& program,
                                                        std::span<const std::string> args,
                                                        const std::filesystem::path& working_dir) {
  auto started = platform::Process::start(program, args, working_dir);
  if (!started) return std::unexpected(std::move(started.error()));
  return RunningProgram(std::move(*started));
}

}  // namespace ravn::test

// Test helpers around the fake game (fake_game.cpp): where it is, and its report.
//
//   auto args = std::vector<std::string>{"--report=" + report.string(), "--stay", "two words"};
//   ... start it (through the engine or platform::Process) ...
//   auto r = wait_for_fake_game_report(report);      // polls until the file appears
//   EXPECT_EQ(r->cwd, root / "bin");
//   EXPECT_EQ(r->args, args);
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace ravn::test

#include "launcher/logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/base/bounded.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::launcher {
namespace {

using runtime::LogLevel;
using test::read_file;
using test::TempDir;
using test::write_file;

UtcInstant at(std::string_view rfc3339) { return DateTime::parse(rfc3339).value().instant(); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Restores the process's log sink when a test that installs one ends.
struct SinkGuard {
  runtime::LogSink saved = runtime::set_log_sink({});
  ~SinkGuard() { runtime::set_log_sink(std::move(saved)); }
};

TEST(LogRetention, DeletesOnlyLogFilesDatedBeforeTheCutOff) {
  TempDir dir;
  const std::vector<std::string> deleted_names = {"launcher.2026-11-27.jsonl", "launcher.2025-01-01.jsonl"};
  const std::vector<std::string> kept_names = {
      "launcher.2026-11-28.jsonl",  // exactly 14 days before today
      "launcher.2026-12-12.jsonl",  // today
      "launcher.2026-12-20.jsonl",  // a future date
      "launcher.log",
      "launcher.2026-11-01.json",
      "launcher.2026-11-01.jsonl.bak",
      "launcher..jsonl",
      "launcher.2026-02-30.jsonl",  // not a date
      "launcher.2026-1-01.jsonl",
      "launcher.x2026-11-01.jsonl",
      "other.2026-11-01.jsonl",
  };
  for (const auto& n : deleted_names) write_file(dir / n, "{}\n");
  for (const auto& n : kept_names) write_file(dir / n, "{}\n");

  auto deleted = prune_log_files(dir.path(), at("2026-12-12T08:00:00Z"));

  EXPECT_THAT(deleted, ::testing::UnorderedElementsAreArray(deleted_names));
  for (const auto& n : deleted_names) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
  for (const auto& n : kept_names) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
}

TEST(LogRetention, MissingFolderIsSkipped) {
  TempDir dir;
  EXPECT_TRUE(prune_log_files(dir / "absent", at("2026-12-12T00:00:00Z")).empty());
}

TEST(LogFileWriter, FirstLineAfterMidnightOpensTheNextDaysFile) {
  TempDir dir;
  UtcInstant now = at("2026-03-05T23:59:59.9Z");
  LogFileWriter writer(dir / "logs", [&] { return now; });

  ASSERT_TRUE(writer.write_all("{\"n\":1}\n"));
  now = at("2026-03-06T00:00:00.1Z");
  ASSERT_TRUE(writer.write_all("{\"n\":2}\n"));

  EXPECT_EQ(read_file(dir / "logs/launcher.2026-03-05.jsonl"), "{\"n\":1}\n");
  EXPECT_EQ(read_file(dir / "logs/launcher.2026-03-06.jsonl"), "{\"n\":2}\n");
}

TEST(LogFileWriter, AppendsToTheDaysFileAndReturnsTheBytesGiven) {
  TempDir dir;
  write_file(dir / "launcher.2026-03-05.jsonl", "earlier\n");
  LogFileWriter writer(dir.path(), [] { return at("2026-03-05T10:00:00Z"); });

  const std::string line = "Authorization: Bearer abcdef\n";
  auto taken = writer.write(line);

  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, line.size());  // the redacted text is shorter than what was given
  EXPECT_EQ(read_file(dir / "launcher.2026-03-05.jsonl"), "earlier\nAuthorization: Bearer <redacted>\n");
}

TEST(LogFileWriter, FolderThatCannotBeMadeLosesTheLineAndTheNextLineTriesAgain) {
  TempDir dir;
  write_file(dir / "blocker", "a file where the folder's parent should be");
  LogFileWriter writer(dir / "blocker/logs", [] { return at("2026-03-05T10:00:00Z"); });

  EXPECT_FALSE(writer.write_all("lost\n"));

  std::filesystem::remove(dir / "blocker");
  ASSERT_TRUE(writer.write_all("kept\n"));
  EXPECT_EQ(read_file(dir / "blocker/logs/launcher.2026-03-05.jsonl"), "kept\n");
}

TEST(LogFileWriter, InvalidUtf8BecomesReplacementCharacters) {
  TempDir dir;
  LogFileWriter writer(dir.path(), [] { return at("2026-03-05T10:00:00Z"); });
  ASSERT_TRUE(
      writer.write_all("a\xff"
                       "b\xc3\n"));
  EXPECT_EQ(read_file(dir / "launcher.2026-03-05.jsonl"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\n");
}

TEST(LogRedaction, Cases) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Bearer abc,rest", "Bearer <redacted>,rest"},
      {"xbearer abc def", "xbearer <redacted> def"},  // in the middle of a word
      {"Bearer ", "Bearer <redacted>"},
      {"token Bearer", "token Bearer"},  // no space after the word
      {"BEARER abc", "BEARER abc"},      // only the two spellings
      {"Bearer abc\tx", "Bearer <redacted>\tx"},
      {"Bearer abc\ny", "Bearer <redacted>\ny"},
      {"Bearer abc\fy", "Bearer <redacted>\fy"},
      {"Bearer abc\ry", "Bearer <redacted>\ry"},
      {R"("h":"Bearer abc","n":1)", R"("h":"Bearer <redacted>","n":1)"},
      {R"("m":"Bearer abc\"def")", R"("m":"Bearer <redacted>\"def")"},  // stops at the escape
      {R"("m":"Bearer abc\\")", R"("m":"Bearer <redacted>\\")"},
      {"Bearer a Bearer b", "Bearer <redacted> Bearer <redacted>"},
      {"Bearer Bearer x", "Bearer <redacted> x"},  // the credential is whatever follows
      {"bearer \xc3\xa9t\xc3\xa9 ok", "bearer <redacted> ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(redact_log_text(c.in), c.out);
  }
}

TEST(LogFilter, Directives) {
  struct Case {
    std::optional<std::string_view> setting;
    LogLevel level;
    std::string_view target;
    bool enabled;
  };
  const Case cases[] = {
      // The fallback: info for everything, warn for the HTTP client.
      {std::nullopt, LogLevel::Info, "ravn_launcher_lib::updater", true},
      {std::nullopt, LogLevel::Debug, "ravn_launcher_lib::updater", false},
      {std::nullopt, LogLevel::Info, "ravn_engine::http", false},
      {std::nullopt, LogLevel::Warn, "ravn_engine::http", true},
      {"", LogLevel::Info, "ravn_engine::http", false},
      {" , ", LogLevel::Debug, "ravn_engine", false},
      {"debug", LogLevel::Debug, "ravn_engine::http", true},
      {"debug", LogLevel::Trace, "ravn_engine::http", false},
      {"DEBUG", LogLevel::Debug, "anything", true},
      {"loud!", LogLevel::Debug, "anything", false},  // does not parse: fallback
      {"loud!", LogLevel::Info, "anything", true},
      {"verbose", LogLevel::Trace, "verbose::x", true},  // a bare target
      {"verbose", LogLevel::Error, "anything", false},
      {"info,ravn_engine=trace", LogLevel::Trace, "ravn_engine::journal", true},
      {"info,ravn_engine=trace", LogLevel::Debug, "ravn_launcher_lib", false},
      {"ravn_engine=trace", LogLevel::Error, "ravn_launcher_lib", false},  // matches nothing
      {"ravn_engine", LogLevel::Trace, "ravn_engine::download", true},
      {"trace,ravn_engine::http=off", LogLevel::Error, "ravn_engine::http", false},
      {"ravn_engine=error,ravn_engine::download=debug", LogLevel::Debug, "ravn_engine::download", true},
      {"ravn_engine::download=debug,ravn_engine=error", LogLevel::Debug, "ravn_engine::download", true},
      {"ravn_engine=error,ravn_engine::download=debug", LogLevel::Warn, "ravn_engine::journal", false},
      {"warn,warn=debug", LogLevel::Debug, "warn::x", true},
      {"info,debug", LogLevel::Debug, "x", true},  // the later of equal ones
      {"a=loud", LogLevel::Error, "a", true},      // does not parse: fallback
      {"a b=info", LogLevel::Debug, "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting.value_or("<unset>")) + " " +
                 std::string(runtime::log_level_name(c.level)) + " " + std::string(c.target));
    EXPECT_EQ(LogFilter::from_setting(c.setting).enabled(c.level, c.target), c.enabled);
  }
}

TEST(LogSink, EveryWrittenLineIsJsonWithTheRecordsFieldsAndNoCredential) {
  TempDir dir;
  SinkGuard guard;
  auto writer = std::make_shared<LogFileWriter>(dir.path(), [] { return at("2026-03-05T10:00:00Z"); });
  runtime::set_log_sink(file_log_sink(LogFilter::from_setting("debug"), writer));

  const std::vector<std::string> messages = {
      "plain",
      R"(header "Bearer abc\def" sent)",
      "Bearer tok\"en\\x",
      "line\nbreak Bearer x\ty",
      "bad utf-8 \xff\xfe Bearer \xc3",
      "bearer \\\"\\\\\"",
  };
  for (const auto& m : messages) {
    runtime::log(LogLevel::Warn, "ravn_launcher_lib::updater", m, {{"error", m}, {"n", 3}, {"ok", true}});
  }
  runtime::log(LogLevel::Trace, "ravn_launcher_lib", "filtered out");

  auto lines = lines_of(read_file(dir / "launcher.2026-03-05.jsonl"));
  ASSERT_EQ(lines.size(), messages.size());
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("timestamp", "level", "fields", "target"));
    EXPECT_EQ(parsed["level"], "WARN");
    EXPECT_EQ(parsed["target"], "ravn_launcher_lib::updater");
    EXPECT_EQ(parsed["fields"]["n"], 3);
    EXPECT_EQ(parsed["fields"]["ok"], true);
    EXPECT_EQ(line.find("tok"), std::string::npos);
    EXPECT_EQ(line.find("abc"), std::string::npos);
    EXPECT_THAT(
        parsed["timestamp"].get<std::string>(),
        ::testing::MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z$)"));
  }
}

TEST(InitLogging, PrunesInstallsTheFileSinkAndAppliesTheFilter) {
  TempDir dir;
  SinkGuard guard;
  write_file(dir / "launcher.2026-01-01.jsonl", "old\n");

  ASSERT_TRUE(init_logging(
      dir.path(), {.filter_text = std::nullopt, .clock = [] { return at("2026-03-05T10:00:00Z"); }}));
  runtime::log(LogLevel::Info, "ravn_launcher_lib", "RavnLauncher starting");
  runtime::log(LogLevel::Debug, "ravn_launcher_lib", "not at the default level");
  runtime::log(LogLevel::Info, "ravn_engine::http", "below warn for the HTTP client");

  EXPECT_FALSE(std::filesystem::exists(dir / "launcher.2026-01-01.jsonl"));
  auto lines = lines_of(read_file(dir / "launcher.2026-03-05.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["fields"]["message"], "RavnLauncher starting");
}

// What may stand at today's log name instead of a log file. Each is refused without waiting
// and left as it is; nothing reaches a file outside the log folder; the start goes on; and
// the terminal gets one line saying why, not one per record. Once the name is free again,
// the next record is written; a later outage (the next day's name taken) is said again.
TEST(InitLogging, ASpecialFileAtTodaysNameIsRefusedWithoutWaitingAndSaidOnce) {
  namespace fs = std::filesystem;
  struct Case {
    std::string label;
    std::function<void(const fs::path& name, const fs::path& outside)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside",
       [](const fs::path& name, const fs::path& outside) { fs::create_symlink(outside, name); },
       "Too many levels of symbolic links (os error 40)"},
      {"a hard link to a file outside",
       [](const fs::path& name, const fs::path& outside) { fs::create_hard_link(outside, name); },
       "it has another name (a hard link)"},
      {"a FIFO", [](const fs::path& name, const fs::path&) { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); },
       "Not a regular file"},
      {"a folder", [](const fs::path& name, const fs::path&) { fs::create_directory(name); },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    UtcInstant today = at("2026-03-05T10:00:00Z");
    SinkGuard guard;
    const fs::path logs = dir / "logs";
    const fs::path outside = dir / "outside.txt";
    const fs::path name = logs / "launcher.2026-03-05.jsonl";
    fs::create_directories(logs);
    write_file(outside, "outside\n");
    c.make(name, outside);
    const auto type = fs::symlink_status(name).type();

    ::testing::internal::CaptureStderr();
    // With a plain open, a FIFO there holds the first record for ever: the test ends itself.
    test::finished_or_stop(
        [&] {
          ASSERT_TRUE(init_logging(logs, {.filter_text = std::nullopt, .clock = [&] { return today; }}));
          for (int i = 0; i < 3; ++i)
            runtime::log(LogLevel::Info, "ravn_launcher_lib", "RavnLauncher starting");
        },
        "logging with " + c.label + " at today's name", std::chrono::seconds(60));
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(said, "RavnLauncher: not logging: cannot open the log file " + name.string() + ": " + c.reason +
                        "\n");
    EXPECT_EQ(read_file(outside), "outside\n");
    EXPECT_EQ(fs::symlink_status(name).type(), type);
    if (type == fs::file_type::directory) {
      EXPECT_TRUE(fs::is_empty(name));
    }

    fs::remove(name);
    runtime::log(LogLevel::Info, "ravn_launcher_lib", "after");
    auto lines = lines_of(read_file(name));
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(nlohmann::json::parse(lines[0])["fields"]["message"], "after");
    }
    EXPECT_EQ(read_file(outside), "outside\n");

    const fs::path next = logs / "launcher.2026-03-06.jsonl";
    c.make(next, outside);
    today = at("2026-03-06T00:00:01Z");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) runtime::log(LogLevel::Info, "ravn_launcher_lib", "the next day");
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "RavnLauncher: not logging: cannot open the log file " + next.string() + ": " + c.reason + "\n");
    EXPECT_EQ(read_file(outside), "outside\n");
  }
}

TEST(InitLogging, AnInstalledLoggerStaysAndTheCallFails) {
  TempDir dir;
  runtime::ScopedLogCapture capture;

  auto r =
      init_logging(dir.path(), {.filter_text = "trace", .clock = [] { return at("2026-03-05T10:00:00Z"); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a process-wide logger is already installed");

  runtime::log(LogLevel::Info, "ravn_launcher_lib", "to the capture");
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "launcher.2026-03-05.jsonl"));
}

TEST(LogFolder, LogsInTheStateFolder) {
  LauncherConfig config;
  EXPECT_EQ(log_folder(config), std::nullopt);
  config.state_dir = "/home/u/.local/state/RavnLauncher";
  EXPECT_EQ(log_folder(config), std::filesystem::path("/home/u/.local/state/RavnLauncher/logs"));
}

}  // namespace
}  // namespace ravn::launcher

// The launcher's log: every record logged through `runtime::log` (the launcher's own code,
// the engine under it, and the GLib records that launcher/shell/glib_log.hpp hands over)
// becomes one JSON line in a daily file of the log folder, after a level filter and after
// bearer credentials have been blanked out.
//
//   // once, early in the process start, before the first record:
//   if (auto folder = log_folder(config)) (void)init_logging(*folder);   // LauncherConfig
//   runtime::log(runtime::LogLevel::Info, "ravn_launcher_lib", "RavnLauncher starting");
//   // -> $XDG_STATE_HOME/RavnLauncher/logs/launcher.2026-03-05.jsonl gets
//   //    {"timestamp":"2026-03-05T14:07:09.123456Z","level":"INFO",
//   //     "fields":{"message":"RavnLauncher starting"},"target":"ravn_launcher_lib"}
//
// Rules:
// - Files: "launcher." + the UTC date (YYYY-MM-DD) + ".jsonl", opened for appending and
//   created when missing; the first line of a new UTC day opens the new day's file, and a
//   line is never split across two files. No size limit, no rotation within a day.
// - The day's file is opened from a descriptor of the log folder and only when it is a
//   regular file with no other name: a link at the name, a FIFO, socket, device or folder
//   there, or a file that is also another name (a hard link), is refused without waiting
//   and left as it is. The lines are then lost (each later line tries again), and standard
//   error gets one line per outage: "RavnLauncher: not logging: cannot open the log file
//   {path}: {reason}".
// - Retention, at start only: files named like a log file whose date lies more than 14 days
//   before today (UTC) are deleted; every other entry, future dates included, stays.
// - Filter: `RAVN_LOG`, a comma-separated list of directives: a bare level ("debug") for
//   every target, a bare target ("ravn_engine") for every level of the targets that begin
//   with it, or target=level ("ravn_engine::http=warn"). Levels: off, error, warn, info,
//   debug, trace, in any case. The longest matching target decides; among equal ones the
//   later directive; a record no directive matches is dropped. Unset, empty or unparsable:
//   info for every target with the HTTP client's targets at warn.
// - Redaction: "Bearer " or "bearer " followed by a credential keeps its prefix and gets
//   "<redacted>" instead of the credential, which ends before a tab, line feed, form feed,
//   carriage return, space, double quote, comma or backslash (the backslash keeps a JSON
//   escape inside a quoted value intact, so every line stays valid JSON).
//
// On Linux the log folder is "logs" in the launcher's XDG state folder
// ($XDG_STATE_HOME/RavnLauncher/logs, else ~/.local/state/RavnLauncher/logs).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/config/config.hpp"
#include "platform/fs/fs.hpp"
#include "ravn-core/time/time.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

// The target of the launcher's own records that belong to no narrower module.
inline constexpr std::string_view kLauncherTarget = "ravn_launcher_lib";
// The HTTP client's records, lowered to warn by the default filter.
inline constexpr std::string_view kHttpClientTarget = "ravn_engine::http";
// Files older than this many days before today are deleted at start.
inline constexpr int kLogRetentionDays = 14;

// "logs" in the launcher's state folder; none when that folder is unknown.
std::optional<std::filesystem::path> log_folder(const LauncherConfig& config);

// "launcher." + date + ".jsonl" for a UTC instant.
std::string log_file_name(UtcInstant at);

// A copy of `text` with every bearer credential replaced (rules above). Bytes that are not
// valid UTF-8 are copied unchanged.
std::string redact_log_text(std::string_view text);

// Deletes the log files of `folder` dated before `today` minus kLogRetentionDays. An
// unreadable folder or a file that cannot be deleted is skipped; returns the names deleted.
std::vector<std::string> prune_log_files(const std::filesystem::path& folder, UtcInstant today);

class LogFilter {
 public:
  // The directive list; none when any directive does not parse or none is given.
  static std::optional<LogFilter> parse(std::string_view text);
  // info for every target, warn for the HTTP client's.
  static LogFilter fallback();
  // The filter for a RAVN_LOG value (none = unset): its parse, else the fallback.
  static LogFilter from_setting(std::optional<std::string_view> text);

  bool enabled(runtime::LogLevel level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;                    // empty: every target
    std::optional<runtime::LogLevel> max;  // none: off
  };
  std::vector<Directive> directives_;
};

// The file sink of the log: one line per call, into the file of the current UTC day.
// Thread-safe; lines of different threads never interleave.
class LogFileWriter {
 public:
  using Clock = std::function<UtcInstant()>;

  explicit LogFileWriter(std::filesystem::path folder, Clock clock = &now_utc);

  // Writes one formatted line: opens the day's file when none is open or the day changed
  // (creating the folder with its parents), reads the bytes as UTF-8 (an invalid sequence
  // becomes U+FFFD), redacts them and appends them. Returns the number of bytes given, or
  // the I/O error of creating the folder, opening the file (nothing written; the file open
  // before stays open and the next line tries again) or writing. A failure to create the
  // folder or open the file keeps its kind, with the message "cannot open the log file
  // {path}: {reason}"; the reason is the system's text, "Not a regular file" (a FIFO,
  // socket or device) or "it has another name (a hard link)".
  platform::IoResult<std::size_t> write(std::string_view bytes);
  // Calls `write` until every byte is taken; a call that takes nothing is an error
  // ("failed to write whole buffer"). Since `write` takes a whole line, one call per line.
  platform::IoResult<void> write_all(std::string_view bytes);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  platform::IoResult<platform::File> open_day_file(const std::string& name) const;

  std::filesystem::path folder_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<std::pair<std::string, platform::File>> open_;  // date text, open file
};

// The sink that filters a record, formats it as one JSON line (`runtime::log_line`) and
// writes it through `writer`. A record that cannot be written is lost; the first of a run
// of such records (since the start or the last line written) is reported on standard error
// as "RavnLauncher: not logging: " and the writer's error text, the others silently.
runtime::LogSink file_log_sink(LogFilter filter, std::shared_ptr<LogFileWriter> writer);

// What `init_logging` reads from the process; tests set both.
struct LoggingSetup {
  std::optional<std::string> filter_text;  // the value of RAVN_LOG; none: unset
  LogFileWriter::Clock clock = &now_utc;
};

// The log set-up, once per process: prunes old files, builds the filter from `setup`, and
// installs the file sink as the process-wide sink of `runtime::log`. Failure (the caller
// runs on without a log): "a process-wide logger is already installed" when a sink is
// installed already; it is left in place.
std::expected<void, std::string> init_logging(const std::filesystem::path& folder, LoggingSetup setup);
// The same with RAVN_LOG from the environment and the system clock.
std::expected<void, std::string> init_logging(const std::filesystem::path& folder);

}  // namespace ravn::launcher

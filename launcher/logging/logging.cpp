#include "launcher/logging/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ravn-core/unicode/unicode.hpp"

namespace ravn::launcher {

namespace {

using runtime::LogLevel;

// Days since 1970-01-01 of the UTC day holding `t`.
std::int64_t utc_day(UtcInstant t) {
  std::int64_t s = t.unix_seconds;
  return s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
}

// YYYY-MM-DD of the UTC day, or empty when the year cannot be written with four digits.
std::string utc_date_text(UtcInstant t) {
  std::string full = format_utc(t, UtcFraction::None);
  return full.empty() ? std::string() : full.substr(0, 10);
}

// The day number of a date written exactly as YYYY-MM-DD, when it is a real date.
std::optional<std::int64_t> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4);
  auto m = number(5, 2);
  auto d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// A level word of a directive. `known` is false for a word that names no level; an empty
// `level` is "off". (A nested optional said the same, but g++ 12 reports a false
// maybe-uninitialized on it at -O2.)
struct LevelWord {
  bool known = false;
  std::optional<LogLevel> level;
};

LevelWord parse_level(std::string_view text) {
  const std::string lower = unicode::ascii_lowercase(text);
  if (lower == "off") return {true, std::nullopt};
  if (lower == "error") return {true, LogLevel::Error};
  if (lower == "warn") return {true, LogLevel::Warn};
  if (lower == "info") return {true, LogLevel::Info};
  if (lower == "debug") return {true, LogLevel::Debug};
  if (lower == "trace") return {true, LogLevel::Trace};
  return {};
}

bool is_target_text(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ends_credential(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '"' || c == ',' || c == '\\';
}

// The text with every invalid UTF-8 unit replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  unicode::for_each_scalar(bytes, [&](const unicode::Scalar& sc, std::size_t at) {
    if (sc.valid) {
      out.append(bytes.substr(at, sc.len));
    } else {
      unicode::append_utf8(out, U'\uFFFD');
    }
  });
  return out;
}

}  // namespace

std::optional<std::filesystem::path> log_folder(const LauncherConfig& config) {
  if (config.state_dir.empty()) return std::nullopt;
  return config.state_dir / "logs";
}

std::string log_file_name(UtcInstant at) { return "launcher." + utc_date_text(at) + ".jsonl"; }

std::string redact_log_text(std::string_view text) {
  static constexpr std::string_view kUpper = "Bearer ";
  static constexpr std::string_view kLower = "bearer ";
  static constexpr std::string_view kRedacted = "<redacted>";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kUpper) || rest.starts_with(kLower)) {
      out.append(rest.substr(0, kUpper.size()));
      out.append(kRedacted);
      i += kUpper.size();
      while (i < text.size() && !ends_credential(text[i])) ++i;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::vector<std::string> prune_log_files(const std::filesystem::path& folder, UtcInstant today) {
  static constexpr std::string_view kPrefix = "launcher.";
  static constexpr std::string_view kSuffix = ".jsonl";
  std::vector<std::string> deleted;
  auto names = platform::list_dir(folder);
  if (!names) return deleted;
  const std::int64_t cutoff = utc_day(today) - kLogRetentionDays;
  for (const std::string& name : *names) {
    if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix))
      continue;
    const std::string_view date =
        std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    auto day = parse_date(date);
    if (!day || *day >= cutoff) continue;
    if (platform::remove_file(folder / name)) deleted.push_back(name);
  }
  return deleted;
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim_blanks(text.substr(0, comma));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (const LevelWord word = parse_level(item); word.known) {
          filter.directives_.push_back({"", word.level});
        } else if (is_target_text(item)) {
          filter.directives_.push_back({std::string(item), LogLevel::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim_blanks(item.substr(0, eq));
        const LevelWord word = parse_level(trim_blanks(item.substr(eq + 1)));
        if (!word.known || !is_target_text(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), word.level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

LogFilter LogFilter::fallback() {
  LogFilter filter;
  filter.directives_.push_back({"", LogLevel::Info});
  filter.directives_.push_back({std::string(kHttpClientTarget), LogLevel::Warn});
  return filter;
}

LogFilter LogFilter::from_setting(std::optional<std::string_view> text) {
  if (text) {
    if (auto parsed = parse(*text)) return std::move(*parsed);
  }
  return fallback();
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && best->max.has_value() && level <= *best->max;
}

LogFileWriter::LogFileWriter(std::filesystem::path folder, Clock clock)
    : folder_(std::move(folder)), clock_(std::move(clock)) {}

platform::IoResult<std::size_t> LogFileWriter::write(std::string_view bytes) {
  const std::string date = utc_date_text(clock_());
  std::lock_guard lock(mutex_);
  if (!open_ || open_->first != date) {
    if (date.empty())
      return std::unexpected(platform::IoError(platform::IoErrorKind::Other, "clock out of range"));
    auto file = open_day_file("launcher." + date + ".jsonl");
    if (!file) return std::unexpected(file.error());
    open_.emplace(date, std::move(*file));
  }
  const std::string text = redact_log_text(utf8_lossy(bytes));
  if (auto written = open_->second.write_all(text); !written) return std::unexpected(written.error());
  return bytes.size();
}

// The day's file, opened from a descriptor of the folder: a link at its name is refused,
// not followed; a FIFO or device there is refused without waiting (the first line comes
// before the window, so a wait would hang the start unseen); and a file that has another
// name is left alone, since the lines would land in whatever that name is.
platform::IoResult<platform::File> LogFileWriter::open_day_file(const std::string& name) const {
  const auto failed = [&](const platform::IoError& error) {
    return std::unexpected(platform::IoError(
        error.kind, fmt::format("cannot open the log file {}: {}", (folder_ / name).string(), error.message),
        error.os_code));
  };
  if (auto made = platform::create_dirs(folder_); !made) return failed(made.error());
  // The launcher's own folder may be kept behind a link; the file's name never is.
  auto folder = platform::Dir::open_followed(folder_);
  if (!folder) return failed(folder.error());
  auto file = folder->open_file_at(name, platform::File::Mode::Append);
  if (!file) return failed(file.error());
  auto links = file->link_count();
  if (!links) return failed(links.error());
  if (*links > 1) {
    return failed(platform::IoError(platform::IoErrorKind::Other, "it has another name (a hard link)"));
  }
  return file;
}

platform::IoResult<void> LogFileWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto taken = write(bytes);
    if (!taken) {
      if (taken.error().os_code == EINTR) continue;
      return std::unexpected(taken.error());
    }
    if (*taken == 0)
      return std::unexpected(platform::IoError(platform::IoErrorKind::Other, "failed to write whole buffer"));
    bytes.remove_prefix(std::min(*taken, bytes.size()));
  }
  return {};
}

runtime::LogSink file_log_sink(LogFilter filter, std::shared_ptr<LogFileWriter> writer) {
  // Set while lines are being lost: one line on standard error per outage, not one per record.
  auto said = std::make_shared<std::atomic<bool>>(false);
  return [filter = std::move(filter), writer = std::move(writer), said](const runtime::LogRecord& record) {
    if (!filter.enabled(record.level, record.target)) return;
    const std::string line = runtime::log_line(record) + "\n";
    auto written = writer->write_all(line);
    if (written) {
      said->store(false, std::memory_order_relaxed);
      return;
    }
    // Standard error is the only place left to say it; the next line tries the file again.
    if (!said->exchange(true, std::memory_order_relaxed)) {
      std::fprintf(stderr, "RavnLauncher: not logging: %s\n", written.error().message.c_str());
      std::fflush(stderr);
    }
  };
}

std::expected<void, std::string> init_logging(const std::filesystem::path& folder, LoggingSetup setup) {
  prune_log_files(folder, setup.clock());
  LogFilter filter = LogFilter::from_setting(setup.filter_text);
  auto writer = std::make_shared<LogFileWriter>(folder, std::move(setup.clock));
  // The sink of `runtime::log` is swapped in one step; a sink found there already is put
  // back, so an earlier logger keeps its place.
  runtime::LogSink previous = runtime::set_log_sink(file_log_sink(std::move(filter), std::move(writer)));
  if (previous) {
    runtime::set_log_sink(std::move(previous));
    return std::unexpected(std::string("a process-wide logger is already installed"));
  }
  return {};
}

std::expected<void, std::string> init_logging(const std::filesystem::path& folder) {
  LoggingSetup setup;
  if (const char* value = std::getenv("RAVN_LOG")) setup.filter_text = std::string(value);
  return init_logging(folder, std::move(setup));
}

}  // namespace ravn::launcher

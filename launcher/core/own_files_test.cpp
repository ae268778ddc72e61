// The launcher's own files at start: each is opened once without waiting, taken only when
// the open holds a regular file of a size the file can have, and a link to such a file is
// still followed; the writers' temporaries left by a kill go.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/settings_change/settings_change.hpp"
#include "platform/fs/fs.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/bounded.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {

// Settings in a failure message as their JSON form.
void PrintTo(const Settings& settings, std::ostream* os) { *os << settings_to_json(settings).dump(); }

namespace {

namespace fs = std::filesystem;
using ravn::test::read_file;
using ravn::test::write_file;

// What is found at one of the launcher's file names. `good` is the text of a file the
// reader takes; `cap` the reader's limit.
struct Planted {
  const char* name;
  std::function<void(const fs::path& at, const std::string& good, std::uint64_t cap)> plant;
  const char* error;  // a part of the refusal's text; empty: the file is read
};

const std::vector<Planted>& planted_cases() {
  static const std::vector<Planted> cases = {
      {"a FIFO", [](const fs::path& at, const std::string&, std::uint64_t) { ravn::test::make_fifo(at); },
       "Not a regular file"},
      {"a socket", [](const fs::path& at, const std::string&, std::uint64_t) { ravn::test::make_socket(at); },
       "Not a regular file"},
      {"a link to a FIFO",
       [](const fs::path& at, const std::string&, std::uint64_t) {
         ravn::test::make_fifo(at.parent_path() / "elsewhere" / "fifo");
         fs::create_symlink(at.parent_path() / "elsewhere" / "fifo", at);
       },
       "Not a regular file"},
      {"a link to /dev/zero",
       [](const fs::path& at, const std::string&, std::uint64_t) {
         fs::create_directories(at.parent_path());
         fs::create_symlink("/dev/zero", at);
       },
       "Not a regular file"},
      {"a sparse file over the limit",
       [](const fs::path& at, const std::string& good, std::uint64_t cap) {
         write_file(at, good);
         fs::resize_file(at, cap + 1);
       },
       "bytes allowed"},
      {"a folder",
       [](const fs::path& at, const std::string&, std::uint64_t) { fs::create_directories(at / "inside"); },
       "Is a directory"},
      {"a link to a regular file",
       [](const fs::path& at, const std::string& good, std::uint64_t) {
         write_file(at.parent_path() / "elsewhere" / "kept", good);
         fs::create_symlink(at.parent_path() / "elsewhere" / "kept", at);
       },
       ""},
  };
  return cases;
}

struct Started {
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<HighWaterStore> marks;
  std::shared_ptr<test::ScriptedEngine> engine;
};

// Launcher::create as the program runs it, bounded: a read that waited on a FIFO or read
// an endless file would never return.
Started start_bounded(const LauncherConfig& config, const std::string& what) {
  return ravn::test::finished_or_stop(
      [&] {
        Started out;
        out.engine = std::make_shared<test::ScriptedEngine>();
        out.launcher = Launcher::create(
            config,
            [&](std::shared_ptr<HighWaterStore> store) {
              out.marks = store;
              return out.engine;
            },
            nullptr);
        return out;
      },
      what);
}

LauncherConfig config_in(const fs::path& dir) {
  LauncherConfig config;
  config.data_dir = dir / "data";
  config.local_dir = dir / "local";
  return config;
}

std::vector<std::string> errors_of(const runtime::ScopedLogCapture& logs, runtime::LogLevel level,
                                   std::string_view message) {
  std::vector<std::string> out;
  for (const auto& r : logs.records(level, kLauncherLogTarget, message))
    out.push_back(r.fields.value("error", std::string()));
  return out;
}

// settings.json: what cannot be read for what the open finds there gives the defaults, with
// the warning naming why, and is moved aside as settings.corrupt; a link to a settings file
// is followed.
TEST(OwnFiles, SettingsThatCannotBeReadGiveTheDefaults) {
  const std::string good = R"({"closeToTray": false})";
  for (const Planted& c : planted_cases()) {
    SCOPED_TRACE(c.name);
    ravn::test::TempDir dir;
    const LauncherConfig config = config_in(dir.path());
    c.plant(config.settings_path(), good, kMaxSettingsBytes);
    runtime::ScopedLogCapture logs;
    const Started started = start_bounded(config, std::string("settings.json: ") + c.name);
    const auto warned = errors_of(logs, runtime::LogLevel::Warn, "settings.json unreadable; moving it aside");
    if (*c.error == '\0') {
      EXPECT_FALSE(started.launcher->settings().close_to_tray);
      EXPECT_TRUE(warned.empty());
      continue;
    }
    EXPECT_TRUE(started.launcher->settings().close_to_tray) << "the defaults";
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_NE(warned[0].find(config.settings_path().string()), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(c.error), std::string::npos) << warned[0];
    EXPECT_TRUE(platform::link_status(config.data_dir / "settings.corrupt"));
    EXPECT_FALSE(platform::link_status(config.settings_path()));
  }
}

const std::string kLeftInPlace =
    "settings.json could not be read; using the defaults and leaving it in place";

// Settings a user saved, none of them the default.
Settings users_settings(const fs::path& dir) {
  Settings s;
  s.library_dir = dir / "Games";
  s.auto_update_games = false;
  s.download_concurrency = 2;
  s.close_to_tray = false;
  return s;
}

// Two glitches of the read (access refused, then an I/O error) with a change of a setting
// during each: the start leaves the file in place and runs on the defaults, the change is
// refused while the file still cannot be read, and once it reads again the change lands on
// the user's settings, which the run then holds. The saved settings stay in settings.json
// throughout.
TEST(OwnFiles, SettingsThatCouldNotBeReadAreKeptAndChangesLandOnThem) {
  ravn::test::TempDir dir;
  const LauncherConfig config = config_in(dir.path());
  const Settings users = users_settings(dir.path());
  ASSERT_TRUE(save_settings(config.settings_path(), users));
  const std::string saved = read_file(config.settings_path());
  const Settings defaults{.library_dir = config.default_library()};
  platform::ScopedFaults faults;
  runtime::ScopedLogCapture logs;
  SettingsChange change;
  change.notifications = false;
  // The file's own path: a fault there never meets the temporary a save writes beside it.
  const std::string settings_file = config.settings_path().string();

  platform::FaultInjection::fail(platform::FaultOp::Open, platform::IoErrorKind::AccessDenied, 1,
                                 settings_file);
  Started first = start_bounded(config, "settings.json: access refused");
  EXPECT_EQ(first.launcher->settings(), defaults);
  EXPECT_EQ(read_file(config.settings_path()), saved);
  auto warned = errors_of(logs, runtime::LogLevel::Warn, kLeftInPlace);
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find(config.settings_path().string()), std::string::npos) << warned[0];

  platform::FaultInjection::fail(platform::FaultOp::Open, platform::IoErrorKind::AccessDenied, 1,
                                 settings_file);
  auto refused = update_settings(*first.launcher, change);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError::of(Refusal::SettingsUnreadable));
  EXPECT_EQ(first.launcher->settings(), defaults);
  EXPECT_EQ(read_file(config.settings_path()), saved);
  EXPECT_EQ(errors_of(logs, runtime::LogLevel::Warn, kLeftInPlace).size(), 2U);
  first.launcher.reset();

  platform::FaultInjection::fail_os(platform::FaultOp::Read, EIO, 1, settings_file);
  Started second = start_bounded(config, "settings.json: I/O error");
  EXPECT_EQ(second.launcher->settings(), defaults);
  EXPECT_EQ(read_file(config.settings_path()), saved);
  warned = errors_of(logs, runtime::LogLevel::Warn, kLeftInPlace);
  ASSERT_EQ(warned.size(), 3U);
  EXPECT_NE(warned[2].find("os error 5"), std::string::npos) << warned[2];

  auto changed = update_settings(*second.launcher, change);
  ASSERT_TRUE(changed) << changed.error().message;
  Settings want = users;
  want.notifications = false;
  EXPECT_EQ(*changed, want);
  EXPECT_EQ(second.launcher->snapshot().settings, want);
  EXPECT_EQ(second.engine->concurrency(), 2U);
  EXPECT_EQ(load_settings(config.settings_path(), config.default_library()).settings, want);
  EXPECT_TRUE(errors_of(logs, runtime::LogLevel::Warn, "settings.json unreadable; moving it aside").empty());
  EXPECT_FALSE(platform::link_status(config.data_dir / "settings.corrupt"));
}

// What a change in a run that left settings.json unread finds when it reads the file again:
// settings it can read are the base of the change; a file gone by now, or of bad content
// (moved aside beside the earlier copy), leaves the run's defaults as the base.
TEST(OwnFiles, AChangeReadsSettingsLeftUnreadAgainFirst) {
  enum class Now : std::uint8_t { Saved, Gone, BadContent };
  const std::string bad = "not json";
  struct Case {
    const char* name;
    Now now;          // settings.json when the change comes
    bool users_base;  // the change lands on the user's settings
  };
  const Case cases[] = {
      {"reads now", Now::Saved, true},
      {"gone", Now::Gone, false},
      {"bad content now", Now::BadContent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ravn::test::TempDir dir;
    const LauncherConfig config = config_in(dir.path());
    const Settings users = users_settings(dir.path());
    ASSERT_TRUE(save_settings(config.settings_path(), users));
    write_file(config.data_dir / "settings.corrupt", "an earlier copy");
    platform::ScopedFaults faults;
    platform::FaultInjection::fail(platform::FaultOp::Open, platform::IoErrorKind::AccessDenied, 1,
                                   config.settings_path().string());
    Started started = start_bounded(config, std::string("settings.json: ") + c.name);
    if (c.now == Now::Gone) fs::remove(config.settings_path());
    if (c.now == Now::BadContent) write_file(config.settings_path(), bad);

    SettingsChange change;
    change.notifications = false;
    auto changed = update_settings(*started.launcher, change);
    ASSERT_TRUE(changed) << changed.error().message;
    Settings want = c.users_base ? users : Settings{.library_dir = config.default_library()};
    want.notifications = false;
    EXPECT_EQ(*changed, want);
    EXPECT_EQ(started.launcher->settings(), want);
    EXPECT_EQ(load_settings(config.settings_path(), config.default_library()).settings, want);
    EXPECT_EQ(read_file(config.data_dir / "settings.corrupt"), "an earlier copy");
    if (c.now == Now::BadContent) {
      EXPECT_EQ(read_file(config.data_dir / "settings.corrupt.2"), bad);
    }
  }
}

// Bad content found at two starts is moved aside twice, the second copy beside the first,
// and both outlast later starts.
TEST(OwnFiles, SettingsMovedAsideTwiceKeepBothCopies) {
  ravn::test::TempDir dir;
  const LauncherConfig config = config_in(dir.path());
  const std::string first = R"({"closeToTray": "no"})";
  const std::string second = R"({"libraryDir": "/games", "libraryDir": "/other"})";
  write_file(config.settings_path(), first);
  start_bounded(config, "settings.json: first bad content");
  write_file(config.settings_path(), second);
  start_bounded(config, "settings.json: second bad content");
  start_bounded(config, "settings.json: none");
  EXPECT_EQ(read_file(config.data_dir / "settings.corrupt"), first);
  EXPECT_EQ(read_file(config.data_dir / "settings.corrupt.2"), second);
  EXPECT_FALSE(platform::link_status(config.settings_path()));
}

// highwater.json: what cannot be read is moved aside as highwater.corrupt with the ERROR
// line naming why, and the launcher starts with empty marks; a link to a marks file is
// followed and its marks are held.
TEST(OwnFiles, MarksThatCannotBeReadAreMovedAsideAndTheStartGoesOn) {
  HighWater held;
  ASSERT_TRUE(held.record(DocKey::game("alpha"), 0, 7, *Sha256Hex::parse(std::string(64, 'a'))));
  const std::string good = highwater_file_text(held);
  for (const Planted& c : planted_cases()) {
    SCOPED_TRACE(c.name);
    ravn::test::TempDir dir;
    const LauncherConfig config = config_in(dir.path());
    c.plant(config.highwater_path(), good, kMaxHighWaterFileBytes);
    runtime::ScopedLogCapture logs;
    const Started started = start_bounded(config, std::string("highwater.json: ") + c.name);
    ASSERT_TRUE(started.marks);
    const auto errors =
        errors_of(logs, runtime::LogLevel::Error, "highwater.json unreadable; moving it aside");
    if (*c.error == '\0') {
      EXPECT_EQ(started.marks->snapshot(), held);
      EXPECT_TRUE(errors.empty());
      continue;
    }
    EXPECT_EQ(started.marks->snapshot(), HighWater{});
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find(config.highwater_path().string()), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    EXPECT_TRUE(platform::link_status(config.data_dir / "trust" / "highwater.corrupt"));
    EXPECT_EQ(started.marks->path(), config.highwater_path()) << "later saves write the file again";
  }
}

// A registration that cannot be read is skipped with the WARN line naming why (a folder
// silently), and the other title's registration loads; a link to a registration is
// followed.
TEST(OwnFiles, ARegistrationThatCannotBeReadIsSkippedAndTheOthersLoad) {
  const auto reg = [](std::string_view id) {
    return R"({"gameId":")" + std::string(id) + R"(","root":"/games/)" + std::string(id) +
           R"(","channel":"s"})";
  };
  for (const Planted& c : planted_cases()) {
    SCOPED_TRACE(c.name);
    ravn::test::TempDir dir;
    const LauncherConfig config = config_in(dir.path());
    write_file(config.games_dir() / "b.json", reg("b"));
    c.plant(config.games_dir() / "a.json", reg("a"), kMaxRegistrationBytes);
    runtime::ScopedLogCapture logs;
    const Started started = start_bounded(config, std::string("registration: ") + c.name);
    const auto ids = started.launcher->with_state([](const LauncherState& s) {
      std::vector<std::string> out;
      for (const auto& [id, r] : s.registrations.entries) out.push_back(id);
      return out;
    });
    const auto warned =
        logs.records(runtime::LogLevel::Warn, kRegistryLogTarget, "ignoring unreadable registration");
    if (*c.error == '\0') {
      EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
      EXPECT_TRUE(warned.empty());
      continue;
    }
    EXPECT_EQ(ids, std::vector<std::string>{"b"});
    if (std::string_view(c.name) == "a folder") {
      EXPECT_TRUE(warned.empty()) << "a folder is passed over";
      continue;
    }
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].fields.value("path", ""), (config.games_dir() / "a.json").string());
    EXPECT_NE(warned[0].fields.value("error", "").find(c.error), std::string::npos)
        << warned[0].fields.dump();
  }
}

// The temporaries that a writer killed mid-write leaves beside settings.json, highwater.json,
// a registration, the catalog cache or an image of the artwork cache are removed at start,
// a link among them as itself; names that only look alike, such names in any other folder
// (above, beside or below those five), and the temporaries of this process's own writers,
// stay.
TEST(OwnFiles, WritersTemporariesLeftByAKillAreRemovedAtStart) {
  ravn::test::TempDir dir;
  const LauncherConfig config = config_in(dir.path());
  const std::string image = std::string(64, 'c');
  const std::vector<fs::path> removed = {
      config.data_dir / ".settings.json.4242.tmp",
      config.data_dir / "trust" / ".highwater.json.17.tmp",
      config.games_dir() / ".alpha.json.99999.tmp",
      config.games_dir() / ".b-2.json.3.tmp",
      config.local_dir / "cache" / ".catalog.json.123456.tmp",
      config.assets_dir() / ("." + image + ".808.tmp"),
  };
  const fs::path link = config.games_dir() / ".linked.json.55.tmp";
  const fs::path outside = dir / "outside" / "precious";
  const fs::path own =
      config.data_dir / (".settings.json." + std::to_string(platform::current_process_id()) + ".tmp");
  const std::vector<fs::path> kept = {
      own,
      config.data_dir / ".settings.json.12x.tmp",
      config.data_dir / ".settings.json..tmp",
      config.data_dir / ".settings.json.42.tmp.bak",
      config.data_dir / "settings.json.42.tmp",
      config.data_dir / ".other.json.42.tmp",
      config.data_dir / "trust" / ".settings.json.42.tmp",
      config.games_dir() / ".Alpha_1.json.42.tmp",
      config.games_dir() / ".alpha.txt.42.tmp",
      config.local_dir / "cache" / ".catalog.json.99999999999.tmp",
      config.assets_dir() / ".notadigest.42.tmp",
      // Beside the five folders, and below them: a game's or the user's files.
      config.data_dir / ".x.json.12.tmp",
      config.default_library() / ".settings.json.12.tmp",
      config.games_dir() / "alpha" / ".alpha.json.12.tmp",
      config.local_dir / ".catalog.json.12.tmp",
      config.local_dir / "cache" / "other" / ".catalog.json.12.tmp",
  };
  for (const auto& p : removed) write_file(p, "half written");
  for (const auto& p : kept) write_file(p, "not a temporary of a writer");
  write_file(outside, "the user's");
  fs::create_symlink(outside, link);
  fs::create_directories(config.games_dir() / ".folder.json.7.tmp");

  start_bounded(config, "temporaries");
  for (const auto& p : removed) EXPECT_FALSE(platform::link_status(p)) << p;
  EXPECT_FALSE(platform::link_status(link)) << "the link itself goes";
  EXPECT_EQ(read_file(outside), "the user's") << "what the link names stays";
  for (const auto& p : kept) EXPECT_EQ(read_file(p), "not a temporary of a writer") << p;
  EXPECT_TRUE(fs::is_directory(config.games_dir() / ".folder.json.7.tmp"));
}

}  // namespace
}  // namespace ravn::launcher

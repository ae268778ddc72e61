/*
 * Tests the settings reader against a table of texts, and load_settings for a missing file and for
 * bad content that is moved aside or left in place. It also checks save_settings' exact output,
 * the two engine conversions, and xdg_config with an injected environment. The bad-content cases
 * use TempDir folders, platform fault injection to refuse renames, and a log capture to check
 * which warning was written.
 */
#include "launcher/config/config.hpp"

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::launcher {
namespace {

using ravn::test::TempDir;
using ravn::test::write_file;

TEST(SettingsReader, Table) {
  Settings defaults;
  Settings tray_off = defaults;
  tray_off.close_to_tray = false;
  Settings lib = defaults;
  lib.library_dir = "relative/lib";
  Settings zero = defaults;
  zero.download_concurrency = 0;
  zero.bandwidth_limit_kbps = 500;
  // Each text pairs with its expected settings, or nullopt when parsing must fail. 4294967296 is
  // one past the uint32 range, and "CloseToTray" differs in case, so it is skipped as unknown and
  // leaves the defaults.
  const std::tuple<std::string_view, std::optional<Settings>> cases[] = {
      {R"({})", defaults},
      {R"({"closeToTray": false})", tray_off},
      {R"({"libraryDir": "relative/lib", "extra": [1, {"x": null}]})", lib},
      {R"({"downloadConcurrency": 0, "bandwidthLimitKbps": 500})", zero},
      {R"({"libraryDir": null})", std::nullopt},
      {R"({"closeToTray": "false"})", std::nullopt},
      {R"({"closeToTray": false, "closeToTray": true})", std::nullopt},
      {R"({"downloadConcurrency": -1})", std::nullopt},
      {R"({"downloadConcurrency": 1.5})", std::nullopt},
      {R"({"downloadConcurrency": 4294967296})", std::nullopt},
      {R"({"CloseToTray": 1})", defaults},
      {R"(["x"])", std::nullopt},
      {R"({} {})", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parse_settings(text);
    // Comparing has_value first stops a wrongly failed or wrongly passed case before *got is read.
    // It also prints the parse error when a failure was not expected.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().full());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
}

TEST(SettingsFile, MissingGivesDefaultsSilentlyWithTheDefaultLibrary) {
  TempDir dir;
  runtime::ScopedLogCapture logs;
  // The caller passes in the default library, so the expected library_dir is simply that path.
  auto [s, origin] = load_settings(dir / "settings.json", dir / "Library");
  EXPECT_EQ(origin, SettingsOrigin::Missing);
  EXPECT_EQ(s.library_dir, dir / "Library");
  EXPECT_TRUE(s.notifications);
  EXPECT_TRUE(logs.records().empty());
}

// Bad content goes to the first free name of settings.corrupt, settings.corrupt.2, ...,
// never over an earlier copy; when no name can be had it stays where it is, as a file that
// could not be read does.
TEST(SettingsFile, BadContentIsMovedAsideToTheFirstFreeNameOrLeftInPlace) {
  // Builds the aside names for numbers from to to, with 1 mapped to the bare settings.corrupt,
  // matching move_aside's naming.
  const auto copies = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::string> out;
    for (std::uint32_t n = from; n <= to; ++n)
      out.push_back(n == 1 ? "settings.corrupt" : "settings.corrupt." + std::to_string(n));
    return out;
  };
  // Names 1, 2 and 4 are taken, so the first free one is settings.corrupt.3, not the one after the
  // highest.
  std::vector<std::string> up_to_two_and_four = copies(1, 2);
  up_to_two_and_four.emplace_back("settings.corrupt.4");
  struct Case {
    const char* name;
    std::vector<std::string> earlier;
    bool refuse_rename;
    std::string aside;        // the name taken; empty: left in place
    std::string aside_error;  // a part of the warning's aside_error when left in place
  };
  const std::vector<Case> cases = {
      {"no earlier copy", {}, false, "settings.corrupt", ""},
      {"an earlier copy", copies(1, 1), false, "settings.corrupt.2", ""},
      {"the first gap", up_to_two_and_four, false, "settings.corrupt.3", ""},
      {"every name taken", copies(1, kMaxSettingsAsideCopies), false, "",
       "every name from settings.corrupt to settings.corrupt.100 is taken"},
      {"the rename refused", {}, true, "", "settings.corrupt"},
  };
  // A null libraryDir fails parsing, which makes it bad content rather than a failed read.
  const std::string bad = R"({"libraryDir": null})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "settings.json", bad);
    // Each earlier copy gets its own contents, so the check after loading proves none was
    // overwritten.
    for (const auto& name : c.earlier) write_file(dir / name, "older " + name);
    platform::ScopedFaults faults;
    if (c.refuse_rename)
      platform::FaultInjection::fail(platform::FaultOp::RenameNoReplace, platform::IoErrorKind::AccessDenied);
    runtime::ScopedLogCapture logs;
    auto [s, origin] = load_settings(dir / "settings.json", dir / "Library");
    // In every row the run uses the defaults with the passed default library.
    EXPECT_EQ(s, Settings{.library_dir = dir / "Library"});
    for (const auto& name : c.earlier) EXPECT_EQ(ravn::test::read_file(dir / name), "older " + name);
    const auto moved = logs.records(runtime::LogLevel::Warn, kLauncherLogTarget,
                                    "settings.json unreadable; moving it aside");
    const auto kept =
        logs.records(runtime::LogLevel::Warn, kLauncherLogTarget,
                     "settings.json could not be read; using the defaults and leaving it in place");
    if (!c.aside.empty()) {
      EXPECT_EQ(origin, SettingsOrigin::MovedAside);
      // Nothing is left under the old name, so the file itself was renamed rather than copied.
      EXPECT_FALSE(platform::link_status(dir / "settings.json"));
      EXPECT_EQ(ravn::test::read_file(dir / c.aside), bad);
      ASSERT_EQ(moved.size(), 1U);
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(moved[0].fields.value("aside", ""), (dir / c.aside).string());
      continue;
    }
    EXPECT_EQ(origin, SettingsOrigin::LeftInPlace);
    EXPECT_EQ(ravn::test::read_file(dir / "settings.json"), bad);
    EXPECT_TRUE(moved.empty());
    ASSERT_EQ(kept.size(), 1U);
    // The error field must carry the parse failure, which mentions the null value.
    EXPECT_NE(kept[0].fields.value("error", "").find("null"), std::string::npos) << kept[0].fields.dump();
    EXPECT_NE(kept[0].fields.value("aside_error", "").find(c.aside_error), std::string::npos)
        << kept[0].fields.dump();
  }
}

TEST(SettingsFile, SaveWritesEveryKeyAndDropsUnknownOnes) {
  TempDir dir;
  // theme is not a settings key, so loading skips it and the save below leaves it out.
  write_file(dir / "settings.json", R"({"libraryDir": "/games", "theme": "dark"})");
  Settings s = load_settings(dir / "settings.json", dir / "Library").settings;
  EXPECT_EQ(s.library_dir, "/games");
  ASSERT_TRUE(save_settings(dir / "settings.json", s));
  // The expected text fixes the two-space indent, the key order of settings_to_json and the
  // absence of a trailing newline.
  EXPECT_EQ(
      ravn::test::read_file(dir / "settings.json"),
      "{\n  \"libraryDir\": \"/games\",\n  \"autoUpdateGames\": true,\n  \"autoUpdateLauncher\": true,\n"
      "  \"downloadConcurrency\": 4,\n  \"bandwidthLimitKbps\": 0,\n  \"launchOnStartup\": false,\n"
      "  \"closeToTray\": true,\n  \"notifications\": true\n}");
}

TEST(EngineSettings, ClampedConcurrencyAndRate) {
  EXPECT_EQ(engine_concurrency(0), 1U);
  EXPECT_EQ(engine_concurrency(4), 4U);
  EXPECT_EQ(engine_concurrency(40), 16U);
  EXPECT_EQ(engine_rate_bytes(500), 512000U);
  EXPECT_EQ(engine_rate_bytes(0), 0U);
  // All bits set exceeds max/1024 and so saturates rather than wrapping.
  EXPECT_EQ(engine_rate_bytes(~0ULL), ~0ULL);
}

std::optional<std::string> fake_env(const char* name) {
  const std::string n(name);
  if (n == "HOME") return "/home/u";
  // This value is relative, so data_dir falls back to HOME, while the cache variable is used as
  // given. XDG_STATE_HOME is unset, so state_dir also comes from HOME.
  if (n == "XDG_DATA_HOME") return "relative";  // ignored: not absolute
  if (n == "XDG_CACHE_HOME") return "/var/cache/u";
  return std::nullopt;
}

TEST(Folders, XdgBaseDirectoriesWithHomeFallback) {
  auto c = xdg_config(&fake_env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data_dir, "/home/u/.local/share/RavnLauncher");
  EXPECT_EQ(c->local_dir, "/var/cache/u/RavnLauncher");
  EXPECT_EQ(c->state_dir, "/home/u/.local/state/RavnLauncher");
  EXPECT_EQ(c->desktop_dir, std::filesystem::path("/home/u/Desktop"));
  EXPECT_EQ(c->catalog_cache_path(), "/var/cache/u/RavnLauncher/cache/catalog.json");
  // Games are data: never under the cache folder.
  EXPECT_EQ(c->default_library(), "/home/u/.local/share/RavnLauncher/Library");
  // With no HOME and no XDG variable, no folder can be found, so no config is returned.
  EXPECT_FALSE(xdg_config([](const char*) -> std::optional<std::string> { return std::nullopt; }));
}

}  // namespace
}  // namespace ravn::launcher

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
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().full());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
}

TEST(SettingsFile, MissingGivesDefaultsSilentlyWithTheDefaultLibrary) {
  TempDir dir;
  runtime::ScopedLogCapture logs;
  Settings s = load_settings(dir / "settings.json", dir / "Library");
  EXPECT_EQ(s.library_dir, dir / "Library");
  EXPECT_TRUE(s.notifications);
  EXPECT_TRUE(logs.records().empty());
}

TEST(SettingsFile, InvalidFileIsMovedAsideWithOneWarning) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"libraryDir": null})");
  write_file(dir / "settings.corrupt", "older");
  runtime::ScopedLogCapture logs;
  Settings s = load_settings(dir / "settings.json", dir / "Library");
  EXPECT_EQ(s.library_dir, dir / "Library");
  EXPECT_EQ(
      logs.records(runtime::LogLevel::Warn, kLauncherLogTarget, "settings.json unreadable; moving it aside")
          .size(),
      1U);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  EXPECT_EQ(ravn::test::read_file(dir / "settings.corrupt"), R"({"libraryDir": null})");
}

TEST(SettingsFile, SaveWritesEveryKeyAndDropsUnknownOnes) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"libraryDir": "/games", "theme": "dark"})");
  Settings s = load_settings(dir / "settings.json", dir / "Library");
  EXPECT_EQ(s.library_dir, "/games");
  ASSERT_TRUE(save_settings(dir / "settings.json", s));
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
  EXPECT_EQ(engine_rate_bytes(~0ULL), ~0ULL);
}

std::optional<std::string> fake_env(const char* name) {
  const std::string n(name);
  if (n == "HOME") return "/home/u";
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
  EXPECT_FALSE(xdg_config([](const char*) -> std::optional<std::string> { return std::nullopt; }));
}

}  // namespace
}  // namespace ravn::launcher

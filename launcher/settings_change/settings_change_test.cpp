/*
 * Checks settings changes in two layers. A table drives validate_settings_change alone against
 * fixed current settings and expects either success or the exact refusal. A launcher fixture then
 * drives update_settings end to end, checking the engine limits, the file read back from disk, the
 * published snapshots and the folder rules. A separate test shows that a failed write leaves the
 * settings and the snapshots untouched.
 */
#include "launcher/settings_change/settings_change.hpp"

#include <gtest/gtest.h>

#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

TEST(ValidateSettingsChange, Table) {
  const Settings current{"/lib", true, true, 4, 0, false, true, true};
  struct Case {
    const char* name;
    SettingsChange change;
    std::string code_or_ok;
    std::string message;
  };
  // Builds a patch in which each case sets only the fields it tests.
  auto with = [](auto f) {
    SettingsChange c;
    f(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "ok", ""},
      {"relative library first", with([](auto& c) {
         // A bad concurrency is set too, to show that the library check runs first and alone
         // decides the refusal.
         c.library_dir = "rel";
         c.download_concurrency = 9;
       }),
       "invalid", "The library folder must be an absolute path."},
      {"drive path", with([](auto& c) { c.library_dir = "C:/Games"; }), "ok", ""},
      {"not text", with([](auto& c) { c.library_dir = "/g/\xff"; }), "invalid",
       "The folder name isn't valid text."},
      {"concurrency 8", with([](auto& c) { c.download_concurrency = 8; }), "ok", ""},
      {"concurrency 0", with([](auto& c) { c.download_concurrency = 0; }), "invalid",
       "Parallel downloads must be between 1 and 8."},
      {"concurrency 12", with([](auto& c) { c.download_concurrency = 12; }), "invalid",
       "Parallel downloads must be between 1 and 8."},
      {"bandwidth at the cap", with([](auto& c) { c.bandwidth_limit_kbps = 10'000'000; }), "ok", ""},
      {"bandwidth above", with([](auto& c) { c.bandwidth_limit_kbps = 10'000'001; }), "invalid",
       "Bandwidth limit is too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_settings_change(current, c.change);
    // Success cases check only that the merge succeeded, not the merged values.
    if (c.code_or_ok == "ok") {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CommandError::make(c.code_or_ok, c.message));
    }
  }
}

class SettingsUpdate : public test::LauncherFixture {};

TEST_F(SettingsUpdate, SavesAppliesAndPublishes) {
  // A state folder of its own lets the loop below try both the data and the state folders as
  // library folders.
  config.state_dir = dir / "state";
  start();
  SettingsChange change;
  change.download_concurrency = 2;
  change.bandwidth_limit_kbps = 10'000'000;
  auto saved = update_settings(*launcher, change);
  ASSERT_TRUE(saved);
  EXPECT_EQ(engine->concurrency(), 2U);
  // The kbps cap reaches the engine as 1024 times its value: 10,000,000 × 1024 = 10,240,000,000.
  EXPECT_EQ(engine->rate(), 10'240'000'000ULL);
  // Reading the file back shows that what was written equals the returned settings.
  EXPECT_EQ(load_settings(config.settings_path(), config.default_library()).settings, *saved);
  EXPECT_EQ(sink->snapshots().size(), 1U);
  // The default library is accepted without the folder check; the launcher's data and state
  // folders are not.
  change = {};
  // The default library skips the install-folder rules, so it is accepted.
  change.library_dir = config.default_library().string();
  EXPECT_TRUE(update_settings(*launcher, change));
  // Both lie inside the launcher's own folders, which the install-folder rules refuse as
  // unsafe_location.
  for (const auto& own : {config.data_dir / "x", config.state_dir / "logs"}) {
    change.library_dir = own.string();
    auto refused = update_settings(*launcher, change);
    ASSERT_FALSE(refused) << own;
    EXPECT_EQ(refused.error().code, "unsafe_location");
  }
  // The refusals left the library at the default set just before them.
  EXPECT_EQ(launcher->settings().library_dir, config.default_library());
}

TEST_F(SettingsUpdate, WriteFailureChangesNothing) {
  start();
  // Replacing the data folder with a file makes the settings write fail with io.
  ravn::test::write_file(config.data_dir, "");  // the data folder is a file: no settings.json
  SettingsChange change;
  change.download_concurrency = 2;
  auto r = update_settings(*launcher, change);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
  // Still the value it had before the call.
  EXPECT_EQ(launcher->settings().download_concurrency, 4U);
  EXPECT_TRUE(sink->snapshots().empty());
}

}  // namespace
}  // namespace ravn::launcher

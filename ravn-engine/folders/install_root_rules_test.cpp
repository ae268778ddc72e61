#include "ravn-engine/folders/install_root_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ravn-engine/fsx/fsx.hpp"
#include "testsupport/base/scoped_env.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;

class InstallRootRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    for (const char* folder :
         {"Windows", "Apps/Programs", "Users/me/AppData/Roaming", "Users/me/AppData/Local/Ravn/Library",
          "home/me", "Games/Other", "Games/real"}) {
      fs::create_directories(base_ / folder);
    }
    test::write_file(base_ / "Games/file.txt", "");
    fs::create_directory_symlink(base_ / "Games/real", base_ / "Games/link");

    env_.set("WINDIR", (base_ / "Windows").string());
    env_.set("ProgramFiles", (base_ / "Apps/Programs").string());
    env_.set("ProgramData", "");  // empty: skipped
    env_.set("USERPROFILE", (base_ / "Users/me").string());
    env_.set("APPDATA", (base_ / "Users/me/AppData/Roaming").string());
    env_.set("HOME", (base_ / "home/me").string());
    env_.set("XDG_DATA_HOME", (base_ / "xdg/data").string());
    env_.set("XDG_RUNTIME_DIR", (base_ / "run/me").string());
  }

  InstallRootRules rules() const {
    auto rules =
        InstallRootRules::from_env({base_ / "Users/me/AppData/Local/Ravn"},
                                   base_ / "Users/me/AppData/Local/Ravn/Library", {base_ / "Games/Other"});
    // The temporary folder may itself lie in a system folder (/var/tmp): leave those out here.
    std::erase_if(rules.system_locations, [&](const fs::path& p) { return fsx::path_within(p, base_); });
    return rules;
  }

  test::TempDir dir_;
  test::ScopedEnv env_{"WINDIR",         "ProgramFiles",   "ProgramFiles(x86)", "ProgramW6432",
                       "ProgramData",    "USERPROFILE",    "APPDATA",           "LOCALAPPDATA",
                       "PUBLIC",         "HOME",           "XDG_CONFIG_HOME",   "XDG_DATA_HOME",
                       "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
  fs::path base_;
};

TEST_F(InstallRootRulesTest, FromEnvReadsTheVariablesAndAddsTheLinuxFolders) {
  env_.set("WINDIR", "/");  // never a system location
  // The user base folders: a variable's absolute value, else the default below HOME.
  env_.set("XDG_CONFIG_HOME", (base_ / "config").string());
  env_.set("XDG_CACHE_HOME", "relative/cache");
  auto rules = InstallRootRules::from_env({}, std::nullopt, {});
  const std::vector<fs::path> expected_system = {base_ / "Apps/Programs",
                                                 "/usr",
                                                 "/etc",
                                                 "/bin",
                                                 "/sbin",
                                                 "/lib",
                                                 "/boot",
                                                 "/dev",
                                                 "/proc",
                                                 "/sys",
                                                 "/var"};
  EXPECT_EQ(rules.system_locations, expected_system);
  const std::vector<fs::path> expected_users = {base_ / "Users/me",
                                                base_ / "Users/me/AppData/Roaming",
                                                base_ / "home/me",
                                                base_ / "config",
                                                base_ / "xdg/data",
                                                base_ / "home/me/.cache",
                                                base_ / "home/me/.local/state",
                                                base_ / "run/me",
                                                "/tmp",
                                                "/run/user"};
  EXPECT_EQ(rules.user_folders, expected_users);
  EXPECT_FALSE(rules.library_folder);

  auto usr = rules.check("/usr/local/games/title");
  ASSERT_FALSE(usr);
  EXPECT_EQ(usr.error().display(), "unsafe install location: /usr/local/games/title is a system location");
}

TEST_F(InstallRootRulesTest, Table) {
  const auto r = rules();
  const std::string b = base_.string();
  std::string deep = b + "/Games";
  while (deep.size() < 4096) deep += "/" + std::string(200, 'd');
  struct Case {
    std::string candidate;
    std::string expected;  // the accepted folder, or "!" and the refusal text
  };
  const std::vector<Case> cases = {
      {"Games/Title", "!Games/Title is not an absolute path"},
      {b + "/Games/../Windows", "!" + b + "/Games/../Windows contains relative components"},
      {b + "/Games/link/Title", "!" + b + "/Games/link is a symbolic link or junction"},
      {b + "/Games/file.txt/Title", "!" + b + "/Games/file.txt is a file"},
      {"/", "!a drive root cannot be an install folder"},
      {"//", "!a drive root cannot be an install folder"},
      {b + "/Windows/Games", "!" + b + "/Windows/Games is a system location"},
      {b + "/WINDOWS/x", "!" + b + "/WINDOWS/x is a system location"},
      {b + "/WindowsGames", b + "/WindowsGames"},
      {b + "/Apps/Programs", "!" + b + "/Apps/Programs is a system location"},
      {b + "/Apps/Programs/Tool", "!" + b + "/Apps/Programs/Tool is a system location"},
      {b + "/Apps", "!" + b + "/Apps is a system location"},
      {b + "/Users/me", "!" + b + "/Users/me cannot be used directly; choose a sub-folder"},
      {b + "/Users/me/", "!" + b + "/Users/me cannot be used directly; choose a sub-folder"},
      {b + "/home/me", "!" + b + "/home/me cannot be used directly; choose a sub-folder"},
      {b + "/Users/me/Games", b + "/Users/me/Games"},
      {b + "/xdg/data", "!" + b + "/xdg/data cannot be used directly; choose a sub-folder"},
      {b + "/home/me/.config", "!" + b + "/home/me/.config cannot be used directly; choose a sub-folder"},
      {b + "/home/me/.cache/", "!" + b + "/home/me/.cache cannot be used directly; choose a sub-folder"},
      {b + "/home/me/.local/state",
       "!" + b + "/home/me/.local/state cannot be used directly; choose a sub-folder"},
      {b + "/xdg/data/Games", b + "/xdg/data/Games"},
      {b + "/run/me", "!" + b + "/run/me cannot be used directly; choose a sub-folder"},
      {b + "/run/me/Games", b + "/run/me/Games"},
      {"/run/user", "!/run/user cannot be used directly; choose a sub-folder"},
      {b + "/home/me/.config/Games", b + "/home/me/.config/Games"},
      {b + "/home/me/Games/./Title/", b + "/home/me/Games/Title"},
      {b + "/Users/me/AppData/Local/Ravn/Library/Title", b + "/Users/me/AppData/Local/Ravn/Library/Title"},
      {b + "/Users/me/AppData/Local/Ravn/Library",
       "!" + b + "/Users/me/AppData/Local/Ravn/Library overlaps the launcher's own folders"},
      {b + "/Users/me/AppData/Local/Ravn/Other",
       "!" + b + "/Users/me/AppData/Local/Ravn/Other overlaps the launcher's own folders"},
      {b + "/Users/me/AppData/Local",
       "!" + b + "/Users/me/AppData/Local overlaps the launcher's own folders"},
      {b + "/Games/Other",
       "!" + b + "/Games/Other overlaps another game's install folder " + b + "/Games/Other"},
      {b + "/Games/Other/Sub",
       "!" + b + "/Games/Other/Sub overlaps another game's install folder " + b + "/Games/Other"},
      {b + "/Games", "!" + b + "/Games overlaps another game's install folder " + b + "/Games/Other"},
      {b + "/Games/New Title", b + "/Games/New Title"},
      {b + "/Games/" + std::string(255, 'n'), b + "/Games/" + std::string(255, 'n')},
      {b + "/Games/" + std::string(256, 'n') + "/x",
       "!" + b + "/Games/" + std::string(256, 'n') + "/x has a name longer than 255 bytes"},
      {deep, "!" + deep + " is longer than the system allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto result = r.check(c.candidate);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(result) << *result;
      ASSERT_TRUE(result.error().is<EngineError::UnsafeLocation>()) << result.error().debug();
      EXPECT_EQ(result.error().get<EngineError::UnsafeLocation>()->text, c.expected.substr(1));
    } else {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, fs::path(c.expected));
    }
  }
  // Nothing on disk was created by the checks.
  EXPECT_FALSE(fs::exists(base_ / "Games/New Title"));
  EXPECT_FALSE(fs::exists(base_ / "WindowsGames"));
}

TEST_F(InstallRootRulesTest, WithoutALibraryFolderNothingInsideTheLauncherFoldersPasses) {
  auto r = rules();
  r.library_folder.reset();
  auto result = r.check(base_ / "Users/me/AppData/Local/Ravn/Library/Title");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "unsafe_location");
}

TEST(ResolveInstallPath, FallsBackToThePathUnchanged) {
  test::TempDir dir;
  EXPECT_EQ(resolve_install_path(dir / "missing/tail"), fs::canonical(dir.path()) / "missing/tail");
  EXPECT_EQ(resolve_install_path("relative-nowhere/x"), fs::path("relative-nowhere/x"));
}

}  // namespace
}  // namespace ravn

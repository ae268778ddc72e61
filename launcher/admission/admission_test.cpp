#include "launcher/admission/admission.hpp"

#include <gtest/gtest.h>

#include "testsupport/base/scoped_env.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

using test::catalog_game;
using test::ChannelSpec;

class Admission : public test::LauncherFixture {
 protected:
  void SetUp() override {
    // Apart from the other folders, as they are when the logs live in the XDG state folder.
    config.state_dir = state_home / "RavnLauncher";
    start();
    add_catalog(
        catalog_game("alpha", "Alpha", {ChannelSpec{"stable", "B1"}, ChannelSpec{"beta", std::nullopt}}));
    add_catalog(catalog_game("other", "Other", {ChannelSpec{"stable", "B1"}}));
  }
  std::filesystem::path library() const { return config.default_library(); }
  std::expected<void, CommandError> install_at(const std::filesystem::path& root,
                                               std::string channel = "stable", std::string id = "alpha") {
    return install(*launcher, id, channel, root.string(), {});
  }
  std::string code_of(const std::expected<void, CommandError>& r) { return r ? "ok" : r.error().code; }

  ravn::test::TempDir state_home;
};

TEST_F(Admission, WritesRegistrationQueuesInstallAndPublishes) {
  const auto root = library() / "alpha";
  ASSERT_TRUE(install(*launcher, "alpha", "stable", root.string(),
                      {ShortcutLocation::Desktop, ShortcutLocation::Desktop}));
  EXPECT_EQ(queue(), std::vector<std::string>{"alpha"});
  auto request = op("alpha")->request;
  ASSERT_TRUE(request);
  EXPECT_EQ(request->shortcuts, std::vector<ShortcutLocation>{ShortcutLocation::Desktop});
  EXPECT_EQ(request->kind, OperationKind::Install);
  auto reg = parse_registration(ravn::test::read_file(config.games_dir() / "alpha.json"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->name, "Alpha");
  EXPECT_EQ(reg->channel, "stable");
  EXPECT_EQ(sink->order(), (std::vector<std::string>{"ravn://game", "ravn://snapshot"}));
}

TEST_F(Admission, CheckOrder) {
  // Running operation first, then the catalog, then the folder, then the release.
  launcher->with_state([](LauncherState& s) {
    s.operations["other"].started = true;
    s.operations["other"].control = OperationControl{};
  });
  EXPECT_EQ(code_of(install_at("/usr/x", "nope", "other")), "busy");
  EXPECT_EQ(code_of(install_at("/usr/x", "nope")), "not_found");
  EXPECT_EQ(code_of(install_at("/usr/x", "beta")), "unsafe_location");
  EXPECT_EQ(code_of(install_at(library() / "alpha", "beta")), "no_release");
  EXPECT_EQ(code_of(install(*launcher, "alpha", "stable", "/tmp/\xff\xfe", {})), "invalid");
  EXPECT_FALSE(op("alpha"));
  EXPECT_TRUE(sink->order().empty());
  EXPECT_FALSE(std::filesystem::exists(config.games_dir() / "alpha.json"));
}

TEST_F(Admission, FolderOverlapCases) {
  ASSERT_TRUE(install_at(library() / "other", "stable", "other"));
  struct Case {
    const char* name;
    std::filesystem::path root;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"the library itself", library(), "unsafe_location"},
      {"inside the cache", config.local_dir / "cache" / "x", "unsafe_location"},
      {"containing the data folder", config.data_dir.parent_path(), "unsafe_location"},
      {"another title's folder", library() / "other", "unsafe_location"},
      {"inside another title's folder", library() / "other" / "sub", "unsafe_location"},
      {"below the library", library() / "alpha", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install_at(c.root);
    EXPECT_EQ(code_of(r), c.code);
    if (!r && c.code == "unsafe_location") {
      EXPECT_TRUE(r.error().message.starts_with("unsafe install location: ")) << r.error().message;
    }
  }
  auto r = install_at(library() / "other" / "sub");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("overlaps another game's install folder"), std::string::npos);
  // Its own folder is not another title's: installing again there is accepted.
  EXPECT_TRUE(install_at(library() / "other", "stable", "other"));
}

// The launcher's state folder and its instance folder (lock files and socket) are its own,
// and the user base folders that stand in for the application-data folders, the run-time
// folder and the shared temporary folders take no install themselves, only their
// sub-folders.
TEST_F(Admission, StateFolderAndBareUserBaseFoldersAreRefused) {
  ravn::test::TempDir homes;
  const auto base = std::filesystem::canonical(homes.path());
  ravn::test::ScopedEnv env{"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                            "XDG_RUNTIME_DIR"};
  env.set("XDG_CONFIG_HOME", (base / "config").string());
  env.set("XDG_DATA_HOME", (base / "data").string());
  env.set("XDG_CACHE_HOME", (base / "cache").string());
  env.set("XDG_STATE_HOME", (base / "state").string());
  env.set("XDG_RUNTIME_DIR", (base / "run").string());
  const auto instance = base / "run" / "RavnLauncher";
  std::filesystem::create_directories(instance);
  const auto state = std::filesystem::canonical(state_home.path()) / "RavnLauncher";
  const std::string own = " overlaps the launcher's own folders";
  const std::string bare = " cannot be used directly; choose a sub-folder";
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {state, state.string() + own},
      {state / "logs", (state / "logs").string() + own},
      {state.parent_path(), state.parent_path().string() + own},
      {base / "config", (base / "config").string() + bare},
      {base / "data", (base / "data").string() + bare},
      {base / "cache", (base / "cache").string() + bare},
      {base / "state", (base / "state").string() + bare},
      {base / "config" / "alpha", ""},
      {base / "state" / "alpha", ""},
      {base / "run", (base / "run").string() + bare},
      {instance, instance.string() + own},
      {instance / "alpha", (instance / "alpha").string() + own},
      {base / "run" / "alpha", ""},
      {"/tmp", "/tmp" + bare},
      {"/run/user", "/run/user" + bare},
  };
  for (const auto& [root, refusal] : cases) {
    SCOPED_TRACE(root.string());
    auto r = install_at(root);
    EXPECT_EQ(r ? "" : r.error().message.substr(std::string("unsafe install location: ").size()), refusal);
  }
}

// A library setting of an earlier version, under the cache folder, is kept and still takes
// installs; the same folder is refused while the setting names the new default.
TEST_F(Admission, AnEarlierDefaultLibraryStaysUsable) {
  const auto earlier = config.local_dir / "Library";
  EXPECT_EQ(code_of(install_at(earlier / "alpha")), "unsafe_location");
  launcher->stop_queue_worker();
  launcher.reset();
  ASSERT_TRUE(save_settings(config.settings_path(), Settings{.library_dir = earlier}));
  start();
  add_catalog(catalog_game("alpha", "Alpha", {ChannelSpec{"stable", "B1"}}));
  EXPECT_EQ(launcher->settings().library_dir, earlier);
  EXPECT_EQ(code_of(install_at(earlier / "alpha")), "ok");
}

TEST_F(Admission, QueuedRequestReplacedInPlaceAndChoicesReset) {
  admit("first");
  ASSERT_TRUE(install_at(library() / "alpha"));
  launcher->with_state([](LauncherState& s) {
    Registration reg = *s.registrations.find("alpha");
    reg.auto_update = false;
    reg.shortcuts = {"/x/alpha.desktop"};
    ASSERT_TRUE(write_registration(s.registrations, reg));
  });
  sink->clear();
  ASSERT_TRUE(
      install(*launcher, "alpha", "stable", (library() / "alpha").string(), {ShortcutLocation::StartMenu}));
  EXPECT_EQ(queue(), (std::vector<std::string>{"first", "alpha"}));
  EXPECT_EQ(sink->order(), (std::vector<std::string>{"ravn://game", "ravn://snapshot"}));
  launcher->with_state([](const LauncherState& s) {
    const Registration* reg = s.registrations.find("alpha");
    EXPECT_FALSE(reg->auto_update);
    EXPECT_EQ(reg->shortcuts, std::vector<std::filesystem::path>{"/x/alpha.desktop"});
  });
}

TEST_F(Admission, InstalledTitleIntoAnotherFolderIsRefused) {
  ASSERT_TRUE(install_at(library() / "alpha"));
  launcher->with_state([&](LauncherState& s) {
    s.operations.clear();
    s.queue.clear();
    const auto root = s.registrations.find("alpha")->root;
    ASSERT_TRUE(s.store_installed("alpha", root, test::installed_state("alpha", "B1", "1.0.0", "stable")));
  });
  auto r = install_at(library() / "elsewhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid");
  EXPECT_TRUE(install_at(library() / "alpha"));  // its own folder: a reinstall
}

TEST_F(Admission, RegistrationWriteFailureQueuesNothing) {
  ravn::test::write_file(config.games_dir(), "a file where the folder belongs");
  auto r = install_at(library() / "alpha");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
  EXPECT_FALSE(op("alpha"));
  EXPECT_TRUE(queue().empty());
}

TEST(OtherInstallRoots, SkipsOnlyTheTitleItself) {
  RegistrationStore store;
  store.entries["b"] = test::registration("b", "/g/b");
  store.entries["a"] = test::registration("a", "/g/a");
  store.entries["ab"] = test::registration("ab", "/g/ab");
  EXPECT_EQ(other_install_roots(store, "a"), (std::vector<std::filesystem::path>{"/g/ab", "/g/b"}));
}

}  // namespace
}  // namespace ravn::launcher

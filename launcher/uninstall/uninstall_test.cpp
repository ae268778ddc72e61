#include "launcher/uninstall/uninstall.hpp"

#include <gtest/gtest.h>

#include "testsupport/launcher/serving_fixture.hpp"

namespace ravn::launcher {
namespace {

class Uninstall : public test::ServingFixture {
 protected:
  void SetUp() override {
    start_serving();
    add_title("g", test::installed_state("g", "B1", "1.0.0", "stable"));
    launcher->with_state([](LauncherState& s) {
      Registration reg = *s.registrations.find("g");
      reg.shortcuts = {"/desk/G.desktop"};
      ASSERT_TRUE(write_registration(s.registrations, reg));
    });
  }
  std::string code_of(const std::expected<UninstallResult, CommandError>& r) {
    return r ? "ok" : r.error().code;
  }
};

TEST_F(Uninstall, ForgetsTheTitleRemovesShortcutsAndListsKeptPathsInOrder) {
  ASSERT_TRUE(launcher->enqueue("g", OperationKind::Update));
  serving->on_uninstall = [](const std::filesystem::path&) -> EngineResult<UninstallFindings> {
    return UninstallFindings{{"b/changed.txt", "a/changed.txt"}, {"saves", "notes.txt"}};
  };
  std::vector<std::filesystem::path> removed;
  sink->clear();
  auto r = uninstall_game(*launcher, "g", [&](std::string_view, const auto& paths) { removed = paths; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kept_paths,
            (std::vector<std::string>{"b/changed.txt", "a/changed.txt", (root_of("g") / "saves").string(),
                                      (root_of("g") / "notes.txt").string()}));
  EXPECT_EQ(serialize_uninstall_result(*r).dump(), R"({"keptPaths":["b/changed.txt","a/changed.txt",")" +
                                                       (root_of("g") / "saves").string() + R"(",")" +
                                                       (root_of("g") / "notes.txt").string() + R"("]})");
  EXPECT_EQ(removed, std::vector<std::filesystem::path>{"/desk/G.desktop"});
  EXPECT_FALSE(op("g"));
  EXPECT_TRUE(queue().empty());
  launcher->with_state([](const LauncherState& s) {
    EXPECT_FALSE(s.registrations.find("g"));
    EXPECT_FALSE(s.installed_state("g"));
  });
  EXPECT_FALSE(std::filesystem::exists(config.games_dir() / "g.json"));
  EXPECT_EQ(sink->order(), std::vector<std::string>{"ravn://snapshot"});
}

TEST_F(Uninstall, RefusalsChangeNothing) {
  EXPECT_EQ(code_of(uninstall_game(*launcher, "nobody")), "not_installed");
  launcher->with_state([](LauncherState& s) { s.running["g"] = 7; });
  EXPECT_EQ(code_of(uninstall_game(*launcher, "g")), "game_running");
  launcher->with_state([](LauncherState& s) {
    s.running.clear();
    s.operations["g"].verifying = true;
  });
  EXPECT_EQ(code_of(uninstall_game(*launcher, "g")), "busy");
  launcher->with_state([](LauncherState& s) { s.operations.clear(); });
  serving->on_uninstall = [](const std::filesystem::path&) -> EngineResult<UninstallFindings> {
    return std::unexpected(EngineError(EngineError::Busy{}));
  };
  EXPECT_EQ(code_of(uninstall_game(*launcher, "g")), "busy");
  EXPECT_TRUE(sink->order().empty());
  launcher->with_state([](const LauncherState& s) {
    EXPECT_TRUE(s.registrations.find("g"));
    EXPECT_TRUE(s.installed_state("g"));
  });
}

}  // namespace
}  // namespace ravn::launcher

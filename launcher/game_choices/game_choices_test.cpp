#include "launcher/game_choices/game_choices.hpp"

#include <gtest/gtest.h>

#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

using test::catalog_game;
using test::ChannelSpec;

class Choices : public test::LauncherFixture {
 protected:
  void SetUp() override {
    start();
    auto game = catalog_game("g", "G", {ChannelSpec{"stable", "B1"}, ChannelSpec{"beta", std::nullopt}});
    game.game.doc.links = {Link{"Site", "https://example.test/g"}, Link{"Old", "http://example.test/old"}};
    add_catalog(std::move(game));
    add_title("g", test::installed_state("g", "B1", "1.0.0", "stable"));
  }
  std::string channel() {
    return launcher->with_state([](const LauncherState& s) { return s.registrations.find("g")->channel; });
  }
};

TEST_F(Choices, ChannelSwitchRecordsAndQueuesEvenWhileBusyItOnlyRecords) {
  EXPECT_EQ(set_game_channel(*launcher, "g", "nope").error().code, "not_found");
  ASSERT_TRUE(set_game_channel(*launcher, "g", "beta"));  // no release yet: accepted
  EXPECT_EQ(channel(), "beta");
  EXPECT_EQ(queue(), std::vector<std::string>{"g"});
  launcher->with_state([](LauncherState& s) {
    s.operations["g"].started = true;
    s.operations["g"].control = OperationControl{};
  });
  EXPECT_EQ(set_game_channel(*launcher, "g", "stable").error().code, "busy");
  EXPECT_EQ(channel(), "stable");
}

TEST_F(Choices, AutoUpdateChoiceIsRecordedAndEmitted) {
  sink->clear();
  ASSERT_TRUE(set_game_auto_update(*launcher, "g", false));
  EXPECT_EQ(
      launcher->with_state([](const LauncherState& s) { return s.registrations.find("g")->auto_update; }),
      false);
  ASSERT_TRUE(set_game_auto_update(*launcher, "g", std::nullopt));
  EXPECT_EQ(
      launcher->with_state([](const LauncherState& s) { return s.registrations.find("g")->auto_update; }),
      std::nullopt);
  EXPECT_EQ(sink->order(), (std::vector<std::string>{"ravn://game", "ravn://game"}));
  EXPECT_EQ(set_game_auto_update(*launcher, "x", true).error().code, "not_installed");
}

TEST_F(Choices, CheckLinkIsExact) {
  EXPECT_EQ(*check_link(*launcher, "g", "https://example.test/g"), "https://example.test/g");
  for (const char* url : {"https://example.test/G", "https://example.test/g/", "http://example.test/old"}) {
    EXPECT_EQ(check_link(*launcher, "g", url).error(), CommandError::of(Refusal::ForeignLink)) << url;
  }
  launcher->with_state([](LauncherState& s) { s.catalog.games.clear(); });
  EXPECT_FALSE(check_link(*launcher, "g", "https://example.test/g"));
}

TEST_F(Choices, OpenInstallFolderOnlyForAnExistingFolder) {
  auto opened = open_install_folder(*launcher, "g");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, root_of("g"));
  launcher->with_state([&](LauncherState& s) {
    Registration reg = *s.registrations.find("g");
    reg.root = root_of("g") / ".ravn" / "installed.json";  // a file
    ASSERT_TRUE(write_registration(s.registrations, reg));
  });
  EXPECT_EQ(open_install_folder(*launcher, "g").error().code, "not_installed");
}

TEST_F(Choices, ShortcutNeedsAnInstallAndNamesItsExecutable) {
  std::vector<ShortcutRequest> asked;
  launcher->set_shortcut_writer(
      [&](const ShortcutRequest& r) -> std::expected<std::filesystem::path, std::string> {
        asked.push_back(r);
        return config.data_dir / "G.desktop";
      });
  auto made = create_shortcut(*launcher, "g", ShortcutLocation::Desktop);
  ASSERT_TRUE(made);
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].name, "G");
  EXPECT_TRUE(asked[0].target.string().starts_with(root_of("g").string() + "/")) << asked[0].target;
  add_title("fresh");
  EXPECT_EQ(create_shortcut(*launcher, "fresh", ShortcutLocation::Desktop).error().code, "not_installed");
}

}  // namespace
}  // namespace ravn::launcher

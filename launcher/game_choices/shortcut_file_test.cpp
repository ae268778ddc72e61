#include <gtest/gtest.h>

#include <map>

#include "launcher/game_choices/game_choices.hpp"
#include "platform/process/process.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

namespace fs = std::filesystem;

TEST(ShortcutFileName, KeepsTheDisplayNameWhereItCanAndFallsBackOtherwise) {
  struct Case {
    std::string name;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"Foo: Bar?", "Foo Bar"},
      {"My Game. ", "My Game"},
      {"  \tLøvenes Konge", "Løvenes Konge"},
      {"A<b>c|d\"e/f\\g*h", "Abcdefgh"},
      {"Tab\tin\x7Fside\xC2\x85", "Tabinside"},
      {"Name\u2003", "Name"},
      {"北風 Game", "北風 Game"},
      {"   ", "sample"},
      {"...", "sample"},
      {"<>:\"/\\|?*", "sample"},
      {"", "sample"},
      {"CON", "sample"},
      {"nul", "sample"},
      {"COM1", "sample"},
      {std::string(241, 'a'), "sample"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {"e\xCC\x81tude", "sample"},  // not NFC
      {"\xFF bad", "sample"},       // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 30));
    EXPECT_EQ(shortcut_file_name(c.name, "sample"), c.stem);
  }
}

// The folders come from the XDG variables, as the desktop program builds them.
class ShortcutFile : public test::LauncherFixture {
 protected:
  static std::optional<std::string> env(const char* name) {
    auto it = vars().find(name);
    if (it == vars().end()) return std::nullopt;
    return it->second;
  }
  static std::map<std::string, std::string>& vars() {
    static std::map<std::string, std::string> v;
    return v;
  }
  void SetUp() override {
    vars() = {{"HOME", (dir / "home").string()},
              {"XDG_DATA_HOME", (dir / "xdg/data").string()},
              {"XDG_CACHE_HOME", (dir / "xdg/cache").string()},
              {"XDG_STATE_HOME", (dir / "xdg/state").string()},
              {"XDG_DESKTOP_DIR", (dir / "xdg/Desktop").string()}};
    auto xdg = xdg_config(&ShortcutFile::env);
    ASSERT_TRUE(xdg);
    config = *xdg;
    fs::create_directories(*config.desktop_dir);
    start();
    ravn::test::write_file(icon, "game");
  }
  ShortcutRequest request(ShortcutLocation where, std::string name = "Sample Game") const {
    return ShortcutRequest{"sample", std::move(name), icon, where};
  }
  fs::path icon = dir / "games/sample/bin/game";
};

TEST_F(ShortcutFile, WritesADesktopEntryThatStartsThisProgramWithTheTitle) {
  runtime::ScopedLogCapture logs;
  auto made = create_shortcut_file(config, request(ShortcutLocation::Desktop));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir / "xdg/Desktop/Sample Game.desktop");
  auto program = platform::running_program_path();
  ASSERT_TRUE(program);
  const std::string text = ravn::test::read_file(*made);
  EXPECT_NE(text.find("\nExec=\"" + program->string() + "\" \"--launch\" \"sample\"\n"), std::string::npos)
      << text;
  // The game's executable is no image: no icon without artwork or the launcher's own.
  EXPECT_EQ(text.find("Icon="), std::string::npos) << text;
  auto created = logs.records(runtime::LogLevel::Info, kShortcutLogTarget, "shortcut created");
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].fields["game"], "sample");
  EXPECT_EQ(created[0].fields["path"], made->string());
}

TEST_F(ShortcutFile, TheIconIsTheTitlesArtworkElseTheLaunchersOwn) {
  const fs::path artwork = dir / "cache/assets/icon";
  const fs::path own = dir / "data/RavnLauncher.png";
  ravn::test::write_file(artwork, "\x89PNG");
  ravn::test::write_file(own, "\x89PNG");
  struct Case {
    std::string label;
    std::optional<fs::path> artwork;
    std::optional<fs::path> launcher_icon;
    std::optional<fs::path> shown;
  };
  const std::vector<Case> cases = {
      {"artwork cached", artwork, own, artwork},
      {"no artwork", std::nullopt, own, own},
      {"artwork named but not cached", dir / "cache/assets/gone", own, own},
      {"neither file there", dir / "cache/assets/gone", dir / "data/gone.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ShortcutRequest r = request(ShortcutLocation::Desktop);
    r.icon = c.artwork;
    auto made = create_shortcut_file(config, r, platform::ShortcutFormat::DesktopEntry, c.launcher_icon);
    ASSERT_TRUE(made) << made.error();
    const std::string text = ravn::test::read_file(*made);
    if (c.shown) {
      EXPECT_NE(text.find("\nIcon=" + c.shown->string() + "\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("Icon="), std::string::npos) << text;
    }
  }
}

TEST_F(ShortcutFile, MissingFoldersAreCreatedAndAnUnknownOneRefuses) {
  EXPECT_EQ(*config.start_menu_dir, dir / "xdg/data/applications");
  auto menu = create_shortcut_file(config, request(ShortcutLocation::StartMenu));
  ASSERT_TRUE(menu) << menu.error();
  EXPECT_EQ(*menu, dir / "xdg/data/applications/Sample Game.desktop");

  fs::remove_all(*config.desktop_dir);
  auto desk = create_shortcut_file(config, request(ShortcutLocation::Desktop));
  ASSERT_TRUE(desk) << desk.error();
  EXPECT_EQ(*desk, dir / "xdg/Desktop/Sample Game.desktop");

  LauncherConfig without = config;
  without.desktop_dir.reset();
  without.start_menu_dir.reset();
  for (auto where : {ShortcutLocation::Desktop, ShortcutLocation::StartMenu}) {
    auto refused = create_shortcut_file(without, request(where));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this shortcut folder isn't available");
  }
}

TEST_F(ShortcutFile, TheLaunchersWriterRecordsEachPathOnce) {
  add_title("sample", test::installed_state("sample", "B1", "1.0.0", "stable"));
  // The title's icon artwork, as the artwork cache holds it.
  const std::string digest(64, 'a');
  launcher->with_state([&](LauncherState& s) {
    Registration reg = *s.registrations.find("sample");
    reg.artwork.icon = BlobRef{*Sha256Hex::parse(digest), 4, std::nullopt};
    ASSERT_TRUE(write_registration(s.registrations, reg));
  });
  ravn::test::write_file(launcher->assets().dir / digest, "\x89PNG");
  launcher->look_at_artwork();
  launcher->set_shortcut_writer(shortcut_writer(config, dir / "data/none.png"));
  auto first = create_shortcut(*launcher, "sample", ShortcutLocation::Desktop);
  auto second = create_shortcut(*launcher, "sample", ShortcutLocation::Desktop);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(ravn::test::read_file(*first).find("\nIcon=" + (launcher->assets().dir / digest).string() + "\n"),
            std::string::npos)
      << ravn::test::read_file(*first);
  EXPECT_TRUE(platform::is_launch_shortcut(*first, "sample"));
  launcher->with_state([&](const LauncherState& s) {
    EXPECT_EQ(s.registrations.find("sample")->shortcuts, std::vector<fs::path>{*first});
  });
  // A file of another title under the same name is left alone; this one takes "(2)".
  const fs::path taken = *config.desktop_dir / "sample (2).desktop";
  EXPECT_EQ(*first, *config.desktop_dir / "sample.desktop");  // no catalog name: the registration's
  ravn::test::write_file(taken, "[Desktop Entry]\nExec=/p --launch other\n");
  fs::remove(*first);
  ravn::test::write_file(*first, "[Desktop Entry]\nExec=/p --launch sample-beta\n");
  auto third = create_shortcut(*launcher, "sample", ShortcutLocation::Desktop);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(*third, *config.desktop_dir / "sample (3).desktop");
  EXPECT_EQ(ravn::test::read_file(*first), "[Desktop Entry]\nExec=/p --launch sample-beta\n");
}

// The shortcuts an install asked for and the one the title's menu makes show the same image:
// the title's icon artwork from the cache, not the launcher's own.
TEST_F(ShortcutFile, TheInstallsShortcutsAndTheMenusShowTheTitlesCachedIcon) {
  const std::string digest(64, 'c');
  VerifiedGame game = test::catalog_game("sample", "Sample Game", {test::ChannelSpec{"stable", "B1"}});
  game.game.doc.artwork.icon = BlobRef{*Sha256Hex::parse(digest), 4, std::nullopt};
  add_catalog(std::move(game));
  const fs::path cached = launcher->assets().dir / digest;
  ravn::test::write_file(cached, "\x89PNG");
  launcher->look_at_artwork();
  const fs::path own = dir / "data/RavnLauncher.png";
  ravn::test::write_file(own, "\x89PNG");
  launcher->set_shortcut_writer(shortcut_writer(config, own));

  admit("sample", OperationKind::Install, {ShortcutLocation::StartMenu});
  launcher->run_operation("sample");
  auto from_menu = create_shortcut(*launcher, "sample", ShortcutLocation::Desktop);
  ASSERT_TRUE(from_menu) << from_menu.error().message;

  const std::vector<fs::path> made = {*config.start_menu_dir / "Sample Game.desktop", *from_menu};
  for (const auto& path : made) {
    SCOPED_TRACE(path.string());
    const std::string text = ravn::test::read_file(path);
    EXPECT_NE(text.find("\nIcon=" + cached.string() + "\n"), std::string::npos) << text;
  }
  launcher->with_state(
      [&](const LauncherState& s) { EXPECT_EQ(s.registrations.find("sample")->shortcuts, made); });
}

// A program path that a desktop entry cannot hold as it is: written anyway, the entry would
// start another program (characters dropped) or be refused by the desktop (not UTF-8). Both
// the install's shortcut step and the menu's command refuse it and write nothing. An icon
// path of the same kind would break the entry the same way; the icon is only an image, so
// the entry is written without its Icon line.
TEST_F(ShortcutFile, APathAnEntryCannotHoldIsRefusedForTheProgramAndLeftOutForTheIcon) {
  struct Case {
    std::string label;
    std::string program;
  };
  const std::vector<Case> cases = {
      {"a line break", "/opt/ravn\nHidden=true/ravn-launcher"},
      {"a control character", "/opt/ra\x01vn/ravn-launcher"},
      {"a tab", "/opt/ravn\tgames/ravn-launcher"},
      {"DEL", "/opt/ravn\x7F/ravn-launcher"},
      {"Latin-1, not UTF-8", "/opt/L\xF8ve/ravn-launcher"},
      {"a cut-off sequence", "/opt/ravn\xC3/ravn-launcher"},
      {"an overlong form", "/opt/\xC0\xAFravn/ravn-launcher"},
  };
  const std::string refusal = "the program's path cannot be written into an entry";
  add_catalog(test::catalog_game("sample", "Sample Game", {test::ChannelSpec{"stable", "B1"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    launcher->set_shortcut_writer(shortcut_writer(config, std::nullopt, fs::path(c.program)));
    runtime::ScopedLogCapture logs;
    admit("sample", OperationKind::Install, {ShortcutLocation::Desktop});
    launcher->run_operation("sample");
    auto warned = logs.records(runtime::LogLevel::Warn, kLauncherLogTarget, "could not create shortcut");
    EXPECT_EQ(warned.size(), 1U);
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].fields["error"], refusal);
    }

    auto from_menu = create_shortcut(*launcher, "sample", ShortcutLocation::Desktop);
    EXPECT_FALSE(from_menu);
    if (!from_menu) {
      EXPECT_EQ(from_menu.error().code, "os");
      EXPECT_EQ(from_menu.error().message, "Couldn't create the shortcut: " + refusal);
    }

    EXPECT_TRUE(fs::is_empty(*config.desktop_dir));
    launcher->with_state(
        [&](const LauncherState& s) { EXPECT_TRUE(s.registrations.find("sample")->shortcuts.empty()); });
  }
  // The same paths as the launcher's icon file (which exists): the entry is written and
  // starts the title, with no Icon line.
  const auto program = platform::running_program_path();
  ASSERT_TRUE(program);
  for (const auto& c : cases) {
    SCOPED_TRACE("icon: " + c.label);
    const fs::path bad_icon = dir / "icons" / fs::path(c.program).relative_path();
    ravn::test::write_file(bad_icon, "\x89PNG");
    launcher->set_shortcut_writer(shortcut_writer(config, bad_icon, *program));
    auto made = create_shortcut(*launcher, "sample", ShortcutLocation::Desktop);
    ASSERT_TRUE(made) << made.error().message;
    const std::string text = ravn::test::read_file(*made);
    EXPECT_EQ(text.find("Icon="), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + program->string() + "\" \"--launch\" \"sample\"\n"), std::string::npos)
        << text;
    EXPECT_TRUE(platform::is_launch_shortcut(*made, "sample"));
    fs::remove(*made);
  }
  // Letters outside ASCII, written as UTF-8, are a path like any other.
  launcher->set_shortcut_writer(
      shortcut_writer(config, std::nullopt, fs::path("/opt/L\xC3\xB8ve/ravn-launcher")));
  auto written = create_shortcut(*launcher, "sample", ShortcutLocation::Desktop);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_NE(ravn::test::read_file(*written).find(
                "\nExec=\"/opt/L\xC3\xB8ve/ravn-launcher\" \"--launch\" \"sample\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ravn::launcher

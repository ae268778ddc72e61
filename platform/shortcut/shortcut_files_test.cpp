/*
 * Tests how launch shortcuts in both formats are placed and removed inside a temporary tree. The
 * fixture creates a desktop folder and an applications folder and writes a program file and an
 * icon file. Each test calls place_shortcut with a stem and a title id, then checks the chosen
 * file name, the written content or the error text. Other tests check which paths
 * remove_launch_shortcuts removes, leaves alone or reports as failed. The removal tests use
 * ScopedFaults with FaultInjection so that chosen reads or deletions fail and are counted.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "platform/fs/fs.hpp"
#include "platform/shortcut/shortcut.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::platform {
namespace {

namespace fs = std::filesystem;
using Outcome = ShortcutRemoval::Outcome;

class ShortcutFiles : public ::testing::Test {
 protected:
  // Runs before each test; place_shortcut needs the target folders to exist, and the program must
  // exist too, since a missing program is an error.
  void SetUp() override {
    fs::create_directories(desk);
    fs::create_directories(apps);
    test::write_file(program, "launcher program");
    test::write_file(icon, "game program");
  }
  // The name defaults to "Sample"; the program and icon are always the fixture's files, so only
  // the id and display name vary between cases.
  ShortcutContent content(std::string id, std::string name = "Sample") const {
    return ShortcutContent{std::move(id), std::move(name), program, icon};
  }
  // A file with the given launch command: a desktop entry, or a shell link with those
  // arguments as one text.
  void write_entry(const fs::path& path, const std::string& exec) const {
    // Exec is written verbatim, so each test's quoting and extra words reach the file unchanged.
    test::write_file(path, "[Desktop Entry]\nType=Application\nName=x\nExec=" + exec + "\n");
  }
  void write_link(const fs::path& path, const std::string& arguments) const {
    ShellLink link;
    link.target = windows_path_text(program);
    link.arguments = arguments;
    auto bytes = encode_shell_link(link);
    // A failing ASSERT here returns only from this helper; the test body goes on.
    ASSERT_TRUE(bytes) << bytes.error();
    test::write_file(path, *bytes);
  }

  test::TempDir tmp;
  fs::path desk = tmp / "Desktop";
  fs::path apps = tmp / "share/applications";
  // From the desktop folder this lies at ..\opt\ravn\ravn-launcher, the relative path the lnkinfo
  // test expects.
  fs::path program = tmp / "opt/ravn/ravn-launcher";
  fs::path icon = tmp / "games/sample/bin/game";
};

// Runs the same naming cases once per format, each in its own folder so the extensions never
// collide.
TEST_F(ShortcutFiles, NamingNeverOverwritesAnythingButTheTitlesOwnShortcut) {
  for (ShortcutFormat format : {ShortcutFormat::DesktopEntry, ShortcutFormat::ShellLink}) {
    const std::string ext(shortcut_extension(format));
    SCOPED_TRACE(ext);
    const fs::path folder = tmp / ("naming" + ext);
    fs::create_directories(folder);
    // Defaults to the id "alpha"; the display name carries the stem so each placement writes
    // different content.
    auto place = [&](const std::string& stem, const std::string& id = "alpha") {
      return place_shortcut(folder, {stem, id}, content(id, "Alpha " + stem), format);
    };
    // Foreign things under the first names.
    test::write_file(folder / ("Foreign" + ext), "a file of the user's");
    fs::create_directory(folder / ("Folder" + ext));
    test::write_file(folder / ("Busy" + ext), "x");
    test::write_file(folder / ("Busy (2)" + ext), "y");
    // A shortcut of another title under "Beta", so a later "Beta" for alpha must not take that
    // name.
    ASSERT_TRUE(place("Beta", "alpha-beta"));  // another title's shortcut, named "Beta"
    ASSERT_TRUE(place("Mine"));
    // Even a link that resolves to our own shortcut is not reused; the expected name is "Link
    // (2)".
    fs::create_symlink(folder / ("Mine" + ext), folder / ("Link" + ext));  // a link to our own shortcut
    // A stem this long is expected to fall back to a file named after the id, "alpha".
    const std::string long_stem(250, 'n');

    struct Case {
      std::string stem;
      std::string file;
    };
    // "Fresh" twice and "Mine" keep the same name, since the file there is this title's own;
    // "Busy" skips both taken names and lands on "Busy (3)".
    const std::vector<Case> cases = {
        {"Fresh", "Fresh"},         {"Fresh", "Fresh"},       {"Mine", "Mine"},
        {"Foreign", "Foreign (2)"}, {"Folder", "Folder (2)"}, {"Beta", "Beta (2)"},
        {"Link", "Link (2)"},       {"Busy", "Busy (3)"},     {long_stem, "alpha"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.stem.substr(0, 20));
      auto made = place(c.stem);
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(*made, folder / (c.file + ext));
      EXPECT_TRUE(is_launch_shortcut(*made, "alpha"));
    }
    // The foreign file, folder, other title's shortcut and link must all survive every placement
    // above.
    EXPECT_EQ(test::read_file(folder / ("Foreign" + ext)), "a file of the user's");
    EXPECT_TRUE(fs::is_directory(folder / ("Folder" + ext)));
    EXPECT_TRUE(is_launch_shortcut(folder / ("Beta" + ext), "alpha-beta"));
    EXPECT_FALSE(is_launch_shortcut(folder / ("Beta" + ext), "alpha"));
    EXPECT_TRUE(fs::is_symlink(folder / ("Link" + ext)));
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(ShortcutFiles, ReplacingTheTitlesOwnShortcutWritesTheNewContent) {
  auto first =
      place_shortcut(desk, {"Sample", "sample"}, content("sample", "Old Name"), ShortcutFormat::DesktopEntry);
  ASSERT_TRUE(first);
  auto second =
      place_shortcut(desk, {"Sample", "sample"}, content("sample", "New Name"), ShortcutFormat::DesktopEntry);
  ASSERT_TRUE(second);
  // The second placement replaces the first file instead of taking "Sample (2)".
  EXPECT_EQ(*first, *second);
  EXPECT_NE(test::read_file(*second).find("Name=New Name\n"), std::string::npos);
  // The written desktop entry must carry the owner's execute bit.
  EXPECT_EQ(fs::status(*second).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(ShortcutFiles, EveryNameTakenIsAnError) {
  test::write_file(desk / "X.desktop", "x");
  // With "X" and "X (2)" through "X (99)" all taken, no name is left, so the numbering stops at
  // 99.
  for (int n = 2; n <= 99; ++n) test::write_file(desk / ("X (" + std::to_string(n) + ").desktop"), "x");
  auto made = place_shortcut(desk, {"X", "sample"}, content("sample"), ShortcutFormat::DesktopEntry);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no free shortcut name for X");
}

TEST_F(ShortcutFiles, MissingFolderOrProgramIsTheSystemsError) {
  auto no_folder =
      place_shortcut(tmp / "none", {"X", "sample"}, content("sample"), ShortcutFormat::DesktopEntry);
  ASSERT_FALSE(no_folder);
  // The error text is the system's own message for the missing folder.
  EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
  ShortcutContent gone = content("sample");
  // A missing program also fails, here for the shell link format.
  gone.program = tmp / "opt/missing";
  auto no_program = place_shortcut(desk, {"X", "sample"}, gone, ShortcutFormat::ShellLink);
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error(), "No such file or directory (os error 2)");
}

// The link written in place of a desktop entry carries what the shortcut needs, read back by
// the reference reader of the format.
TEST_F(ShortcutFiles, PlacedShellLinkReadsBackThroughLnkinfo) {
  auto made = place_shortcut(desk, {"Sample Game", "sample"}, content("sample", "Sample Game"),
                             ShortcutFormat::ShellLink);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, desk / "Sample Game.lnk");
  // Placement is checked before the skip, so only the read-back needs lnkinfo.
  if (std::system("command -v lnkinfo >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "lnkinfo is not installed (Debian package liblnk-utils; the test command installs it)";
  }
  // The path is single-quoted for the shell; 2>&1 puts lnkinfo's errors into the captured text.
  const std::string command = "lnkinfo '" + made->string() + "' 2>&1";
  // pclose is the deleter, so the pipe is closed on every exit from the test.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string text;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) text += buffer.data();
  // The local path and working directory are expected in canonical form, while the icon is
  // expected as the path given.
  const std::string real_program = windows_path_text(fs::canonical(program));
  for (const std::string& line :
       {std::string("Description\t\t\t: Sample Game\n"), "Local path\t\t\t: " + real_program + "\n",
        std::string("Relative path\t\t\t: ..\\opt\\ravn\\ravn-launcher\n"),
        "Working directory\t\t: " + windows_path_text(fs::canonical(program).parent_path()) + "\n",
        std::string("Command line arguments\t\t: --launch sample\n"),
        "Icon location\t\t\t: " + windows_path_text(icon) + "\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
  }
}

TEST_F(ShortcutFiles, RemovalTakesOnlyTheTitlesOwnShortcutsInTheTwoFolders) {
  // Keeps the fault injection set below active only for this test.
  ScopedFaults faults;
  auto ours = place_shortcut(desk, {"Sample", "sample"}, content("sample"), ShortcutFormat::DesktopEntry);
  ASSERT_TRUE(ours);
  auto ours_link = place_shortcut(apps, {"Sample", "sample"}, content("sample"), ShortcutFormat::ShellLink);
  ASSERT_TRUE(ours_link);
  // After the rename to an upper-case extension, the file is still expected to be removed.
  fs::rename(*ours_link, apps / "Sample.LNK");
  // The program path in quotes, as a desktop entry's Exec would hold it.
  const std::string p = "\"" + program.string() + "\"";
  write_entry(desk / "Quoted.desktop", p + " \"--launch\" \"sample\"");
  write_entry(desk / "Longer.desktop", p + " --launch sample-beta");
  write_entry(desk / "Extra.desktop", p + " --launch sample --evil");
  write_entry(desk / "OneWord.desktop", p + " \"--launch sample\"");
  write_entry(desk / "FieldCode.desktop", p + " --launch sample %u");
  write_entry(desk / "NoProgram.desktop", "--launch sample");
  write_link(apps / "LinkQuoted.lnk", "--launch \"sample\"");
  write_link(apps / "LinkOneWord.lnk", "\"--launch sample\"");
  write_link(apps / "LinkLonger.lnk", "--launch sample-beta");
  write_link(apps / "LinkExtra.lnk", "--launch sample x");
  write_entry(desk / "Sample.txt", p + " --launch sample");
  write_entry(tmp / "elsewhere/Sample.desktop", p + " --launch sample");
  fs::create_directories(desk / "sub");
  fs::create_directory(desk / "Folder.desktop");
  write_entry(tmp / "target.desktop", p + " --launch sample");
  fs::create_symlink(tmp / "target.desktop", desk / "Symlink.desktop");
  // Ours but for its size: not a byte of it may be read (a read there fails and is counted).
  const std::string entry = "[Desktop Entry]\nType=Application\nName=x\nExec=" + p + " --launch sample\n";
  // Valid content padded past kMaxShortcutBytes; it is expected to be left alone without being
  // read.
  test::write_file(desk / "Huge.desktop", entry + "#" + std::string(kMaxShortcutBytes, ' ') + "\n");
  // Any read of Huge.desktop now fails and is counted, and the check after the removal requires
  // that count to be zero.
  FaultInjection::fail(FaultOp::Read, IoErrorKind::Other, 1, "Huge.desktop");

  struct Case {
    fs::path path;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {*ours, Outcome::Removed},
      {apps / "Sample.LNK", Outcome::Removed},
      {desk / "Quoted.desktop", Outcome::Removed},
      {desk / "Longer.desktop", Outcome::LeftAlone},
      {desk / "Extra.desktop", Outcome::LeftAlone},
      {desk / "OneWord.desktop", Outcome::LeftAlone},
      {desk / "FieldCode.desktop", Outcome::LeftAlone},
      {desk / "NoProgram.desktop", Outcome::LeftAlone},
      {apps / "LinkQuoted.lnk", Outcome::Removed},
      {apps / "LinkOneWord.lnk", Outcome::LeftAlone},
      {apps / "LinkLonger.lnk", Outcome::LeftAlone},
      {apps / "LinkExtra.lnk", Outcome::LeftAlone},
      {desk / "Sample.txt", Outcome::LeftAlone},
      {tmp / "elsewhere/Sample.desktop", Outcome::LeftAlone},
      {desk / "sub/../Longer.desktop", Outcome::LeftAlone},
      {desk / "Folder.desktop", Outcome::LeftAlone},
      {desk / "Symlink.desktop", Outcome::LeftAlone},
      {desk / "Huge.desktop", Outcome::LeftAlone},
      {desk / "Gone.desktop", Outcome::LeftAlone},
      {"Sample.desktop", Outcome::LeftAlone},
  };
  // Paths are passed in case order, and the outcomes are expected back in that same order.
  std::vector<fs::path> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  // Given with a trailing separator, a folder still matches its entries' parents.
  auto outcomes = remove_launch_shortcuts({desk / "", apps, false}, "sample", paths);
  // One outcome comes back per given path, including paths that do not exist or are relative.
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path.string());
    EXPECT_EQ(outcomes[i].path, cases[i].path);
    EXPECT_EQ(outcomes[i].outcome, cases[i].outcome);
    // Relative paths and Gone.desktop have no file to check; symlink_status checks the link
    // itself, not its target.
    if (cases[i].path.is_absolute() && cases[i].path.filename() != "Gone.desktop") {
      EXPECT_EQ(fs::exists(fs::symlink_status(cases[i].path)), cases[i].outcome != Outcome::Removed);
    }
  }
  // Leaving the link alone also keeps the file it points to.
  EXPECT_TRUE(fs::exists(tmp / "target.desktop"));
  EXPECT_EQ(FaultInjection::injected(FaultOp::Read), 0) << "a shortcut over the size limit was read";
  EXPECT_TRUE(fs::is_directory(apps));  // shared with other programs: stays, even when empty
}

TEST_F(ShortcutFiles, FailedDeletionIsReportedAndTheOthersStillGo) {
  ScopedFaults faults;
  auto first = place_shortcut(desk, {"First", "sample"}, content("sample"), ShortcutFormat::DesktopEntry);
  auto second = place_shortcut(desk, {"Second", "sample"}, content("sample"), ShortcutFormat::DesktopEntry);
  ASSERT_TRUE(first && second);
  // Deletion of the First shortcut is made to fail with AccessDenied.
  FaultInjection::fail(FaultOp::Remove, IoErrorKind::AccessDenied, 1, "First");
  // No second folder is given here.
  auto outcomes = remove_launch_shortcuts({desk, std::nullopt}, "sample", {*first, *second});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].outcome, Outcome::RemoveFailed);
  EXPECT_FALSE(outcomes[0].error.empty());
  EXPECT_EQ(outcomes[1].outcome, Outcome::Removed);
  // The failed shortcut is still on disk, while the other one is gone.
  EXPECT_TRUE(fs::exists(*first));
}

TEST_F(ShortcutFiles, OwnStartMenuFolderGoesOnlyWhenEmptyAndTheDesktopNever) {
  // A folder inside the applications folder; the call below passes it together with the value
  // true.
  const fs::path menu = apps / "RavnLauncher";
  fs::create_directories(menu);
  auto in_menu = place_shortcut(menu, {"Sample", "sample"}, content("sample"), ShortcutFormat::DesktopEntry);
  auto on_desk = place_shortcut(desk, {"Sample", "sample"}, content("sample"), ShortcutFormat::DesktopEntry);
  ASSERT_TRUE(in_menu && on_desk);
  test::write_file(menu / "notes.txt", "kept");
  remove_launch_shortcuts({desk, menu, true}, "sample", {*in_menu});
  // The menu folder still holds a file that is not a shortcut, so it must stay.
  EXPECT_TRUE(fs::exists(menu / "notes.txt"));
  fs::remove(menu / "notes.txt");
  remove_launch_shortcuts({desk, menu, true}, "sample", {*on_desk});
  // Once the menu folder is empty it goes, even though this call removed only the desktop
  // shortcut; the desktop folder itself always stays.
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_TRUE(fs::is_directory(desk));
}

}  // namespace
}  // namespace ravn::platform

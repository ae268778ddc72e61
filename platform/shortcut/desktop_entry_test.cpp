/*
 * Tests of the desktop entry writer and its Exec reader: the exact text of one entry, hostile
 * names and paths that must read back as the same words, and a table of Exec values the reader
 * must accept or refuse. Each refusal must carry the "not a desktop entry: " prefix.
 */
#include <gtest/gtest.h>

#include "platform/shortcut/shortcut.hpp"

namespace ravn::platform {
namespace {

TEST(DesktopEntry, ExactContent) {
  // The fields in order: name, program, arguments, working folder and icon.
  DesktopEntry entry{"Sample Game",
                     "/opt/ravn/ravn-launcher",
                     {"--launch", "sample"},
                     "/opt/ravn",
                     "/games/sample/bin/game"};
  EXPECT_EQ(encode_desktop_entry(entry).value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.5\n"
            "Name=Sample Game\n"
            "Comment=Sample Game\n"
            "Exec=\"/opt/ravn/ravn-launcher\" \"--launch\" \"sample\"\n"
            "Path=/opt/ravn\n"
            "Icon=/games/sample/bin/game\n"
            "Terminal=false\n");
  // Without an icon, the Icon line is left out entirely.
  entry.icon.reset();
  EXPECT_EQ(encode_desktop_entry(entry).value().find("Icon="), std::string::npos);
}

// A name or path holding the format's special characters can neither add a line nor a
// word nor a field code: the command reads back as exactly the words written.
TEST(DesktopEntry, NamesAndPathsCannotInjectIntoTheEntry) {
  struct Case {
    std::string label;
    std::string name;
    std::string program;
  };
  const std::vector<Case> cases = {
      {"a new line with a key", "Evil\nExec=rm -rf ~", "/opt/ravn/ravn-launcher"},
      {"quotes and shell words", "x", "/opt/My \"Ravn\" $(HOME) `id`/ravn-launcher"},
      {"backslashes", "x", "/opt/a\\b\\\\c\\/ravn-launcher"},
      {"field codes", "%f %u", "/opt/100%u/%%ravn"},
      {"a group header", "x\n[Desktop Entry]\nExec=evil", "/opt/ravn;x|y&z"},
      {"leading blank and tab", " \tx", "/opt/ravn/ blank name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DesktopEntry entry{c.name, c.program, {"--launch", "sample"}, "/opt", std::nullopt};
    const std::string text = encode_desktop_entry(entry).value();
    // Eight lines: the header, Type, Version, Name, Comment, Exec, Path for "/opt" and Terminal,
    // with no Icon; a newline smuggled through the name would make nine.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
    auto words = parse_desktop_entry_command(text);
    ASSERT_TRUE(words) << words.error() << "\n" << text;
    std::vector<std::string> expected{c.program, "--launch", "sample"};
    // A path holding '%' is written behind env, so env is the first word read back.
    if (c.program.find('%') != std::string::npos) expected.insert(expected.begin(), "env");
    EXPECT_EQ(*words, expected) << text;
  }
  DesktopEntry named{" Evil\nName=x", "/p", {}, "", std::nullopt};
  // The leading blank becomes \s and the newline \n, so the second Name= stays inside the value of
  // the one Name line.
  EXPECT_NE(encode_desktop_entry(named).value().find("Name=\\sEvil\\nName=x\n"), std::string::npos);
  DesktopEntry both{"x", "/opt/100%/a=b/ravn", {}, "", std::nullopt};
  // A path holding both '%' and '=' is refused instead of written.
  EXPECT_EQ(encode_desktop_entry(both).error(),
            "the program's path holds both '%' and '=': a desktop entry cannot start it");
}

TEST(DesktopEntry, CommandReaderRefusesWhatIsNotPlainlyTwoWords) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> words;  // none: refused
  };
  const std::string head = "[Desktop Entry]\nType=Application\n";
  // The two escape layers show in the refusals: the line Exec=/p\q has an unknown value escape,
  // and the quoted "/p\\x" unescapes to "/p\x", where \x is not allowed inside quotes.
  const std::vector<Case> cases = {
      {head + "Exec=/p --launch a\n", {{"/p", "--launch", "a"}}},
      {head + "Exec = \"/p q\" \"--launch\" \"a\"\n", {{"/p q", "--launch", "a"}}},
      {"# comment\n" + head + "Exec=/p \"100%%\"\n", {{"/p", "100%"}}},
      {head + "Exec=\"/a\\\\\\\\b\"\n", {{"/a\\b"}}},
      {head + "Exec=/p %f\n", std::nullopt},
      {head + "Exec=\"/p\" \"%u\"\n", std::nullopt},
      {head + "Exec=/p --launch a;rm\n", std::nullopt},
      {head + "Exec=/p 'a'\n", std::nullopt},
      {head + "Exec=\"/p\"x\n", std::nullopt},
      {head + "Exec=\"/p\n", std::nullopt},
      {head + "Exec=\"/p\\\\x\"\n", std::nullopt},
      {head + "Exec=/p\\q\n", std::nullopt},
      {head + "Exec=\n", std::nullopt},
      {head + "Exec=/p\nExec=/q\n", std::nullopt},
      {head, std::nullopt},
      {"[Other]\nExec=/p --launch a\n", std::nullopt},
      {head + "[Desktop Action x]\nExec=/q\n", std::nullopt},
      {head + "Exec=/p\n[Desktop Entry]\nExec=/q\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = parse_desktop_entry_command(c.text);
    if (c.words) {
      ASSERT_TRUE(words) << words.error();
      EXPECT_EQ(*words, *c.words);
    } else {
      ASSERT_FALSE(words);
      EXPECT_TRUE(words.error().starts_with("not a desktop entry: ")) << words.error();
    }
  }
}

}  // namespace
}  // namespace ravn::platform

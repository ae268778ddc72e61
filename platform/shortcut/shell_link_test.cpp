#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>

#include "platform/shortcut/shortcut.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::platform {
namespace {

namespace fs = std::filesystem;

// What lnkinfo prints about a link, field by field ("Description", "Local path", ...).
// Empty when the tool is missing; the caller skips then.
std::optional<std::map<std::string, std::string>> lnkinfo(const fs::path& file) {
  if (std::system("command -v lnkinfo >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string command = "lnkinfo '" + file.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) text += buffer.data();
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    fields[key] = value;
  }
  fields["(all)"] = text;
  return fields;
}

#define SKIP_WITHOUT_LNKINFO(info)                                                   \
  if (!(info))                                                                       \
  GTEST_SKIP() << "lnkinfo is not installed (Debian package liblnk-utils; the test " \
                  "command installs it): the written link is not read back here"

ShellLink sample_link() {
  ShellLink link;
  link.target = "Z:\\opt\\ravn\\ravn-launcher";
  link.target_size = 12345;
  link.write_time = 133000000000000000ULL;
  link.creation_time = link.write_time;
  link.access_time = link.write_time;
  link.name = "Sample Game";
  link.relative_path = "..\\..\\opt\\ravn\\ravn-launcher";
  link.working_dir = "Z:\\opt\\ravn";
  link.arguments = "--launch sample";
  link.icon_location = "Z:\\games\\sample\\bin\\game.exe";
  return link;
}

TEST(ShellLink, WrittenLinkReadsBackThroughTheReferenceReader) {
  test::TempDir tmp;
  struct Case {
    std::string label;
    ShellLink link;
  };
  ShellLink plain = sample_link();
  ShellLink wide = sample_link();
  wide.name = "Løvenes Konge: 北風";
  wide.target = "Z:\\opt\\Ravn Spiele\\ravn-launcher";
  wide.working_dir = "Z:\\opt\\Ravn Spiele";
  wide.icon_location = "Z:\\spiele\\sø\\game.exe";
  ShellLink no_icon = sample_link();
  no_icon.icon_location.reset();
  for (const auto& c : {Case{"plain", plain}, Case{"non-ASCII", wide}, Case{"no icon", no_icon}}) {
    SCOPED_TRACE(c.label);
    auto bytes = encode_shell_link(c.link);
    ASSERT_TRUE(bytes) << bytes.error();
    const fs::path file = tmp / (c.label + ".lnk");
    test::write_file(file, *bytes);

    auto back = decode_shell_link(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.link);

    auto info = lnkinfo(file);
    SKIP_WITHOUT_LNKINFO(info);
    auto& f = *info;
    EXPECT_EQ(f["Description"], c.link.name) << f["(all)"];
    EXPECT_EQ(f["Local path"], c.link.target) << f["(all)"];
    EXPECT_EQ(f["Relative path"], c.link.relative_path) << f["(all)"];
    EXPECT_EQ(f["Working directory"], c.link.working_dir) << f["(all)"];
    EXPECT_EQ(f["Command line arguments"], c.link.arguments) << f["(all)"];
    if (c.link.icon_location) {
      EXPECT_EQ(f["Icon location"], *c.link.icon_location) << f["(all)"];
    } else {
      EXPECT_FALSE(f.contains("Icon location")) << f["(all)"];
    }
  }
}

TEST(ShellLink, EncoderRefusesWhatTheFormatCannotHold) {
  ShellLink relative = sample_link();
  relative.target = "opt\\ravn\\ravn-launcher";
  EXPECT_EQ(encode_shell_link(relative).error(), "not an absolute path: opt\\ravn\\ravn-launcher");
  ShellLink long_arguments = sample_link();
  long_arguments.arguments.assign(70000, 'a');
  EXPECT_EQ(encode_shell_link(long_arguments).error(), "shell link field too long: arguments");
  ShellLink bad_text = sample_link();
  bad_text.name = "Sample \xC3";
  EXPECT_EQ(encode_shell_link(bad_text).error(), "invalid UTF-8 in name");
}

TEST(ShellLink, ReaderRefusesCutAndCorruptFilesWithoutReadingPastThem) {
  auto bytes = encode_shell_link(sample_link());
  ASSERT_TRUE(bytes);
  // The last four bytes are the terminal block, which the reader does not need.
  for (std::size_t n = 0; n + 4 < bytes->size(); ++n) {
    auto cut = decode_shell_link(std::string_view(*bytes).substr(0, n));
    ASSERT_FALSE(cut) << "decoded a link cut to " << n << " bytes";
    EXPECT_TRUE(cut.error().starts_with("not a shell link: ")) << cut.error();
  }
  std::string other_class = *bytes;
  other_class[4] = 0x02;
  EXPECT_EQ(decode_shell_link(other_class).error(), "not a shell link: no shell-link header");

  // The link information's size (right after the identifier list) claims more than the file has.
  std::string oversized = *bytes;
  const std::size_t info_at =
      0x4C + 2 +
      (static_cast<unsigned char>(oversized[0x4C]) | static_cast<unsigned char>(oversized[0x4D]) << 8);
  oversized[info_at + 3] = 0x7F;
  EXPECT_EQ(decode_shell_link(oversized).error(), "not a shell link: link information beyond its bounds");
  // A local path offset that points past the structure.
  std::string far_path = *bytes;
  far_path[info_at + 28] = static_cast<char>(0xF0);
  far_path[info_at + 29] = 0x7F;
  EXPECT_EQ(decode_shell_link(far_path).error(), "not a shell link: local path beyond its bounds");
}

TEST(WindowsArguments, SplitFollowsThePlatformRulesAndJoinRoundTrips) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"--launch alpha", {"--launch", "alpha"}},
      {"  --launch\talpha  ", {"--launch", "alpha"}},
      {R"(--launch "alpha beta")", {"--launch", "alpha beta"}},
      {R"("--launch alpha")", {"--launch alpha"}},
      {R"(--launch "alpha")", {"--launch", "alpha"}},
      {R"(--launch al"ph"a)", {"--launch", "alpha"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a\\" b)", {R"(a\)", "b"}},
      {R"(a\b\\c)", {R"(a\b\\c)"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"("")", {""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_windows_arguments(c.text), c.words);
  }
  const std::vector<std::string> awkward = {"--launch", "a b", "", R"(x\)", R"(q"u)", R"(\\"\)", "\t"};
  EXPECT_EQ(split_windows_arguments(join_windows_arguments(awkward)), awkward);
  EXPECT_EQ(join_windows_arguments({"--launch", "alpha"}), "--launch alpha");
}

TEST(WindowsPathText, UnixRootIsDriveZ) {
  EXPECT_EQ(windows_path_text("/opt/ravn/ravn-launcher"), "Z:\\opt\\ravn\\ravn-launcher");
  EXPECT_EQ(windows_path_text("/"), "Z:\\");
  EXPECT_EQ(windows_path_text("../bin/x"), "..\\bin\\x");
}

}  // namespace
}  // namespace ravn::platform

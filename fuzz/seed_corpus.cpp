// Writes the fuzzers' seed inputs, made by the test fixtures and the product's own
// writers, into <folder>/<fuzzer>/: run by the fuzz build, so no binary seed is kept in
// the repository. Exits non-zero when a seed cannot be made.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "launcher/config/config.hpp"
#include "launcher/registry/registry.hpp"
#include "platform/shortcut/shortcut.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravn;

bool failed = false;

void seed(const fs::path& root, std::string_view fuzzer, std::string_view name, std::string_view bytes) {
  if (bytes.empty()) {
    std::fprintf(stderr, "seed %.*s/%.*s could not be made\n", int(fuzzer.size()), fuzzer.data(),
                 int(name.size()), name.data());
    failed = true;
    return;
  }
  fs::create_directories(root / fuzzer);
  std::ofstream(root / fuzzer / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

void page_messages(const fs::path& root) {
  // As the page sends them; the fuzzer puts the token line in front.
  const std::vector<std::pair<std::string_view, std::string_view>> messages = {
      {"snapshot", R"({"type":"invoke","id":1,"cmd":"snapshot","args":{}})"},
      {"install", R"({"type":"invoke","id":7,"cmd":"install_game","args":{"gameId":"a","channel":"stable",)"
                  R"("root":"/g/a","shortcuts":["desktop","start_menu"]}})"},
      {"settings", R"({"type":"invoke","id":9,"cmd":"update_settings","args":{"patch":{"libraryDir":"/l",)"
                   R"("downloadConcurrency":4,"bandwidthLimitKbps":0,"launchOnStartup":true}}})"},
      {"duplicate",
       R"({"type":"invoke","id":2,"cmd":"open_link","args":{"gameId":"a","url":"x","url":"y"}})"},
      {"no-args", R"({"type":"invoke","id":8,"cmd":"launcher_update"})"},
      {"window", R"({"type":"window","op":"start_drag"})"},
  };
  for (const auto& [name, text] : messages) seed(root, "page_message_fuzz", name, text);
}

void update_packages(const fs::path& root, const fs::path& tmp) {
  const std::string exe = "MZ\x90 a setup program";
  std::string varied(5'000, '\0');
  for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = char((i * i + i / 7) % 253);
  seed(root, "update_package_fuzz", "stored.zip",
       test::make_stored_zip({{"readme.txt", "hi"}, {"Setup.EXE", exe}}));
  seed(root, "update_package_fuzz", "deflated.zip",
       test::make_deflate_member_zip("setup.msi", test::raw_deflate(varied), varied,
                                     std::uint32_t(varied.size())));
  seed(root, "update_package_fuzz", "zip-command.zip",
       test::make_deflated_zip(tmp, {{"setup.exe", varied}, {"notes.txt", "n"}}));
  seed(root, "update_package_fuzz", "raw.deflate", test::raw_deflate(varied));
}

void minisign(const fs::path& root, const fs::path& tmp) {
  const auto key = test::make_minisign_key(tmp, "fuzz");
  const std::string comment = "timestamp:1700000000\tversion:" + std::string(fuzz::kSignedVersion);
  for (bool legacy : {false, true}) {
    const std::string signature = test::minisign_sign(key, tmp, fuzz::kSignedPackage, comment, legacy);
    if (signature.empty()) failed = true;
    seed(root, "minisign_fuzz", legacy ? "legacy" : "prehashed", key.public_key_text + "\n" + signature);
  }
}

void shortcuts(const fs::path& root) {
  platform::ShellLink link;
  link.target = "Z:\\opt\\ravn\\ravn-launcher";
  link.target_size = 12345;
  link.write_time = link.creation_time = link.access_time = 133000000000000000ULL;
  link.name = "Løvenes Konge: 北風";
  link.relative_path = "..\\..\\opt\\ravn\\ravn-launcher";
  link.working_dir = "Z:\\opt\\ravn";
  link.arguments = "--launch sample";
  link.icon_location = "Z:\\games\\sample\\bin\\game.exe";
  seed(root, "shell_link_fuzz", "sample.lnk", encode_shell_link(link).value_or(""));
  link.icon_location.reset();
  seed(root, "shell_link_fuzz", "no-icon.lnk", encode_shell_link(link).value_or(""));

  const platform::DesktopEntry entry{.name = "Sample Game",
                                     .program = "/opt/ravn/ravn-launcher",
                                     .arguments = platform::launch_arguments("sample"),
                                     .working_dir = "/opt/ravn",
                                     .icon = "/games/sample/icon.png"};
  seed(root, "desktop_entry_fuzz", "sample.desktop", platform::encode_desktop_entry(entry).value_or(""));
  seed(root, "desktop_entry_fuzz", "hand-written.desktop",
       "# a comment\n[Desktop Entry]\nName=Other\nExec=prog --launch \"a b\" %%u\n[Other Group]\nExec=x\n");

  seed(root, "instance_message_fuzz", "launch",
       platform::encode_instance_args({"/opt/ravn/ravn-launcher", "--launch", "sample"}));
  seed(root, "instance_message_fuzz", "minimized", platform::encode_instance_args({"--minimized"}));
}

void launcher_files(const fs::path& root) {
  launcher::Settings settings{.library_dir = "/home/u/.cache/RavnLauncher/Library"};
  seed(root, "launcher_files_fuzz", "settings.json",
       fsx::to_state_json(launcher::settings_to_json(settings)));
  seed(root, "launcher_files_fuzz", "settings-changed.json",
       R"({"libraryDir":"/l","autoUpdateGames":false,"downloadConcurrency":16,"bandwidthLimitKbps":1024,)"
       R"("launchOnStartup":true,"unknown":[1,{"a":null}]})");

  launcher::Registration r{.game_id = "alpha",
                           .root = "/g/alpha",
                           .channel = "stable",
                           .auto_update = true,
                           .name = "Alpha",
                           .category = Category::Software,
                           .shortcuts = {"/d/alpha.desktop", "/d/Alpha (2).desktop"}};
  r.artwork.banner = BlobRef{*Sha256Hex::parse(std::string(64, 'a')), 7, std::nullopt};
  r.artwork.icon = BlobRef{*Sha256Hex::parse(std::string(64, '0')), 12, "image/png"};
  seed(root, "launcher_files_fuzz", "registration.json",
       fsx::to_state_json(launcher::registration_to_json(r)));
  seed(root, "launcher_files_fuzz", "registration-array.json",
       R"(["beta","/g/beta","beta",null,"Beta",{"icon":null,"banner":null,"background":null,"logo":null},)"
       R"("game",[]])");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  test::TempDir tmp;
  page_messages(root);
  update_packages(root, tmp.path());
  minisign(root, tmp.path());
  shortcuts(root);
  launcher_files(root);
  return failed ? 1 : 0;
}

// Test-only: a title installed straight into a folder (its files and state files, as a
// finished commit leaves them), for the operations that work on an installed title: verify,
// launch, uninstall and the probe. No server is involved.
//
//   InstalledFolder game;                                  // <temp>/game, not yet installed
//   game.install({{"bin/game.exe", fake_game_bytes()}, {"data/a.pak", "aaa"}},
//                {.executable = "bin/game.exe", .launch_args = {"--stay"}});
//   auto report = engine->verify(game.root, game.game_id);
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-engine/journal/journal.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/fake_game/fake_game.hpp"
#include "testsupport/engine/journal_builds.hpp"

namespace ravn::test {

struct InstallSettings {
  std::string executable = "game.exe";
  std::vector<std::string> launch_args;
};

// The fake game's bytes, to install as a managed file.
inline std::string fake_game_bytes() { return read_file(fake_game_path()); }

struct InstalledFolder {
  TempDir dir;
  std::filesystem::path root = dir / "game";
  std::string game_id = "test-game";
  journal_test::Build build;
  InstalledState state;

  // Writes `files` (in this order, as the record lists them) with mode 0644, as downloads
  // are written, and the three state files; the record names `settings`' executable and
  // arguments.
  const InstalledState& install(const std::vector<journal_test::BuildFile>& files,
                                InstallSettings settings = {}) {
    build = journal_test::Build{"01JAAAAAAAAAAAAAAAAAAAAAAA", "1.0.0", files};
    journal_test::install_build(root, build);
    for (const auto& f : files) ::chmod((root / f.path).c_str(), 0644);
    state = journal_test::state_for(build, game_id);
    state.executable = settings.executable;
    state.launch_args = settings.launch_args;
    rewrite_state();
    return state;
  }

  // Writes `state` as installed.json again (after a test changed it).
  void rewrite_state() const {
    write_file(InstallLayout(root).installed_path(), installed_state_bytes(state));
  }
};

}  // namespace ravn::test

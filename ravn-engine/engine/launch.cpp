// Launch: start the installed game once its executable is known to be the one installed.
#include <cerrno>
#include <span>

#include "ravn-core/hash/hash.hpp"
#include "ravn-core/paths/paths.hpp"
#include "ravn-core/validate/validate.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/engine/managed_files.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotManaged = "executable is not a managed file";
constexpr std::string_view kModified = "the game executable was modified; repair the game";

EngineResult<platform::Process> launch_folder(const fs::path& root, std::string_view game_id,
                                              const BeforeGameStart& before_start) {
  auto opened = engine_detail::lock_installed(root, game_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const InstalledState& state = opened->state;

  if (auto ok = validate_executable(state.executable); !ok) return std::unexpected(EngineError(ok.error()));
  if (auto ok = validate_launch_args(state.launch_args); !ok) return std::unexpected(EngineError(ok.error()));

  const auto index = case_folded_index(state);
  auto found = index.find(path_key(state.executable));
  if (found == index.end()) return std::unexpected(EngineError::Integrity{std::string(kNotManaged)});
  const FileEntry& entry = *found->second;

  // The managed entry's own spelling names the file on a case-sensitive file system; the
  // executable text may differ from it in letter case only.
  auto place = engine_detail::look_at_managed_file(opened->root, entry.path);
  if (!place) return std::unexpected(std::move(place.error()));
  if (!place->entry || !place->info)
    return std::unexpected(EngineError::io(place->path, IoError::from_errno(ENOENT)));
  if (!place->info->is_file()) return std::unexpected(EngineError::Integrity{std::string(kModified)});

  // Hashed, marked executable and started as the one file opened here: a link swapped in
  // at its name fails the open instead of being followed, and a file put at the name after
  // the check is not what runs.
  auto file = place->entry->folder->open_file_at(place->entry->name, platform::File::Mode::Read);
  if (!file) return std::unexpected(EngineError::io(place->path, file.error()));
  auto digest =
      sha256_of_stream([&](std::span<std::uint8_t> block) { return file->read(block.data(), block.size()); });
  if (!digest) return std::unexpected(EngineError::io(place->path, digest.error()));
  if (digest->size != entry.size || digest->sha256 != entry.sha256) {
    return std::unexpected(EngineError::Integrity{std::string(kModified)});
  }
  // Downloads are written without an execute bit; only the checked file gets one.
  if (auto mode = platform::set_owner_executable(*file); !mode) {
    return std::unexpected(EngineError::io(place->path, mode.error()));
  }
  if (before_start) before_start(place->path);
  auto process =
      platform::Process::start_opened(*file, place->path, state.launch_args, place->path.parent_path());
  if (!process) return std::unexpected(EngineError::io(place->path, process.error()));
  return std::move(*process);
}

}  // namespace

EngineResult<platform::Process> Engine::launch(const fs::path& root, std::string_view game_id) const {
  return run_blocking(
      [root, id = std::string(game_id), hook = before_game_start_] { return launch_folder(root, id, hook); });
}

}  // namespace ravn

// Uninstall: remove what the launcher installed, and nothing the user made or changed.
#include <fmt/format.h>

#include <algorithm>

#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/engine/managed_files.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

namespace fs = std::filesystem;

namespace {

// More candidates than any folder will hold; the search ends there rather than never.
constexpr unsigned kMaxDisplacedCandidates = 10000;

// The first name of the sequence that nothing in the root holds.
EngineResult<std::string> free_displaced_name(const fsx::RootDir& root) {
  for (unsigned n = 1; n <= kMaxDisplacedCandidates; ++n) {
    std::string name =
        n == 1 ? std::string(kUninstallDisplacedName) : fmt::format("{} ({})", kUninstallDisplacedName, n);
    auto info = root.dir().stat_at(name);
    if (!info && info.error().kind == IoErrorKind::NotFound) return name;
    if (!info) return std::unexpected(EngineError::io(root.path() / name, info.error()));
  }
  return std::unexpected(EngineError::io(root.path() / kUninstallDisplacedName, IoErrorKind::AlreadyExists,
                                         "every name for displaced files is taken"));
}

// Moves `.ravn/displaced` into a visible folder of the root when it holds anything; the
// destination, or none.
EngineResult<std::optional<fs::path>> move_displaced_out(const fsx::RootDir& root,
                                                         const InstallLayout& layout) {
  const fs::path displaced = layout.state_dir() / "displaced";
  auto from = root.entry(displaced);
  if (!from) return std::unexpected(std::move(from.error()));
  auto info = fsx::metadata_if_exists(*from);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info || !(*info)->is_dir()) return std::optional<fs::path>();
  auto folder = root.open_folder(displaced);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto held = folder->list();
  if (!held) return std::unexpected(EngineError::io(displaced, held.error()));
  if (held->empty()) return std::optional<fs::path>();

  auto name = free_displaced_name(root);
  if (!name) return std::unexpected(std::move(name.error()));
  auto to = root.entry(root.path() / *name);
  if (!to) return std::unexpected(std::move(to.error()));
  if (auto moved = fsx::rename_no_replace(*from, *to); !moved)
    return std::unexpected(std::move(moved.error()));
  return std::optional<fs::path>(to->path);
}

// Deletes one entry of `.ravn`: a folder with its content, a file or a link as itself.
EngineResult<void> remove_state_entry(const fsx::RootDir& root, const platform::Dir& state_dir,
                                      const std::string& name) {
  auto info = state_dir.stat_at(name);
  if (!info) return {};
  if (info->is_dir()) {
    auto entry = root.entry(state_dir.path() / name);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return fsx::remove_tree(*entry);
  }
  if (auto r = state_dir.remove_file_at(name); !r)
    return std::unexpected(EngineError::io(state_dir.path() / name, r.error()));
  return {};
}

// Deletes everything in `.ravn` but the lock file. The installed-state record goes last:
// while it is there a new uninstall takes the folder for installed and finishes the job, so
// a kill or a failure anywhere before it leaves nothing that cannot be cleared.
EngineResult<void> clear_state_folder(const fsx::RootDir& root, const platform::Dir& state_dir) {
  auto names = state_dir.list();
  if (!names) return std::unexpected(EngineError::io(state_dir.path(), names.error()));
  const std::string record = InstallLayout(root.path()).installed_path().filename().string();
  bool has_record = false;
  for (const auto& name : *names) {
    if (name == "lock") continue;
    if (name == record) {
      has_record = true;
      continue;
    }
    if (auto r = remove_state_entry(root, state_dir, name); !r) return r;
  }
  if (has_record) return remove_state_entry(root, state_dir, record);
  return {};
}

EngineResult<UninstallReport> uninstall_folder(const Engine& engine, const fs::path& root,
                                               std::string_view game_id) {
  const InstallLayout layout(root);
  auto opened = engine_detail::lock_installed(root, game_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Before anything is touched, and after a pending transaction was settled.
  if (auto running = engine.ensure_not_running(root); !running)
    return std::unexpected(std::move(running.error()));
  std::optional<InstallLock> lock(std::move(opened->lock));
  const fsx::RootDir& dir = opened->root;
  const InstalledState& state = opened->state;

  UninstallReport report;
  std::vector<fs::path> emptied;
  for (const auto& f : state.files) {
    auto place = engine_detail::look_at_managed_file(dir, f.path);
    if (!place) return std::unexpected(std::move(place.error()));
    if (!place->info) {
      // Already gone (deleted by hand, or by an uninstall that stopped part way): neither
      // kept nor counted, but its folder may now be empty and is pruned like the others, so
      // this run finishes what an earlier one began.
      emptied.push_back(place->path.parent_path());
      continue;
    }
    if (!place->info->is_file() || place->info->size != f.size) {
      report.kept.push_back(f.path);
      continue;
    }
    auto digest = fsx::sha256_file(*place->entry);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (digest->size != f.size || digest->sha256 != f.sha256) {
      report.kept.push_back(f.path);
      continue;
    }
    if (auto removed = fsx::remove_file_if_exists(*place->entry); !removed)
      return std::unexpected(removed.error());
    ++report.removed;
    emptied.push_back(place->path.parent_path());
  }
  std::sort(emptied.begin(), emptied.end());
  emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
  for (const auto& folder : emptied) fsx::prune_empty_parents(dir, folder);

  auto displaced_to = move_displaced_out(dir, layout);
  if (!displaced_to) return std::unexpected(std::move(displaced_to.error()));
  report.displaced_to = std::move(*displaced_to);

  auto state_dir = dir.open_folder(layout.state_dir());
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  if (auto cleared = clear_state_folder(dir, *state_dir); !cleared)
    return std::unexpected(std::move(cleared.error()));
  lock.reset();
  (void)state_dir->remove_file_at("lock");
  (void)dir.dir().remove_dir_at(kStateDirName);

  if (auto names = dir.dir().list()) {
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) report.remaining.push_back(engine_detail::lossy_utf8(name));
  }
  if (report.remaining.empty()) (void)platform::remove_dir(root);
  return report;
}

}  // namespace

EngineResult<UninstallReport> Engine::uninstall(const fs::path& root, std::string_view game_id) const {
  return run_blocking([this, root, id = std::string(game_id)] { return uninstall_folder(*this, root, id); });
}

}  // namespace ravn

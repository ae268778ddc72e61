// The install probe, the installed reads and the staging discard.
#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

namespace fs = std::filesystem;

namespace {

// The metadata of an item of the state folder, reached from the root's descriptor without
// links; none when it, the state folder or the root does not exist.
EngineResult<std::optional<platform::FileInfo>> state_item(const fs::path& root, const fs::path& path) {
  auto held = fsx::RootDir::open(root);
  if (!held) {
    if (fsx::is_not_found(held.error())) return std::optional<platform::FileInfo>();
    return std::unexpected(std::move(held.error()));
  }
  auto entry = held->entry(path);
  if (!entry) {
    if (fsx::is_not_found(entry.error())) return std::optional<platform::FileInfo>();
    return std::unexpected(std::move(entry.error()));
  }
  return fsx::metadata_if_exists(*entry);
}

EngineResult<InstallProbe> probe_folder(const fs::path& folder) {
  const InstallLayout layout(folder);
  InstallProbe probe;
  auto state = read_installed_state(folder);
  if (!state) return std::unexpected(std::move(state.error()));
  probe.installed = std::move(*state);

  auto journal_file = state_item(folder, layout.journal_path());
  if (!journal_file) return std::unexpected(std::move(journal_file.error()));
  probe.journal_pending = journal_file->has_value();

  auto names = platform::list_dir(folder);
  if (names) {
    probe.folder_empty = names->empty();
  } else if (names.error().kind == IoErrorKind::NotFound) {
    probe.folder_empty = true;
  } else {
    return std::unexpected(EngineError::io(folder, names.error()));
  }
  return probe;
}

EngineResult<InstalledRecords> read_records(const fs::path& root) {
  auto state = read_installed_state(root);
  if (!state) return std::unexpected(std::move(state.error()));
  auto manifest = read_installed_manifest(root);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return InstalledRecords{std::move(*state), std::move(*manifest)};
}

EngineResult<void> discard_staged(const fs::path& root, std::string_view staging_key) {
  const InstallLayout layout(root);
  // Without a state folder nothing was ever staged; taking the lock would create one.
  auto state_dir = state_item(root, layout.state_dir());
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  if (!*state_dir) return {};
  auto lock = InstallLock::acquire(root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return cleanup_staging_step(root, staging_key);
}

}  // namespace

EngineResult<InstallProbe> Engine::plan_install(const fs::path& folder) const {
  return run_blocking([folder] { return probe_folder(folder); });
}

EngineResult<InstalledRecords> Engine::read_installed(const fs::path& root) const {
  return run_blocking([root] { return read_records(root); });
}

EngineResult<void> Engine::discard_staging(const fs::path& root, std::string_view staging_key) const {
  return run_blocking([root, key = std::string(staging_key)] { return discard_staged(root, key); });
}

}  // namespace ravn

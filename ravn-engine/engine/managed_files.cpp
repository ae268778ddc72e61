#include "ravn-engine/engine/managed_files.hpp"

#include "ravn-core/unicode/unicode.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn::engine_detail {

namespace fs = std::filesystem;

EngineResult<LockedInstall> lock_installed(const fs::path& root, std::string_view game_id) {
  const InstallLayout layout(root);
  // Taking the lock creates the state folder; a folder that never had one holds no install
  // and a pending transaction cannot exist there, so it is left exactly as it is.
  auto dir = fsx::RootDir::open(root);
  if (!dir) {
    if (fsx::is_not_found(dir.error())) return std::unexpected(EngineError::NotInstalled{});
    return std::unexpected(std::move(dir.error()));
  }
  auto state_dir = dir->dir().stat_at(kStateDirName);
  if (!state_dir) {
    if (state_dir.error().kind == IoErrorKind::NotFound) return std::unexpected(EngineError::NotInstalled{});
    return std::unexpected(EngineError::io(layout.state_dir(), state_dir.error()));
  }

  auto lock = InstallLock::acquire(root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto recovered = journal::recover(layout); !recovered)
    return std::unexpected(std::move(recovered.error()));
  auto state = read_installed_state(root);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return std::unexpected(EngineError::NotInstalled{});
  if ((*state)->game_id != game_id) return std::unexpected(EngineError::WrongGame{(*state)->game_id});
  return LockedInstall{std::move(*lock), std::move(*dir), std::move(**state)};
}

EngineResult<ManagedPlace> look_at_managed_file(const fsx::RootDir& root, std::string_view rel) {
  auto path = fsx::safe_join(root.path(), rel);
  if (!path) return std::unexpected(std::move(path.error()));
  ManagedPlace place{*path, std::nullopt, std::nullopt};
  // Only the folder is resolved: a link at the file's own place is something to report
  // (missing, kept, modified), while a link on the way there is refused.
  auto entry = root.entry(*path);
  if (!entry) {
    const IoError* cause = entry.error().cause();
    if (cause != nullptr && cause->kind == IoErrorKind::NotFound) return place;
    return std::unexpected(std::move(entry.error()));
  }
  auto info = fsx::metadata_if_exists(*entry);
  if (!info) return std::unexpected(std::move(info.error()));
  place.entry = std::move(*entry);
  place.info = *info;
  return place;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  unicode::for_each_scalar(bytes, [&](const unicode::Scalar& sc, std::size_t offset) {
    if (sc.valid) {
      out.append(bytes.substr(offset, sc.len));
    } else {
      unicode::append_utf8(out, U'\uFFFD');
    }
  });
  return out;
}

}  // namespace ravn::engine_detail

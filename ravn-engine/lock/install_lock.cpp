#include "ravn-engine/lock/install_lock.hpp"

#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

EngineResult<InstallLock> InstallLock::acquire(const std::filesystem::path& root) {
  const InstallLayout layout(root);
  const auto state_dir = layout.state_dir();
  if (auto made = platform::create_dirs(state_dir); !made)
    return std::unexpected(EngineError::io(state_dir, made.error()));
  (void)platform::set_hidden(state_dir);  // best effort; the leading dot already hides it here

  // The state folder and the lock file are reached from the root without links: a lock
  // file planted as a link would otherwise be created or locked wherever it points.
  auto held_root = fsx::RootDir::open(root);
  if (!held_root) return std::unexpected(held_root.error());
  auto state = held_root->open_folder(state_dir);
  if (!state) return std::unexpected(state.error());
  const auto lock_path = layout.lock_path();
  auto lock = platform::ExclusiveFileLock::try_acquire(*state, lock_path.filename().native());
  if (!lock) {
    const auto kind = lock.error().kind;
    if (kind == platform::IoErrorKind::Busy || kind == platform::IoErrorKind::LockViolation) {
      return std::unexpected(EngineError::Busy{});
    }
    return std::unexpected(EngineError::io(lock_path, lock.error()));
  }
  return InstallLock(std::move(*lock));
}

}  // namespace ravn

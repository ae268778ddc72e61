// InstallLock: at most one engine operation works on an install folder at a time, across
// threads and processes. The lock is an exclusive, non-waiting lock on `.ravn/lock`, owned
// by one open handle: a second acquire (another process, or another handle in this one)
// fails at once with Busy. Dropping the guard releases it; a crash releases it with the
// process. Started games never inherit the handle.
#pragma once

#include <filesystem>

#include "platform/fs/fs.hpp"
#include "ravn-engine/error/engine_error.hpp"

namespace ravn {

class InstallLock {
 public:
  // Creates the root and its `.ravn` state folder when missing, opens `.ravn/lock`
  // (created when missing, never truncated) and takes the lock.
  // Failures: Busy when held elsewhere; Io at the state folder when it cannot be created;
  // UnsafeLocation "{} is a symbolic link or junction" when the root or the state folder is
  // a link; Io at the lock file when it cannot be opened or locked (a link there included:
  // it is never followed).
  static EngineResult<InstallLock> acquire(const std::filesystem::path& root);

  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  explicit InstallLock(platform::ExclusiveFileLock lock) : lock_(std::move(lock)) {}
  platform::ExclusiveFileLock lock_;
};

}  // namespace ravn

#include "ravn-engine/lock/install_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "ravn-engine/fsx/fsx.hpp"
#include "testsupport/base/temp_dir.hpp"

extern char** environ;

namespace ravn {
namespace {

namespace fs = std::filesystem;

// Forks a child that tries the lock and reports through its exit code: 0 Busy, 1 taken,
// 2 any other failure.
int try_lock_in_child(const fs::path& root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = InstallLock::acquire(root);
    ::_exit(lock ? 1 : (lock.error().is<EngineError::Busy>() ? 0 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallLock, CreatesTheStateFolderAndAnEmptyLockFile) {
  test::TempDir dir;
  const fs::path root = dir / "games/new title";
  auto lock = InstallLock::acquire(root);
  ASSERT_TRUE(lock) << lock.error().display();
  InstallLayout layout(root);
  EXPECT_TRUE(fs::is_directory(layout.state_dir()));
  ASSERT_TRUE(fs::is_regular_file(layout.lock_path()));
  EXPECT_EQ(fs::file_size(layout.lock_path()), 0u);
}

TEST(InstallLock, KeepsTheContentOfAnExistingLockFile) {
  test::TempDir dir;
  test::write_file(dir / ".ravn/lock", "left by an older version");
  {
    auto lock = InstallLock::acquire(dir.path());
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(test::read_file(dir / ".ravn/lock"), "left by an older version");
}

TEST(InstallLock, SecondHandleInThisProcessIsBusyUntilTheFirstIsDropped) {
  test::TempDir dir;
  std::optional<InstallLock> first;
  {
    auto lock = InstallLock::acquire(dir.path());
    ASSERT_TRUE(lock);
    first.emplace(std::move(*lock));
  }
  auto second = InstallLock::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<EngineError::Busy>());
  EXPECT_EQ(second.error().code(), "busy");

  // Moving the guard moves the ownership: still held.
  InstallLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(InstallLock::acquire(dir.path()));

  { InstallLock dropped = std::move(moved); }
  EXPECT_TRUE(InstallLock::acquire(dir.path()));
}

TEST(InstallLock, AnotherProcessIsBusyWhileHeldAndTakesItAfterRelease) {
  test::TempDir dir;
  {
    auto lock = InstallLock::acquire(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(try_lock_in_child(dir.path()), 0);
  }
  EXPECT_EQ(try_lock_in_child(dir.path()), 1);
}

TEST(InstallLock, AStartedProgramDoesNotInheritTheLock) {
  test::TempDir dir;
  pid_t child = 0;
  {
    auto lock = InstallLock::acquire(dir.path());
    ASSERT_TRUE(lock);
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // The game still runs, yet the lock is free once our guard is gone.
  auto again = InstallLock::acquire(dir.path());
  EXPECT_TRUE(again) << again.error().display();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(InstallLock, FailuresToCreateOrOpenAreIoErrors) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  auto in_file = InstallLock::acquire(dir / "file");
  ASSERT_FALSE(in_file);
  ASSERT_TRUE(in_file.error().is<EngineError::Io>());
  EXPECT_EQ(in_file.error().get<EngineError::Io>()->path, dir / "file/.ravn");

  platform::ScopedFaults faults;
  platform::FaultInjection::fail(platform::FaultOp::Open, platform::IoErrorKind::AccessDenied);
  auto denied = InstallLock::acquire(dir / "root");
  ASSERT_FALSE(denied);
  ASSERT_TRUE(denied.error().is<EngineError::Io>());
  EXPECT_EQ(denied.error().get<EngineError::Io>()->path, dir / "root/.ravn/lock");
  EXPECT_EQ(denied.error().cause()->kind, platform::IoErrorKind::AccessDenied);
}

TEST(InstallLock, NeverCreatesOrLocksAFileThroughALink) {
  test::TempDir dir;
  fs::create_directories(dir / "root/.ravn");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside/planted", dir / "root/.ravn/lock");
  auto planted = InstallLock::acquire(dir / "root");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().get<EngineError::Io>()->path, dir / "root/.ravn/lock");
  EXPECT_FALSE(fs::exists(dir / "outside/planted"));

  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "outside", dir / "other/.ravn");
  auto state_link = InstallLock::acquire(dir / "other");
  ASSERT_FALSE(state_link);
  EXPECT_EQ(state_link.error(),
            EngineError::unsafe_location((dir / "other/.ravn").string() + " is a symbolic link or junction"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

}  // namespace
}  // namespace ravn

#include "platform/fs/fs.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "testsupport/base/temp_dir.hpp"

namespace ravn::platform {
namespace {

namespace fs = std::filesystem;

TEST(IoErrorKinds, ErrnoValuesMapToThePlatformKinds) {
  const std::vector<std::pair<int, IoErrorKind>> table = {
      {ENOENT, IoErrorKind::NotFound},     {ENOTDIR, IoErrorKind::NotFound},      {EACCES, IoErrorKind::AccessDenied},
      {EPERM, IoErrorKind::AccessDenied},  {EROFS, IoErrorKind::Other}       ,    {ENOSPC, IoErrorKind::DiskFull},
      {EDQUOT, IoErrorKind::DiskFull},     {EEXIST, IoErrorKind::AlreadyExists}, {ENOTEMPTY, IoErrorKind::AlreadyExists},
      {EAGAIN, IoErrorKind::Busy},         {EIO, IoErrorKind::Other},
      // No lock available (lock table full, file system without locks) is no lock held
      // elsewhere: it must not read as a busy install.
      {ENOLCK, IoErrorKind::Other},
  };
  for (auto [err, kind] : table) {
    SCOPED_TRACE(err);
    IoError e = IoError::from_errno(err);
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.os_code, err);
    EXPECT_NE(e.message.find("(os error "), std::string::npos);
  }
}

TEST(FsNames, NoReplaceRenameRefusesAnExistingDestination) {
  test::TempDir dir;
  test::write_file(dir / "a", "new");
  test::write_file(dir / "b", "old");
  auto r = rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(test::read_file(dir / "b"), "old");
  EXPECT_EQ(test::read_file(dir / "a"), "new");

  ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(test::read_file(dir / "c"), "new");
  ASSERT_TRUE(rename_replace(dir / "c", dir / "b"));
  EXPECT_EQ(test::read_file(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "c"));
}

TEST(FsMetadata, LinksMissingEntriesAndFilesInTheWay) {
  test::TempDir dir;
  test::write_file(dir / "target/f", "12345");
  fs::create_directory_symlink(dir / "target", dir / "link");

  auto own = link_status(dir / "link");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_link());
  auto followed = platform::status(dir / "link");
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->is_dir());
  auto file = link_status(dir / "target/f");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->is_file());
  EXPECT_EQ(file->size, 5u);

  EXPECT_EQ(link_status(dir / "missing").error().kind, IoErrorKind::NotFound);
  // A parent that is a file reports "not found", as the desktop platform does.
  EXPECT_EQ(link_status(dir / "target/f/below").error().kind, IoErrorKind::NotFound);
}

TEST(FsRemoveTree, NeverFollowsLinks) {
  test::TempDir dir;
  test::write_file(dir / "outside/keep.txt", "precious");
  test::write_file(dir / "tree/a/b/file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/link");
  fs::create_symlink(dir / "outside/keep.txt", dir / "tree/file-link");

  ASSERT_TRUE(remove_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(test::read_file(dir / "outside/keep.txt"), "precious");

  // The tree call itself refuses a link or a file at the top.
  fs::create_directory_symlink(dir / "outside", dir / "top-link");
  EXPECT_FALSE(remove_tree(dir / "top-link"));
  EXPECT_FALSE(remove_tree(dir / "outside/keep.txt"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep.txt"));
}

TEST(FsFolders, CreateAndRemove) {
  test::TempDir dir;
  ASSERT_TRUE(create_dirs(dir / "a/b/c"));
  ASSERT_TRUE(create_dirs(dir / "a/b/c"));  // existing is fine
  EXPECT_EQ(create_dir(dir / "a").error().kind, IoErrorKind::AlreadyExists);
  test::write_file(dir / "a/b/c/f", "");
  EXPECT_EQ(remove_dir(dir / "a/b/c").error().kind, IoErrorKind::AlreadyExists);  // not empty
  auto names = list_dir(dir / "a/b/c");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"f"});
  test::write_file(dir / "file", "");
  EXPECT_FALSE(create_dirs(dir / "file/sub"));
  ASSERT_TRUE(flush_dir(dir / "a"));
}

TEST(FsCopy, ReplaceOrRefuse) {
  test::TempDir dir;
  test::write_file(dir / "src", "content");
  test::write_file(dir / "dst", "old");
  EXPECT_EQ(copy_file(dir / "src", dir / "dst", false).error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(test::read_file(dir / "dst"), "old");
  ASSERT_TRUE(copy_file(dir / "src", dir / "dst", true));
  EXPECT_EQ(test::read_file(dir / "dst"), "content");
  ASSERT_TRUE(copy_file(dir / "src", dir / "new", false));
  EXPECT_EQ(test::read_file(dir / "new"), "content");
}

TEST(FsCanonical, LongestExistingAncestorWithTheTailAsGiven) {
  test::TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  const fs::path base = *platform::canonical(dir.path());

  auto existing = canonical_lenient(dir / "alias/sub/");
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, base / "real/sub");
  auto missing = canonical_lenient(dir / "alias/New Folder/Deeper");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, base / "real/New Folder/Deeper");

  EXPECT_FALSE(canonical_lenient("no-such-relative-folder/x"));
}

TEST(FsSpace, FreeSpaceOfAnExistingFolder) {
  test::TempDir dir;
  auto space = free_space(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  EXPECT_EQ(free_space(dir / "missing").error().kind, IoErrorKind::NotFound);
}

TEST(FsLock, ASecondHandleIsBusy) {
  test::TempDir dir;
  auto first = ExclusiveFileLock::try_acquire(dir / "lock");
  ASSERT_TRUE(first);
  auto second = ExclusiveFileLock::try_acquire(dir / "lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::Busy);
  first->release();
  EXPECT_TRUE(ExclusiveFileLock::try_acquire(dir / "lock"));
}

TEST(FsFaults, InjectedFailuresMatchOperationPathAndCount) {
  ScopedFaults faults;
  test::TempDir dir;
  test::write_file(dir / "a", "1");
  test::write_file(dir / "b", "2");

  FaultInjection::fail("rename", IoErrorKind::SharingViolation, 2, "target");
  EXPECT_TRUE(rename_replace(dir / "a", dir / "other"));  // path does not match
  EXPECT_EQ(rename_replace(dir / "other", dir / "target").error().kind, IoErrorKind::SharingViolation);
  EXPECT_EQ(rename_no_replace(dir / "other", dir / "target").error().kind, IoErrorKind::SharingViolation);
  EXPECT_TRUE(rename_replace(dir / "other", dir / "target"));  // used up
  EXPECT_EQ(FaultInjection::injected("rename"), 2);

  FaultInjection::fail("write", IoErrorKind::DiskFull, 1, {}, 1);  // the second write fails
  auto f = File::open(dir / "w", File::Mode::WriteTruncate);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->write_all("x"));
  auto failed = f->write_all("y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::DiskFull);
  EXPECT_EQ(failed.error().message, "injected fault: disk full");
  EXPECT_TRUE(f->write_all("z"));

  FaultInjection::fail("open", IoErrorKind::AccessDenied, 5);
  FaultInjection::clear();
  EXPECT_TRUE(File::open(dir / "b", File::Mode::Read));
}

}  // namespace
}  // namespace ravn::platform

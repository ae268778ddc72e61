/*
 * Tests the platform file layer: mapping errno values to error kinds, path-based calls (rename,
 * status, tree removal, copy, canonical paths, free space, locks), Dir handles that resolve names
 * relative to a folder held open, and File reads and writes. Each test builds a scratch tree in a
 * test::TempDir, calls the layer, and checks the returned IoError's kind, os_code and message as
 * well as what is left on disk. ScopedFaults and FaultInjection make chosen calls fail by
 * operation, path and count. ScopedTreeWalkHook lets a test change the tree in the middle of a
 * removal. ScopedResolveByWalk makes the FsDirResolve tests run a second time with the walking
 * resolver.
 */
#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/fs/quota.hpp"
#include "testsupport/base/bounded.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::platform {
namespace {

namespace fs = std::filesystem;

// ENOTDIR counts as NotFound, as the metadata test below relies on, and ENOTEMPTY counts as
// AlreadyExists, which is how remove_dir reports a folder that is not empty. EROFS and EIO get no
// kind of their own.
TEST(IoErrorKinds, ErrnoValuesMapToThePlatformKinds) {
  const std::vector<std::pair<int, IoErrorKind>> table = {
      {ENOENT, IoErrorKind::NotFound},
      {ENOTDIR, IoErrorKind::NotFound},
      {EACCES, IoErrorKind::AccessDenied},
      {EPERM, IoErrorKind::AccessDenied},
      {EROFS, IoErrorKind::Other},
      {ENOSPC, IoErrorKind::DiskFull},
      {EDQUOT, IoErrorKind::DiskFull},
      {EEXIST, IoErrorKind::AlreadyExists},
      {ENOTEMPTY, IoErrorKind::AlreadyExists},
      {EAGAIN, IoErrorKind::Busy},
      {EIO, IoErrorKind::Other},
      // No lock available (lock table full, file system without locks) is no lock held
      // elsewhere: it must not read as a busy install.
      {ENOLCK, IoErrorKind::Other},
  };
  // Each row runs under its errno as the trace, so a failure names the value. The kind is mapped,
  // os_code keeps the raw errno, and the message must carry the "(os error N)" suffix that the
  // read_file cases below match in full.
  for (auto [err, kind] : table) {
    SCOPED_TRACE(err);
    IoError e = IoError::from_errno(err);
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.os_code, err);
    EXPECT_NE(e.message.find("(os error "), std::string::npos);
  }
}

// rename_no_replace leaves both files untouched when the destination exists and moves the file to
// a free name. rename_replace then overwrites "b" and leaves no source behind.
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

// The system reads a name only up to a NUL: "..\0" would reach it as "..", so removing
// that tree would empty the parent. Every call refuses such a name or path whole.
TEST(FsNames, ANulInANameOrPathIsRefusedAndTouchesNothing) {
  using namespace std::string_literals;
  test::TempDir dir;
  const fs::path root = dir / "root";
  test::write_file(root / "victim/save.dat", "precious");
  test::write_file(root / "sub/keep", "kept");
  fs::create_directories(root / "sub/inner");
  fs::create_directories(root / "sub/empty");
  // Snapshots every entry under root as path to content, or "<dir>" for a folder. Comparing the
  // snapshot after each call catches any file created, removed or rewritten, even by a call that
  // then reports EINVAL.
  const auto tree = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      out[e.path().string()] = e.is_regular_file() ? test::read_file(e.path()) : "<dir>";
    return out;
  };
  const auto before = tree();
  auto sub = Dir::open(root / "sub");
  ASSERT_TRUE(sub);
  // The "s" literals keep the embedded NUL inside the std::string, because a plain C string would
  // end at it. Cut at the NUL, "up" reads as root/sub/.., which is root itself.
  const fs::path up = root / "sub" / "..\0"s;
  const fs::path keep = root / "sub" / "keep\0x"s;
  const fs::path fresh = root / "sub" / "new\0x"s;

  struct Case {
    const char* call;
    std::function<IoError()> run;
  };
  // A call that wrongly succeeds yields a default IoError, so the EINVAL check below fails for
  // that case instead of reading error() from a success.
  const auto failure = [](const auto& r) { return r ? IoError{} : r.error(); };
  // One case for each entry point: Dir members that take a single name and free functions that
  // take a path. rename_at and copy_file are each tried with the NUL in the source and then in the
  // destination, while the other side is a valid name.
  const Case cases[] = {
      {"stat_at", [&] { return failure(sub->stat_at("..\0"s)); }},
      {"open_child", [&] { return failure(sub->open_child("..\0"s)); }},
      {"open_beneath", [&] { return failure(sub->open_beneath("inner\0/.."s)); }},
      {"open_file_at", [&] { return failure(sub->open_file_at("keep\0x"s, File::Mode::WriteTruncate)); }},
      {"create_file_at", [&] { return failure(sub->create_file_at("new\0x"s)); }},
      {"rename_at from", [&] { return failure(sub->rename_at("keep\0x"s, *sub, "moved", true)); }},
      {"rename_at to", [&] { return failure(sub->rename_at("keep", *sub, "moved\0x"s, false)); }},
      {"remove_file_at", [&] { return failure(sub->remove_file_at("keep\0x"s)); }},
      {"remove_dir_at", [&] { return failure(sub->remove_dir_at("empty\0x"s)); }},
      {"remove_tree_at", [&] { return failure(sub->remove_tree_at("..\0"s)); }},
      {"create_dir_at", [&] { return failure(sub->create_dir_at("new\0x"s)); }},
      {"lock at", [&] { return failure(ExclusiveFileLock::try_acquire(*sub, "new\0x"s)); }},
      {"link_status", [&] { return failure(link_status(up)); }},
      {"status", [&] { return failure(platform::status(up)); }},
      {"File::open", [&] { return failure(File::open(keep, File::Mode::WriteTruncate)); }},
      {"copy_file from", [&] { return failure(copy_file(keep, root / "copy", false)); }},
      {"copy_file to", [&] { return failure(copy_file(root / "sub/keep", fresh, false)); }},
      {"rename_replace", [&] { return failure(rename_replace(keep, root / "moved")); }},
      {"rename_no_replace", [&] { return failure(rename_no_replace(root / "sub/keep", fresh)); }},
      {"remove_file", [&] { return failure(remove_file(keep)); }},
      {"remove_dir", [&] { return failure(remove_dir(root / "sub" / "empty\0x"s)); }},
      {"remove_tree", [&] { return failure(remove_tree(up)); }},
      {"create_dir", [&] { return failure(create_dir(fresh)); }},
      {"create_dirs", [&] { return failure(create_dirs(fresh / "deeper")); }},
      {"list_dir", [&] { return failure(list_dir(up)); }},
      {"flush_dir", [&] { return failure(flush_dir(up)); }},
      {"canonical", [&] { return failure(platform::canonical(up)); }},
      {"canonical_lenient", [&] { return failure(platform::canonical_lenient(up)); }},
      {"free_space", [&] { return failure(free_space(up)); }},
      {"set_hidden", [&] { return failure(set_hidden(up)); }},
      {"Dir::open", [&] { return failure(Dir::open(up)); }},
      {"Dir::open_followed", [&] { return failure(Dir::open_followed(up)); }},
      {"lock", [&] { return failure(ExclusiveFileLock::try_acquire(fresh)); }},
  };
  // Every call must fail with EINVAL and leave the snapshot unchanged, so rejecting the name after
  // acting on its cut form still fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const IoError error = c.run();
    EXPECT_EQ(error.os_code, EINVAL) << error.message;
    EXPECT_EQ(tree(), before);
  }
}

// link_status reports the link itself. status follows it to the folder.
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
  // The size is the 5 bytes of "12345".
  EXPECT_EQ(file->size, 5u);

  EXPECT_EQ(link_status(dir / "missing").error().kind, IoErrorKind::NotFound);
  // A parent that is a file reports "not found", as the desktop platform does.
  EXPECT_EQ(link_status(dir / "target/f/below").error().kind, IoErrorKind::NotFound);
}

// Links inside the tree, one to a folder outside and one to a file outside, are removed as links.
// Neither target is entered or deleted.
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
  // A link or a regular file given as the top of the tree is refused, and the file stays.
  EXPECT_FALSE(remove_tree(dir / "top-link"));
  EXPECT_FALSE(remove_tree(dir / "outside/keep.txt"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep.txt"));
}

// A folder of the tree moved out while the removal is inside it: the walk empties the
// folder it holds, but climbing back leads into the folder's new surroundings, which are
// not the removal's, so it stops there; nothing outside the tree is removed, the moved
// folder itself included.
TEST(FsRemoveTree, RefusesToClimbIntoAFolderThatAFolderWasMovedTo) {
  test::TempDir dir;
  test::write_file(dir / "tree/a/b/c/file", "x");
  test::write_file(dir / "tree/a/b/f", "x");
  // Names the walk meets in `a` after coming back: the same names wait outside.
  for (const char* name : {"x1", "x2", "x3", "x4", "x5", "x6"}) {
    test::write_file(dir / "tree/a" / name, "in the tree");
    test::write_file(dir / "outside" / name, "precious");
  }
  bool moved = false;
  // The hook gets the depth the walk has reached. The moved flag makes the rename happen on the
  // first visit at depth 3 only.
  ScopedTreeWalkHook hook([&](std::size_t depth) {
    // In tree/a/b/c: `b` goes outside, where its parent is no longer `a`.
    if (depth != 3 || moved) return;
    moved = true;
    // Moves b, with c still inside it, so that going up from c now leads to outside/b and then to
    // outside.
    fs::rename(dir / "tree/a/b", dir / "outside/b");
  });
  auto removed = remove_tree(dir / "tree");
  ASSERT_TRUE(moved);
  // The removal stops with this message. outside/b is still a folder and every file in outside
  // keeps its content.
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "a folder being removed was moved elsewhere");
  EXPECT_TRUE(fs::is_directory(dir / "outside/b"));
  for (const char* name : {"x1", "x2", "x3", "x4", "x5", "x6"}) {
    EXPECT_EQ(test::read_file(dir / "outside" / name), "precious") << name;
  }
}

// create_dirs accepts a path that already exists but fails through a regular file. create_dir
// reports an existing folder as AlreadyExists, and so does remove_dir for a folder that is not
// empty (ENOTEMPTY).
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

// The third argument of copy_file allows replacing. Without it an existing destination is refused
// and keeps its content.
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
  // The temp folder itself may sit under a link, so the expected paths are built on its canonical
  // form.
  const fs::path base = *platform::canonical(dir.path());

  // The trailing slash is accepted. "alias" resolves to "real" because every part of the path
  // exists.
  auto existing = canonical_lenient(dir / "alias/sub/");
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, base / "real/sub");
  // The longest existing prefix, base/alias, resolves to base/real. The missing tail "New
  // Folder/Deeper" is appended as given, spaces included.
  auto missing = canonical_lenient(dir / "alias/New Folder/Deeper");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, base / "real/New Folder/Deeper");

  // A relative path whose first part does not exist is expected to fail instead of being returned
  // as it was given.
  EXPECT_FALSE(canonical_lenient("no-such-relative-folder/x"));
}

TEST(FsSpace, FreeSpaceOfAnExistingFolder) {
  test::TempDir dir;
  auto space = free_space(dir.path());
  ASSERT_TRUE(space);
  // Only a positive value is checked, since the real free space depends on the machine.
  EXPECT_GT(*space, 0u);
  EXPECT_EQ(free_space(dir / "missing").error().kind, IoErrorKind::NotFound);
}

// Quota limits count in 1 KiB blocks, the space in use in bytes.
TEST(FsSpace, AQuotaLeavesTheRoomUnderItsLimitWhenThatIsLess) {
  using detail::QuotaBlocks;
  // Free bytes on the volume. Each QuotaBlocks reads as hard limit, soft limit (both in blocks)
  // and bytes in use, as the cases show.
  const std::uint64_t volume = 1'000'000;
  struct Case {
    const char* name;
    std::vector<QuotaBlocks> quotas;
    std::uint64_t expected;
  };
  // For example, {100, 50, 1024} uses the hard limit: 100 × 1024 − 1024 = 99 × 1024. Being at or
  // over a limit gives 0 rather than wrapping around. With several quotas the smallest room wins.
  // A limit of 2^54 blocks is 2^64 bytes and falls back to the volume's figure.
  const std::vector<Case> cases = {
      {"no quota", {}, volume},
      {"no limit set", {{0, 0, 5'000'000}}, volume},
      {"the hard limit over a smaller soft one", {{100, 50, 1024}}, 99 * 1024},
      {"the soft limit where no hard one is set", {{0, 50, 1024}}, 49 * 1024},
      {"more room under the limit than on the volume", {{10'000, 0, 0}}, volume},
      {"at the limit", {{100, 0, 100 * 1024}}, 0},
      {"over the limit", {{100, 0, 200 * 1024}}, 0},
      {"user and group: the smaller room", {{100, 0, 0}, {60, 0, 1024}}, 59 * 1024},
      {"group and user: the smaller room", {{60, 0, 1024}, {100, 0, 0}}, 59 * 1024},
      {"a limit past what bytes can count (2^64 bytes)", {{std::uint64_t{1} << 54, 0, 0}}, volume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::free_under_quotas(volume, c.quotas), c.expected);
  }
}

// A second acquire of the same file from the same process already reports Busy. After release the
// name can be locked again.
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

  // Fails the next 2 renames whose path matches "target". The first rename below does not match
  // and consumes nothing.
  FaultInjection::fail(FaultOp::Rename, IoErrorKind::SharingViolation, 2, "target");
  EXPECT_TRUE(rename_replace(dir / "a", dir / "other"));  // path does not match
  // rename_replace and rename_no_replace both count as FaultOp::Rename, so each consumes one of
  // the two failures. The third rename then succeeds.
  EXPECT_EQ(rename_replace(dir / "other", dir / "target").error().kind, IoErrorKind::SharingViolation);
  EXPECT_EQ(rename_no_replace(dir / "other", dir / "target").error().kind, IoErrorKind::SharingViolation);
  EXPECT_TRUE(rename_replace(dir / "other", dir / "target"));  // used up
  EXPECT_EQ(FaultInjection::injected(FaultOp::Rename), 2);

  // The last argument skips one matching write. The first write succeeds, the second fails, and
  // the count of 1 is then used up, so "z" goes through.
  FaultInjection::fail(FaultOp::Write, IoErrorKind::DiskFull, 1, {}, 1);  // the second write fails
  auto f = File::open(dir / "w", File::Mode::WriteTruncate);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->write_all("x"));
  auto failed = f->write_all("y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::DiskFull);
  EXPECT_EQ(failed.error().message, "injected fault: disk full");
  EXPECT_TRUE(f->write_all("z"));
  // The system's own error for an errno value, as the call would have failed by itself.
  FaultInjection::fail_os(FaultOp::Write, EDQUOT);
  auto quota = f->write_all("q");
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().kind, IoErrorKind::DiskFull);
  EXPECT_EQ(quota.error().os_code, EDQUOT);
  EXPECT_EQ(quota.error().message, IoError::from_errno(EDQUOT).message);

  FaultInjection::fail(FaultOp::Open, IoErrorKind::AccessDenied, 5);
  // clear drops the pending Open failure before it is consumed, so the open below succeeds.
  FaultInjection::clear();
  EXPECT_TRUE(File::open(dir / "b", File::Mode::Read));
}

// ---------------------------------------------------------------------------------------
// Folders held open

// Both ways of resolving below a folder: the kernel's one call and the walk used where it
// is missing.
class FsDirResolve : public testing::TestWithParam<bool> {
 protected:
  // A true parameter installs the walking resolver for the lifetime of the fixture. A false
  // parameter runs with none installed.
  FsDirResolve() {
    if (GetParam()) walk_.emplace();
  }
  std::optional<ScopedResolveByWalk> walk_;
};

// open_beneath must refuse any link met at any step, any step that is not a folder, and any ".."
// that climbs above the held folder.
TEST_P(FsDirResolve, RefusesALinkAtEveryComponentAndEveryEscape) {
  test::TempDir dir;
  test::write_file(dir / "root/a/b/file", "x");
  fs::create_directories(dir / "outside/b");
  fs::create_directory_symlink(dir / "outside", dir / "root/link");
  // A relative link that stays inside the tree is still refused: being a link is enough.
  fs::create_directory_symlink("b", dir / "root/a/inner-link");
  fs::create_symlink(dir / "root/a/b/file", dir / "root/a/file-link");
  auto root = Dir::open(dir / "root");
  ASSERT_TRUE(root);

  auto ok = root->open_beneath("a/b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path(), dir / "root/a/b");
  EXPECT_TRUE(ok->stat_at("file")->is_file());
  // An empty name opens the held folder itself.
  EXPECT_TRUE(root->open_beneath(""));

  struct Case {
    const char* rel;
    int os_code;
  };
  // ELOOP for any link, ENOTDIR for a file used as a folder, ENOENT for a missing name, EXDEV for
  // an escape. is_link_refusal must be true for the ELOOP rows only.
  const Case refused[] = {
      {"link", ELOOP},       {"link/b", ELOOP},     {"a/inner-link", ELOOP}, {"a/file-link", ELOOP},
      {"a/b/file", ENOTDIR}, {"a/missing", ENOENT}, {"../outside", EXDEV},   {"a/../../outside", EXDEV},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.rel);
    auto r = root->open_beneath(c.rel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, c.os_code) << r.error().message;
    EXPECT_EQ(is_link_refusal(r.error()), c.os_code == ELOOP);
  }
  EXPECT_EQ(root->open_child("link").error().os_code, ELOOP);
  // An absolute path is refused even though it names an existing folder.
  EXPECT_FALSE(root->open_beneath(dir / "outside"));  // absolute
  // Dir::open refuses a path whose last part is a link, with ELOOP.
  EXPECT_EQ(Dir::open(dir / "root/link").error().os_code, ELOOP);
}

// The parameter value picks the case name: false runs the kernel call, true the walk.
INSTANTIATE_TEST_SUITE_P(KernelAndWalk, FsDirResolve, testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// The handle keeps pointing at the folder it opened, whatever its name now points to.
TEST(FsDir, AHeldFolderStaysTheFolderWhenItsNameBecomesALink) {
  test::TempDir dir;
  fs::create_directories(dir / "root/data");
  fs::create_directories(dir / "outside");
  auto root = Dir::open(dir / "root");
  ASSERT_TRUE(root);
  auto data = root->open_beneath("data");
  ASSERT_TRUE(data);
  // Another program moves the folder away and puts a link to outside in its place.
  fs::rename(dir / "root/data", dir / "root/moved");
  fs::create_directory_symlink(dir / "outside", dir / "root/data");

  auto file = data->create_file_at("new.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("inside"));
  ASSERT_TRUE(file->close());
  // The new file lands in the renamed folder, and the link's target stays empty. Opening by name
  // again meets the link and fails with ELOOP.
  EXPECT_EQ(test::read_file(dir / "root/moved/new.txt"), "inside");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_EQ(root->open_beneath("data").error().os_code, ELOOP);
}

TEST(FsDir, EntriesAreNamedRelativeToTheirFolder) {
  test::TempDir dir;
  test::write_file(dir / "a/one", "1");
  test::write_file(dir / "outside/target", "precious");
  fs::create_symlink(dir / "outside/target", dir / "a/planted");
  auto a = Dir::open(dir / "a");
  ASSERT_TRUE(a);
  // A second create_dir_at of the same name reports AlreadyExists.
  ASSERT_TRUE(a->create_dir_at("sub"));
  EXPECT_EQ(a->create_dir_at("sub").error().kind, IoErrorKind::AlreadyExists);
  auto sub = a->open_child("sub");
  ASSERT_TRUE(sub);

  // A planted link is never written through: creating refuses it, opening refuses it.
  EXPECT_EQ(a->create_file_at("planted").error().kind, IoErrorKind::AlreadyExists);
  EXPECT_TRUE(is_link_refusal(a->open_file_at("planted", File::Mode::WriteTruncate).error()));
  EXPECT_TRUE(a->stat_at("planted")->is_link());
  EXPECT_EQ(test::read_file(dir / "outside/target"), "precious");

  // rename_at takes the source name, the destination folder, the new name and whether replacing is
  // allowed. Without that flag an existing "two" is refused.
  ASSERT_TRUE(a->rename_at("one", *sub, "two", false));
  test::write_file(dir / "a/one", "again");
  EXPECT_EQ(a->rename_at("one", *sub, "two", false).error().kind, IoErrorKind::AlreadyExists);
  ASSERT_TRUE(a->rename_at("one", *sub, "two", true));
  EXPECT_EQ(test::read_file(dir / "a/sub/two"), "again");
  auto names = sub->list();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"two"});

  // A folder that is not empty reports AlreadyExists, the kind given to ENOTEMPTY.
  EXPECT_EQ(a->remove_dir_at("sub").error().kind, IoErrorKind::AlreadyExists);
  // Removing the planted link removes only the link. remove_tree_at refuses a link to a folder.
  ASSERT_TRUE(a->remove_file_at("planted"));
  EXPECT_TRUE(fs::exists(dir / "outside/target"));
  fs::create_directory_symlink(dir / "outside", dir / "a/dir-link");
  EXPECT_FALSE(a->remove_tree_at("dir-link"));
  ASSERT_TRUE(a->remove_tree_at("sub"));
  EXPECT_FALSE(fs::exists(dir / "a/sub"));
  EXPECT_EQ(a->stat_at("sub").error().kind, IoErrorKind::NotFound);
  // stat_at takes a single name, so a name with a slash fails.
  EXPECT_FALSE(a->stat_at("x/y"));  // one component only
  ASSERT_TRUE(a->flush());
  ASSERT_TRUE(a->sync_filesystem());
}

TEST(FsDir, FaultsMatchTheFolderAndTheName) {
  ScopedFaults faults;
  test::TempDir dir;
  fs::create_directories(dir / "a/b");
  auto a = Dir::open(dir / "a");
  ASSERT_TRUE(a);
  // A fault for "a/b" matches the path of b's handle, as seen from its parent.
  FaultInjection::fail(FaultOp::OpenDir, IoErrorKind::AccessDenied, 1, "a/b");
  EXPECT_EQ(a->open_beneath("b").error().kind, IoErrorKind::AccessDenied);
  FaultInjection::fail(FaultOp::Flush, IoErrorKind::DiskFull, 1, "a/b");
  auto b = a->open_beneath("b");
  ASSERT_TRUE(b);
  // The Flush fault names "a/b", so flushing a does not match it and leaves it in place for b. The
  // Sync fault has no path, so it matches a's call.
  EXPECT_TRUE(a->flush());
  EXPECT_EQ(b->flush().error().kind, IoErrorKind::DiskFull);
  FaultInjection::fail(FaultOp::Sync, IoErrorKind::Other);
  EXPECT_FALSE(a->sync_filesystem());
  EXPECT_EQ(FaultInjection::injected(FaultOp::Flush), 1);
}

// Only a regular file is opened, and nothing else can make the open wait: a FIFO, even one
// with a peer at its other end, is refused at once in every mode, a socket as a FIFO is, a
// folder with EISDIR.
TEST(FsDir, OpensOnlyRegularFilesAndNeverWaitsOnAFifo) {
  test::TempDir dir;
  test::make_fifo(dir / "a/fifo");
  test::make_socket(dir / "a/socket");
  fs::create_directories(dir / "a/folder");
  auto a = Dir::open(dir / "a");
  ASSERT_TRUE(a);
  struct Case {
    const char* name;
    const char* entry;
    File::Mode mode;
    // Opening the FIFO read-write, without blocking, gives a peer for both the read case and the
    // append case.
    bool peer;  // the FIFO's other end held open, so that a non-blocking open succeeds
    int os_code;
  };
  const Case cases[] = {
      {"FIFO, read", "fifo", File::Mode::Read, false, 0},
      {"FIFO, append", "fifo", File::Mode::Append, false, 0},
      {"FIFO, write", "fifo", File::Mode::WriteTruncate, false, 0},
      {"FIFO, read and write", "fifo", File::Mode::ReadWriteCreate, false, 0},
      {"FIFO, read and append", "fifo", File::Mode::ReadAppend, false, 0},
      {"FIFO with a writer, read", "fifo", File::Mode::Read, true, 0},
      {"FIFO with a reader, append", "fifo", File::Mode::Append, true, 0},
      {"socket, read", "socket", File::Mode::Read, false, 0},
      {"socket, append", "socket", File::Mode::Append, false, 0},
      {"folder, read", "folder", File::Mode::Read, false, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // O_RDWR on a FIFO never waits on Linux: a peer for either kind of open.
    const int peer = c.peer ? ::open((dir / "a/fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    // Each open is run through finished_or_stop, since an open that blocked on the FIFO would
    // otherwise hang the test.
    auto opened = test::finished_or_stop([&] { return a->open_file_at(c.entry, c.mode); }, c.name);
    if (peer >= 0) ::close(peer);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().os_code, c.os_code);
    // os_code 0 means the layer refused the entry itself rather than the system. The folder case
    // carries EISDIR instead.
    if (c.os_code == 0) {
      EXPECT_EQ(opened.error().message, "Not a regular file");
    }
  }
  // A regular file opens as before and blocks as usual (no non-blocking mode left on it).
  test::write_file(dir / "a/file", "bytes");
  auto file = a->open_file_at("file", File::Mode::Append);
  ASSERT_TRUE(file);
  // A regular file must come back without O_NONBLOCK set, and the append after the existing bytes
  // is checked.
  EXPECT_EQ(::fcntl(file->native_handle(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(file->write_all("!"));
  EXPECT_EQ(test::read_file(dir / "a/file"), "bytes!");
}

// A whole-file read opens once without waiting and follows links, but takes only a regular
// file, judged on what it opened, and never more than its limit: a size above it is refused
// before any read, and so is a file that holds more than its size said (as a file growing
// while read does; /proc's files say 0).
TEST(FsFiles, ReadFileTakesOnlyARegularFileUpToItsLimit) {
  test::TempDir dir;
  // The limit in bytes for most cases.
  constexpr std::uint64_t kCap = 100;
  test::write_file(dir / "small", "content");
  test::write_file(dir / "exact", std::string(kCap, 'x'));
  test::write_file(dir / "sparse", "");
  // Grows the file to 2^40 = 1099511627776 bytes without writing data. It must be refused from its
  // size alone, before any read.
  fs::resize_file(dir / "sparse", std::uint64_t{1} << 40);
  test::make_fifo(dir / "fifo");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  test::make_socket(dir / "socket");
  // The link points to a character device, which is refused like a FIFO.
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  fs::create_symlink(dir / "small", dir / "link-to-small");
  fs::create_directories(dir / "folder");
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t cap;
    std::optional<std::string> content;  // none: refused
    std::string error;
  };
  const Case cases[] = {
      {"a file", dir / "small", kCap, "content", ""},
      {"a file of exactly the limit", dir / "exact", kCap, std::string(kCap, 'x'), ""},
      {"one byte over the limit", dir / "exact", kCap - 1, std::nullopt,
       "100 bytes, more than the 99 bytes allowed"},
      {"a link to a file", dir / "link-to-small", kCap, "content", ""},
      {"a sparse file over the limit", dir / "sparse", kCap, std::nullopt,
       "1099511627776 bytes, more than the 100 bytes allowed"},
      {"a FIFO", dir / "fifo", kCap, std::nullopt, "Not a regular file"},
      {"a link to a FIFO", dir / "link-to-fifo", kCap, std::nullopt, "Not a regular file"},
      {"a socket", dir / "socket", kCap, std::nullopt, "Not a regular file"},
      {"a link to /dev/zero", dir / "link-to-zero", kCap, std::nullopt, "Not a regular file"},
      {"a folder", dir / "folder", kCap, std::nullopt, "Is a directory (os error 21)"},
      {"more than its size said", "/proc/self/status", 16, std::nullopt,
       "bytes, more than the 16 bytes allowed"},
      {"missing", dir / "missing", kCap, std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = test::finished_or_stop([&] { return read_file(c.path, c.cap); }, c.name);
    if (c.content) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.content);
      continue;
    }
    ASSERT_FALSE(read);
    // Each message is matched as a substring, so the expected text need only hold its fixed part.
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
  }
}

// A file opened to read and append is read from its start, written at its end, also after
// it was cut; and its names are counted on the open file.
TEST(FsFiles, ReadAndAppendAndTheNamesOfAnOpenFile) {
  test::TempDir dir;
  test::write_file(dir / "a/file", "kept");
  auto a = Dir::open(dir / "a");
  ASSERT_TRUE(a);
  // In read-and-append mode reads start at offset 0 while every write goes to the current end.
  auto file = a->open_file_at("file", File::Mode::ReadAppend);
  ASSERT_TRUE(file);
  char buffer[16];
  auto n = file->read(buffer, 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "ke");
  ASSERT_TRUE(file->write_all("+"));
  EXPECT_EQ(test::read_file(dir / "a/file"), "kept+");
  // After the file is cut to 0 bytes, the append starts at the new end, so the file becomes
  // exactly "new".
  ASSERT_TRUE(file->truncate(0));
  ASSERT_TRUE(file->write_all("new"));
  EXPECT_EQ(test::read_file(dir / "a/file"), "new");

  // The count is taken from the open file, so it follows an added hard link and drops to 0 once
  // both names are removed while the file is still open.
  EXPECT_EQ(file->link_count(), 1u);
  fs::create_hard_link(dir / "a/file", dir / "other");
  EXPECT_EQ(file->link_count(), 2u);
  fs::remove(dir / "a/file");
  fs::remove(dir / "other");
  EXPECT_EQ(file->link_count(), 0u);
}

}  // namespace
}  // namespace ravn::platform

// Linux implementation of the platform file layer.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <linux/quota.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/fs/quota.hpp"
#include "platform/fs/recording.hpp"

namespace ravn::platform {

namespace fs = std::filesystem;

namespace {

using detail::Recording;

FsEvent event(FsEventKind kind, fs::path path) {
  FsEvent e;
  e.kind = kind;
  e.path = std::move(path);
  return e;
}

FsEvent open_event(fs::path path, int fd, File::Mode mode) {
  FsEvent e = event(FsEventKind::Open, std::move(path));
  e.fd = fd;
  e.mode = mode;
  return e;
}

FsEvent rename_event(fs::path from, fs::path to, bool replace) {
  FsEvent e = event(FsEventKind::Rename, std::move(from));
  e.to = std::move(to);
  e.replace = replace;
  return e;
}

IoError last_error() { return IoError::from_errno(errno); }

std::unexpected<IoError> fail_errno() { return std::unexpected(last_error()); }

// The path is only built when a fault is armed: the Dir calls join their folder's path
// with the name for it, which would otherwise cost an allocation on every call.
#define RAVN_FAULT(op, path)                                            \
  do {                                                                  \
    if (FaultInjection::armed()) {                                      \
      if (auto injected_fault_ = FaultInjection::check((op), (path))) { \
        return std::unexpected(std::move(*injected_fault_));            \
      }                                                                 \
    }                                                                   \
  } while (0)

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::Link;
  } else {
    info.type = FileType::Other;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

// The system reads a name only up to its first NUL, so "..\0x" would reach it as "..":
// every name and path is refused whole instead.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
bool holds_nul(const fs::path& path) { return holds_nul(std::string_view(path.native())); }

std::unexpected<IoError> bad_name() { return std::unexpected(IoError::from_errno(EINVAL)); }

#define RAVN_REFUSE_NUL(path)               \
  do {                                      \
    if (holds_nul(path)) return bad_name(); \
  } while (0)

IoError not_a_regular_file() { return IoError{IoErrorKind::Other, "Not a regular file", 0}; }

// The failure of an open made without waiting, from errno. ENXIO is what such an open
// gets from a socket, a device with nothing behind it, or a FIFO without a reader when
// opened to write: none of them a regular file, so they are refused as the check of an
// opened descriptor refuses one.
IoError failed_open() { return errno == ENXIO ? not_a_regular_file() : last_error(); }

// Takes a descriptor opened without waiting only when it holds a regular file, and then
// makes it block as usual.
IoResult<void> accept_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno();
  return {};
}

IoError not_a_directory() { return IoError{IoErrorKind::Other, "Not a directory (os error 20)", ENOTDIR}; }

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Repeats a system call for as long as a signal interrupts it (-1 with EINTR).
template <class Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    auto rc = call();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// Opens the folder `name` in `parent` (AT_FDCWD: a path) without following a final link;
// -1 with errno on failure. O_NOFOLLOW with O_DIRECTORY reports a final link as ENOTDIR on
// some kernels: errno is ELOOP for a link, so that a link is always told apart.
int open_folder_no_follow(int parent, const char* name) {
  const int fd = retry_on_eintr([&] { return ::openat(parent, name, kDirFlags); });
  if (fd >= 0) return fd;
  int err = errno;
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    err = ELOOP;
  errno = err;
  return -1;
}

// The open flags of a File mode, without O_CLOEXEC and O_NOFOLLOW.
int mode_flags(File::Mode mode) {
  switch (mode) {
    case File::Mode::Read:
      return O_RDONLY;
    case File::Mode::WriteTruncate:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case File::Mode::ReadWriteCreate:
      return O_RDWR | O_CREAT;
    case File::Mode::Append:
      return O_WRONLY | O_CREAT | O_APPEND;
    case File::Mode::ReadAppend:
      return O_RDWR | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

// Move assignment of a handle class (File, Dir): closes what `fd` holds and takes the
// other's descriptor and path, leaving the other empty.
void take_handle(int& fd, fs::path& path, int& other_fd, fs::path& other_path) noexcept {
  if (fd >= 0) ::close(fd);
  fd = std::exchange(other_fd, -1);
  path = std::move(other_path);
}

// Reads the names of an open folder (without "." and "..") and closes it.
IoResult<std::vector<std::string>> read_names_and_close(DIR* dir) {
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return names;
}

// The names in the folder open at `listfd`, a descriptor of the listing's own: the listing
// moves its position and closes it. A negative `listfd` is the failure of the call that
// made it, reported from errno.
IoResult<std::vector<std::string>> read_names_and_close(int listfd) {
  if (listfd < 0) return fail_errno();
  DIR* dir = ::fdopendir(listfd);
  if (dir == nullptr) {
    IoError err = last_error();
    ::close(listfd);
    return std::unexpected(err);
  }
  return read_names_and_close(dir);
}

// The hook of ScopedTreeWalkHook; none outside the tests that set one.
std::atomic<const std::function<void(std::size_t)>*> g_tree_walk_hook{nullptr};

// Removes everything inside the open folder `dirfd`, never following links. A tree may be
// deeper than the thread's stack or the open-file limit would allow one call or one
// descriptor per level: the walk keeps a stack of its own and holds only the folder it is
// in. It climbs back through "..", and refuses to go on (kind Other) when that is no
// longer the folder it came down from: the folder was moved meanwhile, and what is now
// around it is not ours to remove.
IoResult<void> remove_contents(int dirfd) {
  struct Level {
    dev_t device;
    ino_t inode;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  int fd = dirfd;  // the folder of the last level; owned unless it is `dirfd`
  auto fail = [&](IoError error) -> IoResult<void> {
    if (fd != dirfd) ::close(fd);
    return std::unexpected(std::move(error));
  };
  // Lists the open folder `folder` as the next level down.
  auto enter = [&](int folder) -> IoResult<void> {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return fail_errno();
    auto names = read_names_and_close(::dup(folder));
    if (!names) return std::unexpected(names.error());
    levels.push_back(Level{st.st_dev, st.st_ino, std::move(*names)});
    return {};
  };

  if (auto entered = enter(dirfd); !entered) return entered;
  while (true) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      if (levels.size() == 1) return {};
      // Emptied: climb back and remove it by the name its parent listed.
      int parent = dirfd;
      if (levels.size() > 2) {
        parent = retry_on_eintr([&] { return ::openat(fd, "..", kDirFlags); });
        if (parent < 0) return fail(last_error());
        const Level& above = levels[levels.size() - 2];
        struct stat st {};
        const bool same = ::fstat(parent, &st) == 0 && st.st_dev == above.device && st.st_ino == above.inode;
        if (!same) {
          ::close(parent);
          return fail(IoError(IoErrorKind::Other, "a folder being removed was moved elsewhere"));
        }
      }
      ::close(fd);
      fd = parent;
      levels.pop_back();
      const Level& up = levels.back();
      if (::unlinkat(fd, up.names[up.next - 1].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(last_error());
      continue;
    }
    const std::string& name = level.names[level.next++];
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return fail(last_error());
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(last_error());
      continue;
    }
    const int child = retry_on_eintr([&] { return ::openat(fd, name.c_str(), kDirFlags); });
    if (child < 0) {
      if (errno == ENOENT) continue;
      if (errno != ELOOP && errno != ENOTDIR) return fail(last_error());
      // Replaced by a link or file since the stat: remove that entry itself.
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(last_error());
      continue;
    }
    if (auto entered = enter(child); !entered) {
      ::close(child);
      return fail(entered.error());
    }
    if (fd != dirfd) ::close(fd);
    fd = child;
    if (const auto* hook = g_tree_walk_hook.load(std::memory_order_acquire)) (*hook)(levels.size() - 1);
  }
}

// Removes the folder `name` in `parent` (AT_FDCWD: a path) with everything in it; an
// entry that is not a real folder is refused as not a directory.
IoResult<void> remove_tree_in(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(not_a_directory());
  const int fd = open_folder_no_follow(parent, name);
  if (fd < 0) {
    // Replaced by a link or a file since the stat.
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(not_a_directory());
    return fail_errno();
  }
  auto inner = remove_contents(fd);
  ::close(fd);
  if (!inner) return inner;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return fail_errno();
  return {};
}

// A rename that never replaces an existing `to` (AlreadyExists instead). Either folder may
// be AT_FDCWD with a path for its name.
IoResult<void> rename_no_replace_in(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail_errno();
  // File systems without no-replace renames: a test-then-rename, racy only against other
  // programs writing the same name.
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(IoError::from_errno(EEXIST));
  if (::renameat(from_dir, from, to_dir, to) != 0) return fail_errno();
  return {};
}

IoResult<void> flush_open_folder(int fd) {
  // Some file systems cannot flush a folder; there is nothing more to do on them.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return fail_errno();
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Metadata

IoResult<FileInfo> link_status(const fs::path& path) {
  RAVN_FAULT(FaultOp::Stat, path);
  RAVN_REFUSE_NUL(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno();
  return info_of(st);
}

IoResult<FileInfo> status(const fs::path& path) {
  RAVN_FAULT(FaultOp::Stat, path);
  RAVN_REFUSE_NUL(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno();
  return info_of(st);
}

// ---------------------------------------------------------------------------------------
// Files

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) take_handle(fd_, path_, other.fd_, other.path_);
  return *this;
}

IoResult<File> File::open(const fs::path& path, Mode mode) {
  RAVN_FAULT(FaultOp::Open, path);
  RAVN_REFUSE_NUL(path);
  const Recording record;
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_CLOEXEC | mode_flags(mode), 0666); });
  if (fd < 0) return fail_errno();
  if (record) record(open_event(path, fd, mode));
  return File(fd, path);
}

IoResult<std::size_t> File::read(void* buffer, std::size_t size) {
  RAVN_FAULT(FaultOp::Read, path_);
  const ssize_t n = retry_on_eintr([&] { return ::read(fd_, buffer, size); });
  if (n < 0) return fail_errno();
  return static_cast<std::size_t>(n);
}

IoResult<void> File::write_all(std::string_view bytes) {
  RAVN_FAULT(FaultOp::Write, path_);
  const Recording record;
  const std::string_view all = bytes;
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
    if (n <= 0) {
      if (record) record(event(FsEventKind::Failed, path_));
      if (n < 0) return fail_errno();
      return std::unexpected(IoError{IoErrorKind::Other, "failed to write whole buffer"});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (record) {
    FsEvent e = event(FsEventKind::Write, path_);
    e.fd = fd_;
    e.bytes = all;
    record(e);
  }
  return {};
}

IoResult<void> File::flush() {
  RAVN_FAULT(FaultOp::Flush, path_);
  const Recording record;
  if (::fsync(fd_) != 0) return fail_errno();
  if (record) {
    FsEvent e = event(FsEventKind::FlushFile, path_);
    e.fd = fd_;
    record(e);
  }
  return {};
}

IoResult<void> File::truncate(std::uint64_t size) {
  RAVN_FAULT(FaultOp::Truncate, path_);
  const Recording record;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail_errno();
  if (record) {
    FsEvent e = event(FsEventKind::Truncate, path_);
    e.fd = fd_;
    e.size = size;
    record(e);
  }
  return {};
}

IoResult<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::uint64_t> File::link_count() const {
  RAVN_FAULT(FaultOp::Stat, path_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail_errno();
  return static_cast<std::uint64_t>(st.st_nlink);
}

IoResult<void> File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (auto injected = FaultInjection::check(FaultOp::Close, path_)) {
    ::close(fd);
    return std::unexpected(std::move(*injected));
  }
  // A close interrupted by a signal has still released the descriptor on Linux.
  if (::close(fd) != 0 && errno != EINTR) return fail_errno();
  return {};
}

IoResult<File> File::open_regular(const fs::path& path) {
  RAVN_FAULT(FaultOp::Open, path);
  RAVN_REFUSE_NUL(path);
  const Recording record;
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return std::unexpected(failed_open());
  File file(fd, path);  // closed on every way out below
  if (auto regular = accept_regular(file.fd_); !regular) return std::unexpected(regular.error());
  if (record) record(open_event(path, file.fd_, Mode::Read));
  return file;
}

IoResult<std::string> read_capped(File& file, std::uint64_t max_bytes) {
  const auto too_large = [&](std::uint64_t size) {
    return std::unexpected(IoError{IoErrorKind::InvalidData,
                                   fmt::format("{} bytes, more than the {} bytes allowed", size, max_bytes)});
  };
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  if (*size > max_bytes) return too_large(*size);
  std::string out;
  out.reserve(static_cast<std::size_t>(*size));
  char buf[64 * 1024];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (*n > max_bytes - out.size()) return too_large(out.size() + *n);
    out.append(buf, *n);
  }
}

IoResult<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  auto file = File::open_regular(path);
  if (!file) return std::unexpected(file.error());
  return read_capped(*file, max_bytes);
}

IoResult<void> copy_contents(File& from, File& to) {
  constexpr std::size_t kBlock = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  for (;;) {
    auto n = from.read(buf.get(), kBlock);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = to.write_all(std::string_view(buf.get(), *n)); !w) return w;
  }
}

IoResult<void> copy_file(const fs::path& from, const fs::path& to, bool replace) {
  RAVN_FAULT(FaultOp::Copy, to);
  RAVN_REFUSE_NUL(from);
  RAVN_REFUSE_NUL(to);
  auto src = File::open(from, File::Mode::Read);
  if (!src) return std::unexpected(src.error());
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  const Recording record;
  const int fd = retry_on_eintr([&] { return ::open(to.c_str(), flags, 0666); });
  if (fd < 0) return fail_errno();
  if (record) record(open_event(to, fd, File::Mode::WriteTruncate));
  File dst = File(fd, to);
  auto result = [&]() -> IoResult<void> {
    if (auto c = copy_contents(*src, dst); !c) return c;
    if (auto f = dst.flush(); !f) return f;
    return dst.close();
  }();
  if (!result && !replace) {
    dst = File();
    if (::unlink(to.c_str()) == 0 && record) record(event(FsEventKind::Unlink, to));  // no partial copy
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Names

IoResult<void> rename_replace(const fs::path& from, const fs::path& to) {
  RAVN_FAULT(FaultOp::Rename, to);
  RAVN_REFUSE_NUL(from);
  RAVN_REFUSE_NUL(to);
  const Recording record;
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
  if (record) record(rename_event(from, to, true));
  return {};
}

IoResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  RAVN_FAULT(FaultOp::Rename, to);
  RAVN_FAULT(FaultOp::RenameNoReplace, to);
  RAVN_REFUSE_NUL(from);
  RAVN_REFUSE_NUL(to);
  const Recording record;
  auto renamed = rename_no_replace_in(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
  if (renamed && record) record(rename_event(from, to, false));
  return renamed;
}

IoResult<void> remove_file(const fs::path& path) {
  RAVN_FAULT(FaultOp::Remove, path);
  RAVN_REFUSE_NUL(path);
  const Recording record;
  if (::unlink(path.c_str()) != 0) return fail_errno();
  if (record) record(event(FsEventKind::Unlink, path));
  return {};
}

IoResult<void> remove_dir(const fs::path& path) {
  RAVN_FAULT(FaultOp::Remove, path);
  RAVN_REFUSE_NUL(path);
  const Recording record;
  if (::rmdir(path.c_str()) != 0) return fail_errno();
  if (record) record(event(FsEventKind::RemoveDir, path));
  return {};
}

IoResult<void> remove_tree(const fs::path& path) {
  RAVN_FAULT(FaultOp::RemoveTree, path);
  RAVN_REFUSE_NUL(path);
  const Recording record;
  auto removed = remove_tree_in(AT_FDCWD, path.c_str());
  if (record) record(event(removed ? FsEventKind::RemoveTree : FsEventKind::Failed, path));
  return removed;
}

IoResult<void> create_dir(const fs::path& path) {
  RAVN_FAULT(FaultOp::CreateDir, path);
  RAVN_REFUSE_NUL(path);
  const Recording record;
  if (::mkdir(path.c_str(), 0777) != 0) return fail_errno();
  if (record) record(event(FsEventKind::CreateDir, path));
  return {};
}

IoResult<void> create_dirs(const fs::path& path) {
  RAVN_FAULT(FaultOp::CreateDir, path);
  RAVN_REFUSE_NUL(path);
  if (path.empty()) return {};
  const Recording record;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  // Collect the missing chain, then create it from the top down.
  std::vector<fs::path> missing;
  fs::path current = path;
  while (!current.empty()) {
    if (::stat(current.c_str(), &st) == 0) break;
    missing.push_back(current);
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->filename().empty() || *it == it->root_path()) continue;  // trailing separator, root
    if (::mkdir(it->c_str(), 0777) != 0) {
      int err = errno;
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(IoError::from_errno(err));
    }
    if (record) record(event(FsEventKind::CreateDir, *it));
  }
  return {};
}

IoResult<std::vector<std::string>> list_dir(const fs::path& path) {
  RAVN_FAULT(FaultOp::List, path);
  RAVN_REFUSE_NUL(path);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail_errno();
  return read_names_and_close(dir);
}

IoResult<void> flush_dir(const fs::path& path) {
  RAVN_FAULT(FaultOp::Flush, path);
  RAVN_REFUSE_NUL(path);
  const Recording record;
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return fail_errno();
  auto flushed = flush_open_folder(fd);
  ::close(fd);
  if (flushed && record) record(event(FsEventKind::FlushDir, path));
  return flushed;
}

IoResult<fs::path> canonical(const fs::path& path) {
  RAVN_FAULT(FaultOp::Canonical, path);
  RAVN_REFUSE_NUL(path);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail_errno();
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

IoResult<fs::path> canonical_lenient(const fs::path& path) {
  RAVN_REFUSE_NUL(path);
  fs::path current = path;
  // A trailing separator names the same folder.
  while (current.has_relative_path() && !current.has_filename()) current = current.parent_path();
  std::vector<fs::path> tail;
  IoError first_error{IoErrorKind::NotFound, "no existing ancestor"};
  bool have_error = false;
  for (;;) {
    auto canon = platform::canonical(current.empty() ? fs::path(".") : current);
    if (canon) {
      fs::path out = *canon;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
    if (!have_error) {
      first_error = canon.error();
      have_error = true;
    }
    if (current.empty()) break;
    fs::path name = current.filename();
    if (name.empty() || name == "..") break;
    if (name != ".") tail.push_back(name);
    fs::path parent = current.parent_path();
    if (parent == current) break;
    if (parent.empty() && current.is_absolute()) break;
    if (parent.empty()) break;  // a relative path with no existing ancestor
    current = parent;
  }
  return std::unexpected(IoError{IoErrorKind::NotFound, first_error.message, first_error.os_code});
}

namespace detail {

std::uint64_t free_under_quotas(std::uint64_t volume_free, std::span<const QuotaBlocks> quotas) {
  constexpr std::uint64_t kQuotaBlock = 1024;
  std::uint64_t room = volume_free;
  for (const auto& quota : quotas) {
    const std::uint64_t limit = quota.hard_limit != 0 ? quota.hard_limit : quota.soft_limit;
    // A limit past what bytes can count is no limit.
    if (limit == 0 || limit > UINT64_MAX / kQuotaBlock) continue;
    const std::uint64_t bytes = limit * kQuotaBlock;
    room = std::min(room, bytes > quota.used_bytes ? bytes - quota.used_bytes : 0);
  }
  return room;
}

}  // namespace detail

namespace {

// The block figures of the effective user's (USRQUOTA) or group's (GRPQUOTA) quota on the file
// system of `fd`; none when that file system keeps no such quota or will not say (ESRCH,
// ENOSYS, ENOTTY, EINVAL, EPERM, ...): the volume's free bytes stand alone then.
std::optional<detail::QuotaBlocks> quota_blocks(int fd, int type, unsigned id) {
#ifdef SYS_quotactl_fd
  struct if_dqblk quota {};
  if (::syscall(SYS_quotactl_fd, fd, QCMD(Q_GETQUOTA, type), id, &quota) != 0) return std::nullopt;
  if ((quota.dqb_valid & QIF_BLIMITS) == 0 || (quota.dqb_valid & QIF_SPACE) == 0) return std::nullopt;
  return detail::QuotaBlocks{quota.dqb_bhardlimit, quota.dqb_bsoftlimit, quota.dqb_curspace};
#else
  (void)fd;
  (void)type;
  (void)id;
  return std::nullopt;
#endif
}

}  // namespace

IoResult<std::uint64_t> free_space(const fs::path& path) {
  RAVN_FAULT(FaultOp::FreeSpace, path);
  RAVN_REFUSE_NUL(path);
  // One descriptor for both queries, so they look at the same file system.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) {
    const IoError error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<detail::QuotaBlocks> quotas;
  if (auto user = quota_blocks(fd, USRQUOTA, ::geteuid())) quotas.push_back(*user);
  if (auto group = quota_blocks(fd, GRPQUOTA, ::getegid())) quotas.push_back(*group);
  ::close(fd);
  return detail::free_under_quotas(
      static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize), quotas);
}

IoResult<void> set_hidden(const fs::path& path) {
  RAVN_REFUSE_NUL(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno();
  return {};
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// ---------------------------------------------------------------------------------------
// Folders held open

namespace {

// The path a Dir call names, for messages and fault matching.
fs::path joined(const fs::path& base, std::string_view rel) {
  if (rel.empty() || rel == ".") return base;
  return base / fs::path(rel);
}

// Cleared once the kernel has said it has no openat2, so the walk is used from then on.
std::atomic<bool> g_have_openat2{true};

// One openat2 from `dirfd`, refusing links at every component and any escape; -1 with
// errno ENOSYS when the kernel lacks it.
int open_beneath_kernel(int dirfd, const char* rel) {
  struct open_how how {};
  // Without O_NOFOLLOW a final link is refused by RESOLVE_NO_SYMLINKS as ELOOP, like the
  // others, rather than as "not a directory".
  how.flags = static_cast<std::uint64_t>(O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    if ((errno == EAGAIN && attempt < 16) || errno == EINTR) continue;
    return -1;
  }
}

// The walk for kernels without openat2: one no-follow open per component.
int open_beneath_walk(int dirfd, std::string_view rel) {
  int current = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -1;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string comp(rel.substr(start, slash - start));
    start = slash + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      ::close(current);
      errno = EXDEV;
      return -1;
    }
    const int next = open_folder_no_follow(current, comp.c_str());
    if (next < 0) {
      const int err = errno;
      ::close(current);
      errno = err;
      return -1;
    }
    ::close(current);
    current = next;
  }
  return current;
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !holds_nul(name);
}

}  // namespace

bool is_link_refusal(const IoError& error) { return error.os_code == ELOOP; }

bool is_not_regular_refusal(const IoError& error) {
  if (error.os_code == EISDIR) return true;
  const IoError refusal = not_a_regular_file();
  return error.kind == refusal.kind && error.os_code == refusal.os_code && error.message == refusal.message;
}

ScopedResolveByWalk::ScopedResolveByWalk() : previous_(g_have_openat2.exchange(false)) {}
ScopedResolveByWalk::~ScopedResolveByWalk() { g_have_openat2.store(previous_); }

ScopedTreeWalkHook::ScopedTreeWalkHook(std::function<void(std::size_t)> hook) : hook_(std::move(hook)) {
  g_tree_walk_hook.store(&hook_, std::memory_order_release);
}
ScopedTreeWalkHook::~ScopedTreeWalkHook() { g_tree_walk_hook.store(nullptr, std::memory_order_release); }

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}
Dir::Dir(Dir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) take_handle(fd_, path_, other.fd_, other.path_);
  return *this;
}

IoResult<Dir> Dir::open(const fs::path& path) {
  RAVN_FAULT(FaultOp::OpenDir, path);
  RAVN_REFUSE_NUL(path);
  const int fd = open_folder_no_follow(AT_FDCWD, path.c_str());
  if (fd < 0) return fail_errno();
  return Dir(fd, path);
}

IoResult<Dir> Dir::open_followed(const fs::path& path) {
  RAVN_FAULT(FaultOp::OpenDir, path);
  RAVN_REFUSE_NUL(path);
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return fail_errno();
  return Dir(fd, path);
}

IoResult<Dir> Dir::open_beneath(const fs::path& rel) const {
  const fs::path target = joined(path_, rel.native());
  RAVN_FAULT(FaultOp::OpenDir, target);
  RAVN_REFUSE_NUL(rel);
  if (rel.is_absolute()) return std::unexpected(IoError::from_errno(EXDEV));
  const char* text = rel.empty() ? "." : rel.c_str();
  int fd = -1;
  if (g_have_openat2.load(std::memory_order_relaxed)) {
    fd = open_beneath_kernel(fd_, text);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
      // No openat2 here (or a sandbox that forbids it): walk instead, from now on.
      g_have_openat2.store(false, std::memory_order_relaxed);
      fd = open_beneath_walk(fd_, rel.native());
    }
  } else {
    fd = open_beneath_walk(fd_, rel.native());
  }
  if (fd < 0) return fail_errno();
  return Dir(fd, target);
}

IoResult<Dir> Dir::open_child(std::string_view name) const {
  const fs::path target = joined(path_, name);
  RAVN_FAULT(FaultOp::OpenDir, target);
  if (!is_single_component(name)) return bad_name();
  const std::string n(name);
  const int fd = open_folder_no_follow(fd_, n.c_str());
  if (fd < 0) return fail_errno();
  return Dir(fd, target);
}

IoResult<FileInfo> Dir::stat_at(std::string_view name) const {
  RAVN_FAULT(FaultOp::Stat, joined(path_, name));
  if (!is_single_component(name)) return bad_name();
  struct stat st {};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return info_of(st);
}

IoResult<File> Dir::open_file_at(std::string_view name, File::Mode mode) const {
  fs::path target = joined(path_, name);
  RAVN_FAULT(FaultOp::Open, target);
  if (!is_single_component(name)) return bad_name();
  const std::string n(name);
  const Recording record;
  // Non-blocking, so that a FIFO or a device planted at the name cannot hold the open; what
  // was opened is then checked, so that a name swapped after a look is judged by what the
  // descriptor holds.
  const int fd = retry_on_eintr(
      [&] { return ::openat(fd_, n.c_str(), O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | mode_flags(mode), 0666); });
  if (fd < 0) return std::unexpected(failed_open());
  File file(fd, target);  // closed on every way out below
  if (auto regular = accept_regular(file.fd_); !regular) return std::unexpected(regular.error());
  if (record) record(open_event(target, file.fd_, mode));
  return file;
}

IoResult<File> Dir::create_file_at(std::string_view name) const {
  fs::path target = joined(path_, name);
  RAVN_FAULT(FaultOp::Open, target);
  if (!is_single_component(name)) return bad_name();
  const std::string n(name);
  const Recording record;
  const int fd = retry_on_eintr(
      [&] { return ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
  if (fd < 0) return fail_errno();
  if (record) record(open_event(target, fd, File::Mode::WriteTruncate));
  return File(fd, std::move(target));
}

IoResult<void> Dir::rename_at(std::string_view name, const Dir& to, std::string_view to_name,
                              bool replace) const {
  RAVN_FAULT(FaultOp::Rename, joined(to.path_, to_name));
  if (!replace) RAVN_FAULT(FaultOp::RenameNoReplace, joined(to.path_, to_name));
  if (!is_single_component(name) || !is_single_component(to_name)) return bad_name();
  const std::string from(name);
  const std::string dest(to_name);
  const Recording record;
  if (!replace) {
    auto renamed = rename_no_replace_in(fd_, from.c_str(), to.fd_, dest.c_str());
    if (renamed && record) record(rename_event(joined(path_, name), joined(to.path_, to_name), false));
    return renamed;
  }
  if (::renameat(fd_, from.c_str(), to.fd_, dest.c_str()) != 0) return fail_errno();
  if (record) record(rename_event(joined(path_, name), joined(to.path_, to_name), true));
  return {};
}

IoResult<void> Dir::remove_file_at(std::string_view name) const {
  RAVN_FAULT(FaultOp::Remove, joined(path_, name));
  if (!is_single_component(name)) return bad_name();
  const Recording record;
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return fail_errno();
  if (record) record(event(FsEventKind::Unlink, joined(path_, name)));
  return {};
}

IoResult<void> Dir::remove_dir_at(std::string_view name) const {
  RAVN_FAULT(FaultOp::Remove, joined(path_, name));
  if (!is_single_component(name)) return bad_name();
  const Recording record;
  if (::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR) != 0) return fail_errno();
  if (record) record(event(FsEventKind::RemoveDir, joined(path_, name)));
  return {};
}

IoResult<void> Dir::remove_tree_at(std::string_view name) const {
  RAVN_FAULT(FaultOp::RemoveTree, joined(path_, name));
  if (!is_single_component(name)) return bad_name();
  const Recording record;
  auto removed = remove_tree_in(fd_, std::string(name).c_str());
  if (record) record(event(removed ? FsEventKind::RemoveTree : FsEventKind::Failed, joined(path_, name)));
  return removed;
}

IoResult<void> Dir::create_dir_at(std::string_view name) const {
  RAVN_FAULT(FaultOp::CreateDir, joined(path_, name));
  if (!is_single_component(name)) return bad_name();
  const Recording record;
  if (::mkdirat(fd_, std::string(name).c_str(), 0777) != 0) return fail_errno();
  if (record) record(event(FsEventKind::CreateDir, joined(path_, name)));
  return {};
}

IoResult<std::vector<std::string>> Dir::list() const {
  RAVN_FAULT(FaultOp::List, path_);
  // A description of its own (not a dup, which would share this handle's position).
  return read_names_and_close(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

IoResult<void> Dir::flush() const {
  RAVN_FAULT(FaultOp::Flush, path_);
  const Recording record;
  auto flushed = flush_open_folder(fd_);
  if (flushed && record) record(event(FsEventKind::FlushDir, path_));
  return flushed;
}

IoResult<void> Dir::sync_filesystem() const {
  RAVN_FAULT(FaultOp::Sync, path_);
  const Recording record;
  if (::syncfs(fd_) != 0) return fail_errno();
  if (record) record(event(FsEventKind::SyncFs, path_));
  return {};
}

IoResult<Dir::Identity> Dir::identity() const {
  RAVN_FAULT(FaultOp::Stat, path_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail_errno();
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_nlink)};
}

IoResult<Dir::Identity> Dir::identity_at(std::string_view name) const {
  RAVN_FAULT(FaultOp::Stat, joined(path_, name));
  if (!is_single_component(name)) return bad_name();
  struct stat st {};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_nlink)};
}

// ---------------------------------------------------------------------------------------
// Exclusive lock

ExclusiveFileLock::~ExclusiveFileLock() { release(); }
ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void ExclusiveFileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the last handle of the description drops the lock
    fd_ = -1;
  }
}

IoResult<ExclusiveFileLock> ExclusiveFileLock::try_acquire(const fs::path& path) {
  RAVN_FAULT(FaultOp::Open, path);
  RAVN_REFUSE_NUL(path);
  const Recording record;
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); });
  if (fd < 0) return fail_errno();
  if (record) record(open_event(path, fd, File::Mode::ReadWriteCreate));
  return lock_open(fd, path);
}

IoResult<ExclusiveFileLock> ExclusiveFileLock::try_acquire(const Dir& folder, std::string_view name) {
  auto opened = open_at(folder, name);
  if (!opened) return opened;
  return lock_open(std::exchange(opened->fd_, -1), joined(folder.path_, name));
}

namespace {

// One attempt at the whole-file lock on `fd`, never waiting: 0 when taken, else the errno.
int try_lock_handle(int fd) {
  // An open-file-description lock belongs to this handle alone: another open of the same
  // file, in this process or any other, conflicts with it.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however large it grows
  int rc = retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); });
  if (rc != 0 && errno == EINVAL) {  // no OFD locks here
    rc = retry_on_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  }
  return rc == 0 ? 0 : errno;
}

bool held_elsewhere(int err) { return err == EAGAIN || err == EACCES || err == EWOULDBLOCK; }

}  // namespace

IoResult<ExclusiveFileLock> ExclusiveFileLock::acquire_waiting(const Dir& folder, std::string_view name,
                                                               std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto opened = open_at(folder, name);
  if (!opened) return opened;
  RAVN_FAULT(FaultOp::Lock, joined(folder.path_, name));
  // A blocking lock call could not be given a limit; looking again after a short pause
  // can, and the lock is only ever held for a moment, so the pauses cost next to nothing.
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    const int err = try_lock_handle(opened->fd_);
    if (err == 0) return opened;
    if (!held_elsewhere(err)) return std::unexpected(IoError::from_errno(err));
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(
          IoError{IoErrorKind::Busy,
                  fmt::format("the file is still locked by another handle after {} ms", limit.count()), err});
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The lock file `name`, opened (never through a link) but not yet locked: the handle that
// `lock_open` or the waiting loop then locks.
IoResult<ExclusiveFileLock> ExclusiveFileLock::open_at(const Dir& folder, std::string_view name) {
  const fs::path path = joined(folder.path_, name);
  RAVN_FAULT(FaultOp::Open, path);
  if (!is_single_component(name)) return bad_name();
  const std::string n(name);
  const Recording record;
  const int fd = retry_on_eintr(
      [&] { return ::openat(folder.fd_, n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666); });
  if (fd < 0) return fail_errno();
  if (record) record(open_event(path, fd, File::Mode::ReadWriteCreate));
  return ExclusiveFileLock(fd);
}

IoResult<ExclusiveFileLock> ExclusiveFileLock::lock_open(int fd, const fs::path& path) {
  ExclusiveFileLock guard(fd);  // closes the handle on every failure below
  RAVN_FAULT(FaultOp::Lock, path);
  const int err = try_lock_handle(fd);
  if (err == 0) return guard;
  if (held_elsewhere(err)) {
    return std::unexpected(IoError{
        IoErrorKind::Busy, fmt::format("the file is locked by another handle (os error {})", err), err});
  }
  return std::unexpected(IoError::from_errno(err));
}

}  // namespace ravn::platform

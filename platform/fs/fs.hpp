// The platform file layer: the few file-system calls the install transactions need, with
// the failure kinds the desktop platform reports (sharing and lock violations included),
// behind a narrow interface. This build implements it on Linux with POSIX calls.
//
// Every call goes through a fault-injection seam: a test can make a named call fail with a
// chosen error kind a number of times (see FaultInjection below). When no fault is armed
// the seam costs one relaxed atomic load.
//
// A path or name holding a NUL character is refused by every call with kind Other and
// os_code EINVAL ("Invalid argument (os error 22)"), after the fault seam and before the
// system sees it: the system would read it only up to the NUL ("..\0x" as "..").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ravn::platform {

// What went wrong, in the platform's own terms.
enum class IoErrorKind : std::uint8_t {
  NotFound,          // the path or one of its parents does not exist (or a parent is a file)
  AccessDenied,      // permission refused, or the target is read-only / being deleted
  SharingViolation,  // another handle has the file open in a way that forbids this
  LockViolation,     // a region or whole-file lock held elsewhere forbids this
  DiskFull,          // no space (or quota) left on the volume
  AlreadyExists,     // the target exists and the call does not replace
  Busy,              // an exclusive lock is held by another handle or process
  InvalidData,       // the content could not be understood (parse failures)
  Other,             // anything else; the message says what
};

// The stable name of a kind, e.g. "not_found", "sharing_violation".
std::string_view io_error_kind_name(IoErrorKind kind);

// An operating-system I/O error: its kind and the system's message.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_code = 0;  // errno on Linux; 0 when the error did not come from the system

  IoError() = default;
  IoError(IoErrorKind k, std::string msg, int code = 0) : kind(k), message(std::move(msg)), os_code(code) {}

  // An error built from an errno value, with the system's message (strerror).
  static IoError from_errno(int err);
  // The kind an errno value maps to (ENOENT and ENOTDIR -> NotFound, EACCES/EPERM/EROFS ->
  // AccessDenied, ENOSPC/EDQUOT -> DiskFull, EEXIST/ENOTEMPTY -> AlreadyExists, ...).
  static IoErrorKind kind_of_errno(int err);

  // Debug form: IoError { kind: sharing_violation, message: "..." }
  std::string debug() const;

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind == b.kind && a.message == b.message;
  }
  friend std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// ---------------------------------------------------------------------------------------
// Metadata

enum class FileType : std::uint8_t { File, Directory, Link, Other };

// What one directory entry is. From `link_status` a symbolic link is reported as Link (it
// plays the part of a symbolic link or junction on the desktop platform); from `status`
// links are followed.
struct FileInfo {
  FileType type = FileType::Other;
  std::uint64_t size = 0;     // bytes; meaningful for files
  std::int64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch

  bool is_file() const { return type == FileType::File; }
  bool is_dir() const { return type == FileType::Directory; }
  bool is_link() const { return type == FileType::Link; }
};

// The entry's own metadata, never following a final link. A missing entry, or a path whose
// parent is a file, is NotFound.
IoResult<FileInfo> link_status(const std::filesystem::path& path);
// The metadata of what the path refers to, following links.
IoResult<FileInfo> status(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// Files

// An open file; closes itself. Descriptors are opened close-on-exec so started programs
// never inherit them.
class File {
 public:
  enum class Mode : std::uint8_t {
    Read,             // read only; the file must exist
    WriteTruncate,    // write only; created when missing, truncated to zero length
    ReadWriteCreate,  // read and write; created when missing, never truncated
    Append,           // write only at the end; created when missing, never truncated
    ReadAppend,       // read from the start, write only at the end; as Append otherwise
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static IoResult<File> open(const std::filesystem::path& path, Mode mode);
  // Opens the file at `path` for reading, once and without waiting. Links are followed (a
  // user may keep a file of the launcher's behind one); what the descriptor then holds is
  // judged, not the name, so a name exchanged after a look cannot hand over anything else.
  // Only a regular file is accepted: a folder is refused with EISDIR ("Is a directory (os
  // error 21)"), a FIFO, socket or device with kind Other "Not a regular file" (os_code 0),
  // and a FIFO is never waited on. A missing file (or a dangling link) is NotFound.
  static IoResult<File> open_regular(const std::filesystem::path& path);

  // Reads up to `size` bytes; 0 means end of file. Interrupted reads are repeated.
  IoResult<std::size_t> read(void* buffer, std::size_t size);
  // Writes every byte, repeating partial and interrupted writes; a write that accepts
  // nothing is a failure.
  IoResult<void> write_all(std::string_view bytes);
  // Flushes the file's data and metadata to the disk.
  IoResult<void> flush();
  IoResult<void> truncate(std::uint64_t size);
  IoResult<std::uint64_t> size() const;
  // How many names the open file has (1 for a file no hard link shares), read from the
  // descriptor, so a name swapped after the open cannot answer for it.
  IoResult<std::uint64_t> link_count() const;
  // Closes the file; a failure of the close itself is reported.
  IoResult<void> close();

  int native_handle() const { return fd_; }

 private:
  friend class Dir;
  friend IoResult<void> copy_file(const std::filesystem::path&, const std::filesystem::path&, bool);
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;  // as opened; matched by fault injection
};

// Reads an open file from its position to its end, holding it to `max_bytes`: a file whose
// size (from the descriptor) is larger is refused before anything is read (a sparse file
// may claim any size), and one that grows past the limit while it is read is refused
// then; both with kind InvalidData "{} bytes, more than the {} bytes allowed" (the size,
// or the bytes seen so far, then the limit). A file of exactly `max_bytes` is read.
IoResult<std::string> read_capped(File& file, std::uint64_t max_bytes);

// Reads a whole regular file of at most `max_bytes` bytes into memory: File::open_regular
// (links followed; a folder, FIFO, socket or device refused without waiting), then
// read_capped, with their failures.
IoResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Copies the rest of `from` (from its position to its end) to `to` at its position; the
// failure of the read or the write. `to` is not flushed.
IoResult<void> copy_contents(File& from, File& to);

// Copies a file's content (not its links: a link source is copied as what it points to).
// With `replace` off an existing destination is AlreadyExists. The copy is flushed.
IoResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

// ---------------------------------------------------------------------------------------
// Names

// Renames, replacing an existing destination file atomically.
IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames only when the destination does not exist (AlreadyExists otherwise); atomic.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes one file or link (never what a link points to).
IoResult<void> remove_file(const std::filesystem::path& path);
// Removes one empty folder; a folder with entries is AlreadyExists ("not empty").
IoResult<void> remove_dir(const std::filesystem::path& path);
// Removes a real folder with everything in it, never following a link: links met inside
// are removed as themselves. A path that is not a folder (a file, a link) is refused with
// kind Other ("Not a directory").
IoResult<void> remove_tree(const std::filesystem::path& path);
// Creates one folder (not its parents); an existing entry is AlreadyExists.
IoResult<void> create_dir(const std::filesystem::path& path);
// Creates the folder and every missing ancestor; an existing folder is success.
IoResult<void> create_dirs(const std::filesystem::path& path);
// The names of a folder's entries ("." and ".." left out), in the system's order.
IoResult<std::vector<std::string>> list_dir(const std::filesystem::path& path);

// Flushes a folder's entries (names created, renamed or removed in it) to the disk.
IoResult<void> flush_dir(const std::filesystem::path& path);

// The canonical absolute form of an existing path: links resolved, "." and ".." removed.
IoResult<std::filesystem::path> canonical(const std::filesystem::path& path);
// The canonical form of the longest existing ancestor of `path` with the missing tail
// appended as given. NotFound when no ancestor exists (a relative path is taken against the
// current folder).
IoResult<std::filesystem::path> canonical_lenient(const std::filesystem::path& path);

// Bytes available to the calling user on the volume that holds `path` (which must exist):
// the volume's free bytes for unprivileged writers, or less where the file system reports a
// block quota of the user's or the group's (effective ids) that leaves less room under its
// hard limit, else its soft one (Linux 5.14 and later, through quotactl_fd). Where the file
// system keeps no quota or will not report one (no quota support, a kernel without
// quotactl_fd, a network or FUSE file system, a project quota), the volume's figure stands
// alone and a full quota shows only when a write fails.
IoResult<std::uint64_t> free_space(const std::filesystem::path& path);

// Marks a folder hidden in the platform's file browser. On Linux hiding is the leading dot
// of the name, so this only checks that the folder exists.
IoResult<void> set_hidden(const std::filesystem::path& path);

// The current process id.
std::uint32_t current_process_id();

// ---------------------------------------------------------------------------------------
// Folders held open
//
// A Dir is an open folder: its descriptor names that folder whatever later happens to the
// path it was opened by. Paths below it are resolved by the kernel from the descriptor,
// refusing a link at every component and never leaving the folder (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; on kernels without openat2, one openat with
// O_NOFOLLOW | O_DIRECTORY per component). The calls then act on a name relative to the
// descriptor of its folder, so what a check saw is what the call uses: a folder swapped
// for a link in between cannot redirect anything.
//
// A link met on the way fails with kind Other and os_code ELOOP; a component that is a file
// with NotFound (ENOTDIR), as the path calls report it. Names given to the *_at calls are
// single components: no '/', no NUL, not "." or ".." (EINVAL otherwise).
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Opens a folder by path; a link as the last component is refused (ELOOP), links above
  // it are followed.
  static IoResult<Dir> open(const std::filesystem::path& path);
  // Opens a folder by path, following links at every component (the launcher's own
  // folders, which a user may well keep behind a link).
  static IoResult<Dir> open_followed(const std::filesystem::path& path);

  // Opens the folder `rel` below this one ('/'-separated components; empty or "." is this
  // folder again). A link at any component is ELOOP; ".." or an absolute path is EXDEV.
  IoResult<Dir> open_beneath(const std::filesystem::path& rel) const;
  // Opens the child folder `name` (one component), never through a link.
  IoResult<Dir> open_child(std::string_view name) const;

  // The metadata of the entry `name` itself (a link is reported as Link).
  IoResult<FileInfo> stat_at(std::string_view name) const;
  // Opens the regular file `name`; a link there is ELOOP, never followed. Anything else that
  // is not a regular file is refused without waiting: a folder with EISDIR, a FIFO, socket
  // or device with kind Other ("Not a regular file", os_code 0), so that no open or read can
  // block on one.
  IoResult<File> open_file_at(std::string_view name, File::Mode mode) const;
  // Creates the file `name` for writing; any existing entry, a link included, is
  // AlreadyExists and is left as it is.
  IoResult<File> create_file_at(std::string_view name) const;
  // Renames `name` to `to_name` in the folder `to` (which may be this one), replacing an
  // existing destination file when asked, else failing with AlreadyExists.
  IoResult<void> rename_at(std::string_view name, const Dir& to, std::string_view to_name,
                           bool replace) const;
  // Removes the file or link `name`.
  IoResult<void> remove_file_at(std::string_view name) const;
  // Removes the empty folder `name`; a folder with entries is AlreadyExists.
  IoResult<void> remove_dir_at(std::string_view name) const;
  // Removes the real folder `name` with everything in it, never following a link (as
  // remove_tree).
  IoResult<void> remove_tree_at(std::string_view name) const;
  // Creates the folder `name`; an existing entry is AlreadyExists.
  IoResult<void> create_dir_at(std::string_view name) const;
  // The names of the folder's entries ("." and ".." left out), in the system's order.
  IoResult<std::vector<std::string>> list() const;
  // Flushes the folder's entries to the disk.
  IoResult<void> flush() const;
  // Writes every pending change of the whole file system that holds the folder to the disk
  // (syncfs), in one call whatever the number of files.
  IoResult<void> sync_filesystem() const;
  // Which folder this is (its device and file number), and how many names it has: 0 once
  // it has been removed.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
  };
  IoResult<Identity> identity() const;
  // The same of the entry `name` itself (a link's own, never what it names).
  IoResult<Identity> identity_at(std::string_view name) const;

  // The path the folder was opened by (joined for those below another): for messages and
  // fault matching only, never used to reach the folder.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend class ExclusiveFileLock;
  Dir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// True for the failure of a call that met a link where a path may have none.
bool is_link_refusal(const IoError& error);
// True for the refusal of an open that found no regular file there: a folder ("Is a
// directory (os error 21)") or a FIFO, socket or device ("Not a regular file").
bool is_not_regular_refusal(const IoError& error);

// ---------------------------------------------------------------------------------------
// Exclusive lock

// An exclusive whole-file lock that never waits. It belongs to one open handle: a second
// handle on the same file, in this process or another one, gets Busy while the first is
// held. The handle is close-on-exec, so a started program never inherits the lock. Closing
// the handle (destruction) releases the lock; a crash releases it with the process.
class ExclusiveFileLock {
 public:
  ExclusiveFileLock() = default;
  ~ExclusiveFileLock();
  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Opens `path` for reading and writing (created when missing, never truncated) and takes
  // the lock. Held elsewhere: Busy. Open failures keep their own kind.
  static IoResult<ExclusiveFileLock> try_acquire(const std::filesystem::path& path);
  // The same for the file `name` in a folder held open; a link at the name is refused
  // (ELOOP), never followed or created through.
  static IoResult<ExclusiveFileLock> try_acquire(const Dir& folder, std::string_view name);
  // The same, but waiting while the lock is held elsewhere (for locks that are only ever
  // held for a moment), at most `limit`: a holder that never lets go (a process stopped or
  // hung while holding it) then gives Busy, "the file is still locked by another handle
  // after {limit} ms". The wait looks at the lock again every few milliseconds.
  static IoResult<ExclusiveFileLock> acquire_waiting(const Dir& folder, std::string_view name,
                                                     std::chrono::milliseconds limit);

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  static IoResult<ExclusiveFileLock> open_at(const Dir& folder, std::string_view name);
  // Takes the lock on an open handle (closed on failure) without waiting.
  static IoResult<ExclusiveFileLock> lock_open(int fd, const std::filesystem::path& path);
  int fd_ = -1;
};

// ---------------------------------------------------------------------------------------
// Fault injection (tests)
//
// Each call above checks its operation before doing anything. An armed fault makes the
// next matching calls fail with the chosen kind without touching the disk. Calls on an open
// File match the path it was opened with, calls on a Dir the folder's path joined with the
// name. Faults are process-wide.
enum class FaultOp : std::uint8_t {
  Open,     // File::open, Dir::open_file_at, Dir::create_file_at, the lock file
  OpenDir,  // Dir::open, open_beneath, open_child
  Read,
  Write,
  Flush,  // File::flush, flush_dir, Dir::flush
  Close,
  Truncate,
  Stat,             // link_status, status, Dir::stat_at, Dir::identity, Dir::identity_at
  Rename,           // both renames (the destination is matched)
  RenameNoReplace,  // only the no-replace one
  Remove,           // files and empty folders
  RemoveTree,
  CreateDir,
  List,
  Copy,  // the destination is matched
  Canonical,
  FreeSpace,
  Lock,
  Sync,  // Dir::sync_filesystem
};

class FsRecorder;

class FaultInjection {
 public:
  // The next `times` calls of `operation` whose path contains `path_contains` (any path when
  // empty) fail with `kind`, after `skip` matching calls have been let through.
  static void fail(FaultOp operation, IoErrorKind kind, int times = 1, std::string_view path_contains = {},
                   int skip = 0);
  // The same with the system's own error for `os_error` (an errno value): its kind, message
  // and code as IoError::from_errno gives them, as the call would have failed by itself.
  static void fail_os(FaultOp operation, int os_error, int times = 1, std::string_view path_contains = {},
                      int skip = 0);
  // Disarms every fault.
  static void clear();
  // How many calls of `operation` were made to fail so far (since the last clear).
  static int injected(FaultOp operation);

  // Used by the calls themselves: whether any fault is armed (one relaxed load), so that
  // they build the path to match only then, and the error to return, if one is armed for
  // them.
  static bool armed();
  static std::optional<IoError> check(FaultOp operation, const std::filesystem::path& path);

  // Sends every change to `recorder` from now on (none: stops). The recorder must outlive
  // its setting; calls under way when it is set or cleared may be missed.
  static void record_to(FsRecorder* recorder);
};

// ---------------------------------------------------------------------------------------
// Recording (tests)
//
// A test can watch every call that changes the disk: each call below that creates, writes,
// truncates, renames, removes or flushes something tells the recorder set with
// FaultInjection::record_to what it did, once it has succeeded (a tree removal that fails
// part way is reported as Failed, since what it removed is not known). While a recorder is
// set the calls are serialised, so the recorder sees them in the order they took effect,
// flushes included. Without one a call pays one relaxed atomic load.
enum class FsEventKind : std::uint8_t {
  Open,        // a file opened (path, fd, mode): created when missing, truncated by its mode
  Write,       // bytes written at the file's position (at its end for Append)
  Truncate,    // the file cut (or grown) to `size`
  FlushFile,   // the file's data made durable
  Rename,      // path -> to, replacing an existing destination file when `replace`
  Unlink,      // one file or link removed
  RemoveDir,   // one empty folder removed
  RemoveTree,  // a folder removed with everything in it
  CreateDir,   // one folder created
  FlushDir,    // a folder's entries made durable
  SyncFs,      // everything pending on the file system that holds `path` made durable
  Failed,      // a change of unknown extent at `path`
};

struct FsEvent {
  FsEventKind kind = FsEventKind::Failed;
  std::filesystem::path path;
  std::filesystem::path to;  // Rename
  int fd = -1;               // Open, Write, Truncate, FlushFile: the descriptor the file is known by
  File::Mode mode = File::Mode::Read;  // Open
  bool replace = false;                // Rename
  std::string_view bytes;              // Write: valid during the call only
  std::uint64_t size = 0;              // Truncate
};

class FsRecorder {
 public:
  virtual ~FsRecorder() = default;
  // Called with the calls serialised; must not call the file layer itself.
  virtual void record(const FsEvent& event) = 0;
};

// Makes Dir::open_beneath walk the components with openat, as on kernels without openat2,
// while it lives (tests of that path).
class ScopedResolveByWalk {
 public:
  ScopedResolveByWalk();
  ~ScopedResolveByWalk();
  ScopedResolveByWalk(const ScopedResolveByWalk&) = delete;
  ScopedResolveByWalk& operator=(const ScopedResolveByWalk&) = delete;

 private:
  bool previous_;
};

// Calls `hook` inside every tree removal (remove_tree, Dir::remove_tree_at) each time the
// walk has gone down into a folder and listed it, with that folder's depth below the
// removed folder (1 for its own subfolders), while it lives: tests act there as another
// program would in the middle of a walk. Process-wide; one at a time.
class ScopedTreeWalkHook {
 public:
  explicit ScopedTreeWalkHook(std::function<void(std::size_t depth)> hook);
  ~ScopedTreeWalkHook();
  ScopedTreeWalkHook(const ScopedTreeWalkHook&) = delete;
  ScopedTreeWalkHook& operator=(const ScopedTreeWalkHook&) = delete;

 private:
  std::function<void(std::size_t)> hook_;
};

// Disarms every fault when it goes out of scope (and when made).
class ScopedFaults {
 public:
  ScopedFaults() { FaultInjection::clear(); }
  ~ScopedFaults() { FaultInjection::clear(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace ravn::platform

// The platform file layer: the few file-system calls the install transactions need, with
// the failure kinds the desktop platform reports (sharing and lock violations included),
// behind a narrow interface. This build implements it on Linux with POSIX calls.
//
// Every call goes through a fault-injection seam: a test can make a named call fail with a
// chosen error kind a number of times (see FaultInjection below). When no fault is armed
// the seam costs one relaxed atomic load.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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

  friend bool operator==(const IoError& a, const IoError& b) { return a.kind == b.kind && a.message == b.message; }
  friend std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace ravn::platform

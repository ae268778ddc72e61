#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/fs.hpp"

namespace ravn::platform {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "not_found";
    case IoErrorKind::AccessDenied:
      return "access_denied";
    case IoErrorKind::SharingViolation:
      return "sharing_violation";
    case IoErrorKind::LockViolation:
      return "lock_violation";
    case IoErrorKind::DiskFull:
      return "disk_full";
    case IoErrorKind::AlreadyExists:
      return "already_exists";
    case IoErrorKind::Busy:
      return "busy";
    case IoErrorKind::InvalidData:
      return "invalid_data";
    case IoErrorKind::Other:
      return "other";
  }
  return "other";
}

IoErrorKind IoError::kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::AccessDenied;
    // A read-only volume stays read-only: it is not a passing denial worth retrying.
    case EROFS:
      return IoErrorKind::Other;
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::DiskFull;
    case EEXIST:
    case ENOTEMPTY:
      return IoErrorKind::AlreadyExists;
    case EWOULDBLOCK:
    case EBUSY:
      return IoErrorKind::Busy;
    case ETXTBSY:
      return IoErrorKind::SharingViolation;
    case EDEADLK:
      return IoErrorKind::LockViolation;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return IoError{kind_of_errno(err), fmt::format("{} (os error {})", msg, err), err};
}

std::string IoError::debug() const {
  return fmt::format("IoError {{ kind: {}, message: \"{}\" }}", io_error_kind_name(kind), message);
}

}  // namespace ravn::platform

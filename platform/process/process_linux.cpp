// Linux implementation of the platform process layer: /proc for the snapshot, posix_spawn
// for starting, waitpid for the end.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/process/process.hpp"

extern char** environ;

namespace ravn::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
// Longest executable path read from /proc; longer ones (never seen in practice) are left out.
constexpr std::size_t kMaxExePath = 64 * 1024;

std::unexpected<IoError> fail(int err) { return std::unexpected(IoError::from_errno(err)); }

std::optional<std::uint32_t> pid_of(std::string_view name) {
  if (name.empty() || name.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0x7fffffffU) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The target of /proc/PID/exe; none when the process is gone, hides it or has none.
std::optional<std::string> read_exe_link(int procfd, std::string_view pid) {
  const std::string link = fmt::format("{}/exe", pid);
  std::string buffer(512, '\0');
  while (buffer.size() <= kMaxExePath) {
    ssize_t n = ::readlinkat(procfd, link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      if (buffer.size() > kDeletedMark.size() && buffer.ends_with(kDeletedMark)) {
        buffer.resize(buffer.size() - kDeletedMark.size());
      }
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

ExitStatus status_of(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus{ExitStatus::Kind::Signalled, WTERMSIG(raw)};
  return ExitStatus{ExitStatus::Kind::Exited, WEXITSTATUS(raw)};
}

// Reaps a child nobody waits for any more, so it does not stay a zombie.
void hand_off_wait(int pid) {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return;  // reaped now, or not ours
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_made = false;
  bool actions_made = false;

  ~SpawnSetup() {
    if (actions_made) ::posix_spawn_file_actions_destroy(&actions);
    if (attr_made) ::posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

IoResult<std::vector<ProcessEntry>> list_processes() {
  DIR* dir = ::opendir("/proc");  // opened close-on-exec
  if (dir == nullptr) return fail(errno);
  const int procfd = ::dirfd(dir);
  std::vector<ProcessEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = ent->d_name;
    auto pid = pid_of(name);
    if (!pid) continue;
    if (auto exe = read_exe_link(procfd, name)) out.push_back(ProcessEntry{*pid, fs::path(std::move(*exe))});
  }
  ::closedir(dir);
  if (err != 0) return fail(err);
  return out;
}

std::expected<fs::path, std::string> running_program_path() {
  auto exe = read_exe_link(AT_FDCWD, "/proc/self");
  if (!exe || exe->empty()) return std::unexpected(std::string("the program's path is unknown"));
  return fs::path(std::move(*exe));
}

std::string ExitStatus::describe() const {
  if (kind == Kind::Exited) return fmt::format("exit status: {}", value);
  const char* abbrev = ::sigabbrev_np(value);
  if (abbrev == nullptr) return fmt::format("signal: {}", value);
  return fmt::format("signal: {} (SIG{})", value, abbrev);
}

Process::~Process() {
  if (pid_ > 0 && !status_) hand_off_wait(pid_);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) hand_off_wait(pid_);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

IoResult<Process> Process::start(const fs::path& program, std::span<const std::string> args,
                                 const fs::path& working_dir) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return std::unexpected(IoError{IoErrorKind::Other, fmt::format("argument {} holds a NUL byte", i)});
    }
  }
  // The child changes folder before it executes the program, so a relative program name
  // would be looked up in the working folder instead of ours.
  std::error_code ec;
  fs::path absolute = fs::absolute(program, ec);
  if (ec) return fail(ec.value());
  const std::string program_text = absolute.string();
  if (program_text.find('\0') != std::string::npos) {
    return std::unexpected(IoError{IoErrorKind::Other, "program path holds a NUL byte"});
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = ::posix_spawnattr_init(&setup.attr); rc != 0) return fail(rc);
  setup.attr_made = true;
  if (int rc = ::posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(rc);
  setup.actions_made = true;

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = ::posix_spawnattr_setsigmask(&setup.attr, &none); rc != 0) return fail(rc);
  if (int rc = ::posix_spawnattr_setsigdefault(&setup.attr, &all); rc != 0) return fail(rc);
  if (int rc = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      rc != 0) {
    return fail(rc);
  }
  if (int rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str()); rc != 0)
    return fail(rc);
  // Descriptors are opened close-on-exec throughout; closing everything above the standard
  // streams also covers those a library opened without the flag.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1); rc != 0) {
    return fail(rc);
  }

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
      rc != 0) {
    return fail(rc);
  }
  return Process(pid);
}

IoResult<ExitStatus> Process::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(ECHILD);
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(r < 0 ? errno : ECHILD);
  }
  status_ = status_of(raw);
  return *status_;
}

IoResult<std::optional<ExitStatus>> Process::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(ECHILD);
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(r < 0 ? errno : ECHILD);
  }
  status_ = status_of(raw);
  return status_;
}

IoResult<void> set_owner_executable(const File& file) {
  struct stat st {};
  if (::fstat(file.native_handle(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError{IoErrorKind::Other, "not a regular file"});
  if ((st.st_mode & S_IXUSR) != 0) return {};
  if (::fchmod(file.native_handle(), (st.st_mode & 07777) | S_IXUSR) != 0) return fail(errno);
  return {};
}

}  // namespace ravn::platform

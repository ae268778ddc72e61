// Linux implementation of the platform process layer: /proc for the snapshot, fork and
// execveat for starting, waitpid for the end.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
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

// What a started child executes: a path (AT_FDCWD, the path, no flags) or an open file
// (its descriptor, "", AT_EMPTY_PATH).
struct ExecTarget {
  int dirfd = AT_FDCWD;
  const char* path = "";
  int flags = 0;
  // The descriptor `dirfd` is a script's: it must stay open across the exec, since the
  // system hands the interpreter "/dev/fd/N" to read the script from.
  bool keep_open = false;
};

// Ends a child that could not execute its program, handing the reason to the parent.
[[noreturn]] void child_fails(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// The child's side of a start, from fork to exec. This process has other threads, whose
// locks the child may find held, so only system calls run here: no allocation, no stdio.
// A failure is written to `report_fd` as the errno value before the child ends.
[[noreturn]] void exec_in_child(const ExecTarget& target, char* const* argv, const char* working_dir,
                                int report_fd) {
  // Handled signals return to the default at exec by themselves; ignored ones would not.
  // Every signal is still blocked here (see spawn_child), so no handler of ours runs in
  // the child before this reset.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fails(report_fd, errno);
  if (::chdir(working_dir) != 0) child_fails(report_fd, errno);
  // Descriptors are opened close-on-exec throughout; marking everything above the standard
  // streams also covers those a library opened without the flag, while the report pipe and
  // the program's own descriptor stay usable up to the exec.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fails(report_fd, errno);
  if (target.keep_open && ::fcntl(target.dirfd, F_SETFD, 0) != 0) child_fails(report_fd, errno);
  ::execveat(target.dirfd, target.path, argv, environ, target.flags);
  child_fails(report_fd, errno);
}

// Starts a child that executes `target` in `working_dir`; its id once the exec happened,
// else the child's error (the child is reaped then). The report pipe closes at the exec,
// so its end of file is the sign of a start.
IoResult<pid_t> spawn_child(const ExecTarget& target, char* const* argv, const char* working_dir) {
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) exec_in_child(target, argv, working_dir, report[1]);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(fork_errno);
  }
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) return pid;
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return fail(n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO);
}

// The checks every start makes before anything is forked, and the argument vector: the
// program's own name first, then `args`. The vector points into `name` and `args`.
IoResult<std::vector<char*>> argument_vector(const std::string& name, std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return std::unexpected(IoError{IoErrorKind::Other, fmt::format("argument {} holds a NUL byte", i)});
    }
  }
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(IoError{IoErrorKind::Other, "program path holds a NUL byte"});
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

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
  // The child changes folder before it executes the program, so a relative program name
  // would be looked up in the working folder instead of ours.
  std::error_code ec;
  fs::path absolute = fs::absolute(program, ec);
  if (ec) return fail(ec.value());
  const std::string program_text = absolute.string();
  auto argv = argument_vector(program_text, args);
  if (!argv) return std::unexpected(std::move(argv.error()));
  auto pid = spawn_child(ExecTarget{AT_FDCWD, program_text.c_str(), 0}, argv->data(), working_dir.c_str());
  if (!pid) return std::unexpected(std::move(pid.error()));
  return Process(*pid);
}

IoResult<Process> Process::start_opened(const File& program, const fs::path& name,
                                        std::span<const std::string> args, const fs::path& working_dir) {
  const std::string name_text = name.string();
  auto argv = argument_vector(name_text, args);
  if (!argv) return std::unexpected(std::move(argv.error()));
  // A script is read by its interpreter through the descriptor, so it is the checked file
  // that runs either way; only a script's descriptor is left open for the program.
  char head[2] = {};
  const bool script =
      ::pread(program.native_handle(), head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  auto pid = spawn_child(ExecTarget{program.native_handle(), "", AT_EMPTY_PATH, script}, argv->data(),
                         working_dir.c_str());
  if (!pid) return std::unexpected(std::move(pid.error()));
  return Process(*pid);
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

// The platform process layer: the running programs and their executable files, starting a
// program, and waiting for it to end. This build implements it on Linux.
//
//   // Is anything running from this folder?
//   auto snapshot = platform::list_processes();            // or an injected snapshot (tests)
//   for (const auto& p : *snapshot) use(p.pid, p.executable);
//
//   // Start a game and wait for its end on a thread of its own.
//   auto game = platform::Process::start(root / "bin/game.exe", args, root / "bin");
//   std::uint32_t pid = game->id();
//   auto status = game->wait();                            // "exit status: 0", "signal: 9"
//
//   // Start the very file that was checked through `file`, whatever its name leads to now.
//   auto checked = platform::Process::start_opened(file, root / "bin/game.exe", args, root / "bin");
//
// Rules:
// - A snapshot lists the processes whose executable file the system reveals (read from
//   /proc/PID/exe); processes that end while the snapshot is taken, deny access or have no
//   executable file (kernel threads) are left out. The " (deleted)" mark the system adds
//   to a replaced or removed executable is stripped, so the path is the file's last name.
// - `Process::start` never goes through a shell: the argument list is passed as given, one
//   string per argument. The program gets the caller's environment and standard streams and
//   nothing else: every other descriptor is closed in the child, so a started program
//   never holds an install lock, a socket or a half-written file of the caller. Signal
//   dispositions and the signal mask are reset to the defaults (a caller that ignores
//   SIGPIPE would otherwise hand that on).
// - Downloaded files carry no execute bit; `set_owner_executable` adds the owner's bit to one
//   checked file, through the descriptor it was checked by, right before it is started
//   (mode only, content untouched).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"

namespace ravn::platform {

// ---------------------------------------------------------------------------------------
// Running processes

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::filesystem::path executable;  // absolute, as the system names it

  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// A snapshot of the running processes, in the system's order (ascending ids). Fails only
// when the process table cannot be read at all (Io error of opening or reading /proc).
IoResult<std::vector<ProcessEntry>> list_processes();

// Where a caller takes its snapshots from: `list_processes` normally, a fixed list or a
// failure in tests.
using ProcessSnapshot = std::function<IoResult<std::vector<ProcessEntry>>()>;

// This program's own executable file, absolute, with the " (deleted)" mark stripped as in a
// snapshot: after a self-update replaced the file, the path names the new one. Failure:
// "the program's path is unknown".
std::expected<std::filesystem::path, std::string> running_program_path();

// ---------------------------------------------------------------------------------------
// Started programs

// How a program ended.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signalled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number

  bool success() const { return kind == Kind::Exited && value == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)".
  std::string describe() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started program. Move-only. A Process dropped before its program was waited for hands
// the wait to a background thread, so an ended program never stays behind as a zombie.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `program` (made absolute against the current folder first) with `args` as its
  // arguments after the program's own name, in `working_dir`.
  // Failures: the system's error of the start (NotFound for a missing program or working
  // folder, AccessDenied for a file that may not be executed, ...); kind Other
  // "argument {} holds a NUL byte" (0-based index) for an argument that cannot be passed.
  static IoResult<Process> start(const std::filesystem::path& program, std::span<const std::string> args,
                                 const std::filesystem::path& working_dir);
  // Starts the open file `program` itself, not what its name leads to by now, so a file
  // checked through this descriptor is the file that runs; `name` is passed as the
  // program's own name (argument 0). The descriptor closes at the exec like every other,
  // so a binary never holds it; a script ("#!") keeps it open, since its interpreter reads
  // the script through it ("/dev/fd/N"). Failures as for `start`; "program path holds a
  // NUL byte" is about `name`.
  static IoResult<Process> start_opened(const File& program, const std::filesystem::path& name,
                                        std::span<const std::string> args,
                                        const std::filesystem::path& working_dir);

  bool valid() const { return pid_ > 0; }
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

  // Blocks until the program ends and returns how it ended; once known, the same status is
  // returned again. Call it from one thread at a time. Fails with the system's error when
  // the process is not a child of this one (or was already reaped elsewhere).
  IoResult<ExitStatus> wait();
  // Returns at once: none while the program runs.
  IoResult<std::optional<ExitStatus>> try_wait();

 private:
  explicit Process(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Adds the owner's execute bit to an open file: the one that was checked, so a name
// swapped in the meantime cannot receive it. Content and the other mode bits stay; a file
// that is not a regular file is refused with kind Other "not a regular file".
IoResult<void> set_owner_executable(const File& file);

}  // namespace ravn::platform

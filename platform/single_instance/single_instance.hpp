// One running program per user: the first start holds a lock for its whole life and listens
// on a Unix socket, a later start hands its arguments over to it and ends.
//
//   auto guard = SingleInstance::acquire(*instance_socket_dir(), argv_list);
//   if (!guard) fail(guard.error());                  // socket folder unusable: text
//   if (guard->forwarded()) return 0;                 // the running instance has the args
//   guard->listen([](std::vector<std::string> args) { /* any thread: marshal */ });
//
// Rules:
// - The socket "instance.sock" lives in a folder of the user's runtime folder
//   ($XDG_RUNTIME_DIR/RavnLauncher), else in the folder "instance" of the launcher's own state
//   folder: both are the user's own, so no other user can create the folder first. The folder
//   is created with mode 0700; an existing folder is used only when it is a real folder (not
//   a link) owned by the user with no access for group or others, otherwise acquire fails
//   with "instance folder {} is not private to this user". So no other user can place,
//   replace or reach the socket.
// - Both ends check the peer's user id (SO_PEERCRED): a listener of another user is never
//   sent the arguments, and a connection from another user is closed unread.
// - The first instance is the one that holds "instance.lock" in the folder: starts at the
//   same moment, or after a crash, never make two. Only the holder binds or removes
//   "instance.sock", so a socket file a crashed instance left is removed by the next first
//   instance. A start decides under "start.lock" (held a moment, waited for), which a first
//   instance keeps until it listens: a start that finds the instance lock taken finds the
//   socket listening. The wait for "start.lock" has a limit (kStartLockWait, far beyond what
//   a first instance needs to listen even on a loaded machine), so a start stopped or hung
//   while holding it, or any other process holding the file, cannot make every later start
//   wait for ever unseen: the later start fails instead, naming the lock.
// - A second start connects, sends its argument list and waits for the one-byte answer, so
//   it ends only once the first instance has the arguments.
// - Messages are capped: at most kMaxArgs arguments and kMaxMessageBytes in all; a larger or
//   malformed message is dropped unanswered. The listener serves its connections side by
//   side, each with one deadline for its whole message (`kMessageDeadline` from its accept),
//   so a client that sends slowly or nothing neither holds the next one up nor stays past
//   its deadline. At most kMaxPendingConnections are read at once; a connection beyond them
//   is closed unread.
// - `listen` calls back on the guard's own thread; the guard's destructor stops that thread,
//   removes the socket file and then lets go of the lock. The lock's descriptor is
//   close-on-exec, so a started game never keeps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.hpp"

namespace ravn::platform {

inline constexpr std::size_t kMaxArgs = 256;
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kMessageDeadline{2000};
inline constexpr std::size_t kMaxPendingConnections = 16;
inline constexpr std::chrono::milliseconds kStartLockWait{60'000};

// The folder that holds the instance socket: $XDG_RUNTIME_DIR/RavnLauncher when that
// variable names an absolute folder, else `state_dir`/instance.
std::filesystem::path instance_socket_dir(const std::filesystem::path& state_dir);

// The wire form of an argument list (count, then each argument, lengths as 4-byte little
// endian) and its reading; none for a malformed or over-cap message.
std::string encode_instance_args(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> decode_instance_args(std::string_view bytes);

// Calls `hook` inside every `acquire`, once per round that found the instance lock taken,
// after that round let go of "start.lock" and before it connects to the socket (rounds
// count from 0), while it lives: tests end the first instance there, as it may end on its
// own at that moment. Process-wide; one at a time.
class ScopedInstanceRoundHook {
 public:
  explicit ScopedInstanceRoundHook(std::function<void(int round)> hook);
  ~ScopedInstanceRoundHook();
  ScopedInstanceRoundHook(const ScopedInstanceRoundHook&) = delete;
  ScopedInstanceRoundHook& operator=(const ScopedInstanceRoundHook&) = delete;

 private:
  std::function<void(int)> hook_;
};

class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> args)>;

  // Becomes the first instance (lock held, listening socket bound, not yet accepting) or
  // forwards `args` to the running one. Failures: the folder's text above; "instance lock: "
  // with the lock file's name (or "open folder") and the system's text when a lock file
  // cannot be opened or locked; "instance lock: {dir}/start.lock is held by another start
  // that did not finish; end that start (or what holds the file) and start again" when
  // "start.lock" is still held after `start_wait`; "instance socket: " and the system's text
  // for a socket call that fails.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::filesystem::path& dir, const std::vector<std::string>& args,
      std::chrono::milliseconds start_wait = kStartLockWait);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when the arguments went to a running instance; this process should end with 0.
  bool forwarded() const { return !instance_lock_.held(); }
  // Starts accepting second starts; each one's argument list goes to `callback`. A
  // connection whose message is not complete `deadline` after its accept is closed unread.
  void listen(Callback callback, std::chrono::milliseconds deadline = kMessageDeadline);

 private:
  SingleInstance() = default;
  void serve(std::stop_token stop);

  ExclusiveFileLock instance_lock_;  // held by the first instance only
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Callback callback_;
  std::chrono::milliseconds deadline_ = kMessageDeadline;
  std::jthread thread_;
};

}  // namespace ravn::platform

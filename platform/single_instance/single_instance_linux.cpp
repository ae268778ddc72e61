#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/single_instance/single_instance.hpp"

namespace ravn::platform {
namespace {

constexpr std::string_view kInstanceLock = "instance.lock";
constexpr std::string_view kStartLock = "start.lock";

// The hook of ScopedInstanceRoundHook; none outside the tests that set one.
std::atomic<const std::function<void(int)>*> g_round_hook{nullptr};

std::string sys_error(std::string_view what) {
  return fmt::format("instance socket: {}: {}", what, std::strerror(errno));
}

std::string lock_error(std::string_view what, const IoError& error) {
  return fmt::format("instance lock: {}: {}", what, error.message);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Folder checks on the descriptor of the folder itself, so a swap after the check changes
// nothing about what was checked.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("mkdir"));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string refusal = fmt::format("instance folder {} is not private to this user", dir.string());
  if (fd < 0) return std::unexpected(refusal);
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
  close(fd);
  if (!ok) return std::unexpected(refusal);
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path instance_socket_dir(const std::filesystem::path& state_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "RavnLauncher";
  return state_dir / "instance";
}

std::string encode_instance_args(const std::vector<std::string>& args) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

std::optional<std::vector<std::string>> decode_instance_args(std::string_view bytes) {
  if (bytes.size() > kMaxMessageBytes) return std::nullopt;
  std::uint32_t count = 0;
  if (!get_u32(bytes, count) || count > kMaxArgs) return std::nullopt;
  std::vector<std::string> args;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!get_u32(bytes, len) || len > bytes.size()) return std::nullopt;
    args.emplace_back(bytes.substr(0, len));
    bytes.remove_prefix(len);
  }
  if (!bytes.empty()) return std::nullopt;
  return args;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& dir, const std::vector<std::string>& args,
    std::chrono::milliseconds start_wait) {
  // The state folder may not exist yet on a first start; the instance folder itself is
  // checked below.
  std::error_code ignored;
  std::filesystem::create_directories(dir.parent_path(), ignored);
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  std::filesystem::path path = dir / "instance.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return std::unexpected("instance socket: path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  std::string message = encode_instance_args(args);
  if (message.size() > kMaxMessageBytes || args.size() > kMaxArgs) {
    return std::unexpected("instance socket: argument list too long");
  }

  // Which start is first is decided by a lock, never by the socket: the first instance
  // holds kInstanceLock for its whole life (the system drops it when the process ends, on a
  // crash too), and only its holder binds or removes the socket file. Every start decides
  // under kStartLock, which a first instance keeps until it listens, so a start that finds
  // the instance lock taken also finds the socket listening.
  auto folder = Dir::open(dir);
  if (!folder) return std::unexpected(lock_error("open folder", folder.error()));
  for (int round = 0; round < 3; ++round) {
    auto deciding = ExclusiveFileLock::acquire_waiting(*folder, kStartLock, start_wait);
    if (!deciding && deciding.error().kind == IoErrorKind::Busy) {
      return std::unexpected(fmt::format(
          "instance lock: {} is held by another start that did not finish; end that start (or what holds "
          "the file) and start again",
          (dir / kStartLock).string()));
    }
    if (!deciding) return std::unexpected(lock_error(kStartLock, deciding.error()));
    auto first = ExclusiveFileLock::try_acquire(*folder, kInstanceLock);
    if (first) {
      // Whatever socket file is there was left by an instance that has ended.
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sys_error("unlink"));
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return std::unexpected(sys_error("socket"));
      auto guard = std::unique_ptr<SingleInstance>(new SingleInstance());
      guard->listen_fd_ = fd;
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(sys_error("bind"));
      guard->socket_path_ = path;
      if (::listen(fd, 16) != 0) return std::unexpected(sys_error("listen"));
      if (pipe2(guard->wake_fd_, O_CLOEXEC) != 0) return std::unexpected(sys_error("pipe"));
      guard->instance_lock_ = std::move(*first);
      return guard;
    }
    if (first.error().kind != IoErrorKind::Busy)
      return std::unexpected(lock_error(kInstanceLock, first.error()));
    deciding->release();
    if (const auto* hook = g_round_hook.load(std::memory_order_acquire)) (*hook)(round);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sys_error("socket"));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!peer_is_us(fd)) {
        close(fd);
        return std::unexpected("instance socket: the listener belongs to another user");
      }
      bool sent = write_all(fd, message) && shutdown(fd, SHUT_WR) == 0;
      char ack = 0;
      pollfd p{fd, POLLIN, 0};
      bool acked = sent && poll(&p, 1, 10'000) == 1 && recv(fd, &ack, 1, 0) == 1;
      close(fd);
      if (!acked) return std::unexpected("instance socket: the running instance did not answer");
      return std::unique_ptr<SingleInstance>(new SingleInstance());
    }
    int connect_errno = errno;
    close(fd);
    // Refused or gone: the first instance has ended since its lock was seen (decide again),
    // or it lives with a socket that does not answer (never taken over: it is not ours).
    if (connect_errno != ECONNREFUSED && connect_errno != ENOENT) {
      errno = connect_errno;
      return std::unexpected(sys_error("connect"));
    }
  }
  return std::unexpected("instance socket: the running instance cannot be reached");
}

ScopedInstanceRoundHook::ScopedInstanceRoundHook(std::function<void(int)> hook) : hook_(std::move(hook)) {
  g_round_hook.store(&hook_, std::memory_order_release);
}
ScopedInstanceRoundHook::~ScopedInstanceRoundHook() {
  g_round_hook.store(nullptr, std::memory_order_release);
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    thread_.request_stop();
    char b = 1;
    (void)!write(wake_fd_[1], &b, 1);
    thread_.join();
  }
  // The socket file goes before the instance lock (a member, released after this body),
  // so it never removes the socket of the next first instance.
  if (listen_fd_ >= 0) close(listen_fd_);
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
  for (int fd : wake_fd_) {
    if (fd >= 0) close(fd);
  }
}

void SingleInstance::listen(Callback callback, std::chrono::milliseconds deadline) {
  if (forwarded() || thread_.joinable()) return;
  callback_ = std::move(callback);
  deadline_ = deadline;
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

namespace {

struct Pending {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string bytes;
};

}  // namespace

// One thread serves every connection: a poll over the listening socket, the wake pipe and
// the connections being read, woken at the nearest deadline.
void SingleInstance::serve(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::vector<Pending> pending;
  auto drop = [&](std::size_t i) {
    close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    int timeout = -1;
    const auto now = Clock::now();
    for (const Pending& c : pending) {
      fds.push_back({c.fd, POLLIN, 0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      left = std::max<decltype(left)>(left, 0);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    // Connections first, from the back so that erasing keeps the indexes below valid.
    for (std::size_t i = pending.size(); i-- > 0;) {
      Pending& c = pending[i];
      if (fds[i + 2].revents != 0) {
        char chunk[4096];
        ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n > 0) {
          c.bytes.append(chunk, static_cast<std::size_t>(n));
          if (c.bytes.size() > kMaxMessageBytes) drop(i);
          continue;
        }
        if (n == 0) {
          if (auto args = decode_instance_args(c.bytes)) {
            callback_(std::move(*args));
            char ack = 1;
            write_all(c.fd, std::string_view(&ack, 1));
          }
        }
        drop(i);
      } else if (Clock::now() >= c.deadline) {
        drop(i);
      }
    }
    if (fds[0].revents != 0) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!peer_is_us(fd) || pending.size() >= kMaxPendingConnections) {
        close(fd);
        continue;
      }
      pending.push_back({fd, Clock::now() + deadline_, {}});
    }
  }
  for (const Pending& c : pending) close(c.fd);
}

}  // namespace ravn::platform

#include "platform/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

#include "testsupport/base/bounded.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::platform {
namespace {

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  test::TempDir tmp;
  auto dir = tmp.path() / "rt";
  auto first = SingleInstance::acquire(dir, {"prog"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE((*first)->forwarded());
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  std::promise<std::vector<std::string>> got;
  (*first)->listen([&](std::vector<std::string> args) { got.set_value(std::move(args)); });
  std::vector<std::string> sent = {"/usr/bin/prog", "--launch", "sample", std::string("a\0b", 3), ""};
  auto second = SingleInstance::acquire(dir, sent);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)->forwarded());
  // The second start returns only after the first has the arguments.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(f.get(), sent);
}

// What a crashed instance leaves: a socket file that refuses connections.
void leave_stale_socket(const std::filesystem::path& dir) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsTakenOver) {
  test::TempDir tmp;
  auto dir = tmp.path() / "rt";
  {
    auto first = SingleInstance::acquire(dir, {});
    ASSERT_TRUE(first);
  }
  leave_stale_socket(dir);
  auto again = SingleInstance::acquire(dir, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE((*again)->forwarded());
}

// One start of a race, in a child process forked from the test: waits with the others
// until the parent closes `go`, acquires, writes its folder's number and what it became to
// `said` ('F' first, 'S' forwarded, 'E' failed) and, when first, listens and stays until
// the parent closes `end`, so every other start of its folder meets it. Never returns.
[[noreturn]] void race_start(const std::filesystem::path& dir, char folder, int go, int end, int said) {
  char b = 0;
  while (read(go, &b, 1) > 0) {
  }
  auto guard = SingleInstance::acquire(dir, {"prog", "--launch", "sample"});
  const char verdict = !guard ? 'E' : (*guard)->forwarded() ? 'S' : 'F';
  if (!guard) std::fprintf(stderr, "start failed: %s\n", guard.error().c_str());
  if (verdict == 'F') (*guard)->listen([](std::vector<std::string>) {});
  const char message[2] = {folder, verdict};  // one write: never torn on a pipe
  if (write(said, message, 2) != 2) _exit(3);
  if (verdict == 'F') {
    while (read(end, &b, 1) > 0) {
    }
    guard->reset();  // removes the socket file, as a first instance does when it ends
  }
  _exit(0);
}

// A child process forked from the test that runs `take` (what it takes stays held until the
// child ends), reports the verdict `take` returns and then waits until `release`: the test
// reads the verdict as a latch, never sleeping on a guess.
class HolderProcess {
 public:
  template <class F>
  explicit HolderProcess(F take) {
    if (pipe2(said_, O_CLOEXEC) != 0 || pipe2(end_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(end_[1]);
      const char verdict = take();
      if (write(said_[1], &verdict, 1) != 1) _exit(3);
      char b = 0;
      while (read(end_[0], &b, 1) > 0) {
      }
      _exit(0);
    }
    close(end_[0]);
    end_[0] = -1;
    if (pid_ > 0 && read(said_[0], &verdict_, 1) != 1) verdict_ = 0;
  }
  ~HolderProcess() {
    release();
    for (int fd : said_) {
      if (fd >= 0) close(fd);
    }
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  // 0 when the child could not be started or said nothing.
  char verdict() const { return verdict_; }
  // Lets the child go; true when it ended with status 0.
  bool release() {
    if (end_[1] >= 0) close(end_[1]);
    end_[1] = -1;
    if (pid_ <= 0) return false;
    int status = -1;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int said_[2] = {-1, -1};
  int end_[2] = {-1, -1};
  pid_t pid_ = -1;
  char verdict_ = 0;
};

// Which start is first is decided by a lock, not by the socket: while the first instance
// lives, a start that finds its socket refusing connections (as a socket is for a moment
// between its bind and its listen) neither becomes a second first instance nor takes the
// socket over.
TEST(SingleInstance, ASocketThatRefusesWhileTheFirstInstanceLivesMakesNoSecondFirst) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "rt";
  HolderProcess first([&] {
    auto guard = SingleInstance::acquire(dir, {});
    const char verdict = guard && !(*guard)->forwarded() ? 'F' : 'E';
    if (guard) (void)guard->release();  // held until the child ends
    return verdict;
  });
  ASSERT_EQ(first.verdict(), 'F');
  std::filesystem::remove(dir / "instance.sock");
  leave_stale_socket(dir);

  auto second = SingleInstance::acquire(dir, {"prog"});
  ASSERT_FALSE(second) << "forwarded: " << (*second)->forwarded();
  EXPECT_EQ(second.error(), "instance socket: the running instance cannot be reached");
  EXPECT_TRUE(first.release());
}

// The first instance may end at any moment, also between a later start's failed try of the
// instance lock and its connect: its socket is then gone (removed on the way out) or
// refuses (left by a crash). The later start decides again and becomes the first instance
// instead of failing. The first instance is a real process, ended at the hook.
TEST(SingleInstance, AStartThatMeetsTheFirstInstancesExitBetweenItsRoundsBecomesTheFirst) {
  for (const bool socket_left : {false, true}) {
    SCOPED_TRACE(socket_left ? "socket file left (refused)" : "socket file removed (gone)");
    test::TempDir tmp;
    const auto dir = tmp.path() / "rt";
    HolderProcess first([&] {
      auto guard = SingleInstance::acquire(dir, {});
      const char verdict = guard && !(*guard)->forwarded() ? 'F' : 'E';
      if (guard) (void)guard->release();  // held until the child ends, its socket file left
      return verdict;
    });
    ASSERT_EQ(first.verdict(), 'F');
    std::vector<int> rounds;
    ScopedInstanceRoundHook hook([&](int round) {
      rounds.push_back(round);
      if (round != 0) return;
      EXPECT_TRUE(first.release());
      if (!socket_left) std::filesystem::remove(dir / "instance.sock");
    });

    auto second = SingleInstance::acquire(dir, {"prog"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE((*second)->forwarded());
    EXPECT_EQ(rounds, std::vector<int>{0});
    EXPECT_TRUE(std::filesystem::exists(dir / "instance.sock"));
  }
}

// Starts at the same moment, in real processes: in each of many instance folders several
// starts race, all folders at once (a race per folder; all of them together keep the test
// short). Each folder must get exactly one first instance, without and with the socket
// file of a crashed instance in the way.
TEST(SingleInstance, StartsAtTheSameMomentMakeExactlyOneFirstInstance) {
  constexpr int kFolders = 10;
  constexpr int kStarts = 4;
  test::TempDir tmp;
  std::vector<std::filesystem::path> dirs;
  for (int f = 0; f < kFolders; ++f) {
    dirs.push_back(tmp.path() / fmt::format("rt{}", f));
    // Made beforehand, so a stale socket can be put there.
    auto made = SingleInstance::acquire(dirs.back(), {});
    ASSERT_TRUE(made) << made.error();
  }
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale socket" : "no socket");
    if (stale) {
      for (const auto& dir : dirs) leave_stale_socket(dir);
    }
    int go[2];
    int end[2];
    int said[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC) | pipe2(end, O_CLOEXEC) | pipe2(said, O_CLOEXEC), 0);
    std::vector<pid_t> starts;
    for (int f = 0; f < kFolders; ++f) {
      for (int i = 0; i < kStarts; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          // Only the parent holds the write ends of the latches: a child sees their end of
          // file once the parent closes them.
          close(go[1]);
          close(end[1]);
          race_start(dirs[f], static_cast<char>(f), go[0], end[0], said[1]);
        }
        starts.push_back(pid);
      }
    }
    close(go[1]);  // all go at once
    std::vector<std::string> verdicts(kFolders);
    for (int n = 0; n < kFolders * kStarts; ++n) {
      pollfd p{said[0], POLLIN, 0};
      char message[2];
      // A child that hangs fails the test instead of holding it up.
      if (poll(&p, 1, 20'000) != 1 || read(said[0], message, 2) != 2) break;
      verdicts[static_cast<std::size_t>(message[0])].push_back(message[1]);
    }
    close(end[1]);
    for (int fd : {go[0], end[0], said[0], said[1]}) close(fd);
    for (int f = 0; f < kFolders; ++f) {
      std::sort(verdicts[f].begin(), verdicts[f].end());
      EXPECT_EQ(verdicts[f], "F" + std::string(kStarts - 1, 'S')) << "folder " << f;
    }
    for (pid_t pid : starts) {
      int status = -1;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// A start that stopped or hung while deciding (or any process holding "start.lock") must not
// make every later start wait unseen for ever: the later start gives up after its bound and
// names the lock. The holder is a real process, which takes the lock and then waits until
// the test lets it go.
TEST(SingleInstance, AStartLockHeldByAnotherProcessEndsTheWaitWithALineNamingIt) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "rt";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  HolderProcess holder([&] {
    auto folder = Dir::open(dir);
    if (!folder) return 'E';
    auto taken = ExclusiveFileLock::try_acquire(*folder, "start.lock");
    if (!taken) return 'E';
    (void)new ExclusiveFileLock(std::move(*taken));  // held until the child ends
    return 'L';
  });
  ASSERT_EQ(holder.verdict(), 'L');

  // Without a bound the start would wait as long as the holder lives: the test ends itself
  // long before that.
  auto start = test::finished_or_stop(
      [&] { return SingleInstance::acquire(dir, {"prog"}, std::chrono::milliseconds(500)); },
      "a start behind a held start.lock", std::chrono::seconds(60));
  ASSERT_FALSE(start) << "forwarded: " << (*start)->forwarded();
  EXPECT_EQ(start.error(), "instance lock: " + (dir / "start.lock").string() +
                               " is held by another start that did not finish; end that start (or what "
                               "holds the file) and start again");
  EXPECT_FALSE(std::filesystem::exists(dir / "instance.sock"));

  EXPECT_TRUE(holder.release());
  // Once the holder has let go, a start decides at once and becomes the first instance.
  auto after = SingleInstance::acquire(dir, {"prog"}, std::chrono::milliseconds(500));
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE((*after)->forwarded());
}

TEST(SingleInstance, FolderOpenToOthersOrALinkIsRefused) {
  test::TempDir tmp;
  auto open_dir = tmp.path() / "open";
  std::filesystem::create_directory(open_dir);
  chmod(open_dir.c_str(), 0777);
  auto r = SingleInstance::acquire(open_dir, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is not private to this user"), std::string::npos);

  auto real = tmp.path() / "real";
  std::filesystem::create_directory(real);
  chmod(real.c_str(), 0700);
  std::filesystem::create_directory_symlink(real, tmp.path() / "link");
  EXPECT_FALSE(SingleInstance::acquire(tmp.path() / "link", {}));
}

// A client of the same user that connects to the listener's socket.
int connect_to(const std::filesystem::path& dir) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  std::copy(path.begin(), path.end(), addr.sun_path);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// True once the listener has closed the connection (read end: EOF or reset).
bool closed_by_listener(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) != 1) return false;
  char b = 0;
  return recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

TEST(SingleInstance, ASlowClientDoesNotHoldUpASecondStart) {
  test::TempDir tmp;
  auto dir = tmp.path() / "rt";
  auto first = SingleInstance::acquire(dir, {"prog"});
  ASSERT_TRUE(first) << first.error();
  std::promise<std::vector<std::string>> got;
  // A deadline far beyond the test: the slow client is still being read when the second
  // start is served.
  (*first)->listen([&](std::vector<std::string> args) { got.set_value(std::move(args)); },
                   std::chrono::minutes(10));
  int slow = connect_to(dir);
  ASSERT_EQ(send(slow, "\x01", 1, MSG_NOSIGNAL), 1);

  auto second = SingleInstance::acquire(dir, {"prog", "--launch", "sample"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)->forwarded());
  EXPECT_EQ(got.get_future().get(), (std::vector<std::string>{"prog", "--launch", "sample"}));
  EXPECT_FALSE(closed_by_listener(slow, 0)) << "the slow client was cut off to serve the next";
  close(slow);
}

TEST(SingleInstance, OneDeadlineCoversTheWholeMessage) {
  test::TempDir tmp;
  auto dir = tmp.path() / "rt";
  auto first = SingleInstance::acquire(dir, {"prog"});
  ASSERT_TRUE(first) << first.error();
  std::atomic<bool> called{false};
  (*first)->listen([&](std::vector<std::string>) { called = true; }, std::chrono::milliseconds(300));
  // A message of one long argument, sent a byte at a time, each byte well within any per-read
  // time-out: the connection is closed once the whole message's deadline has passed.
  std::string wire = encode_instance_args({std::string(1000, 'x')});
  int fd = connect_to(dir);
  bool closed = false;
  for (std::size_t i = 0; i < wire.size() && !closed; ++i) {
    if (send(fd, wire.data() + i, 1, MSG_NOSIGNAL) != 1) break;
    closed = closed_by_listener(fd, 20);
  }
  EXPECT_TRUE(closed || closed_by_listener(fd, 0));
  close(fd);
  EXPECT_FALSE(called);
}

TEST(SingleInstance, TheSocketFolderIsTheUsersOwn) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(instance_socket_dir("/home/u/.local/state/RavnLauncher"),
            "/home/u/.local/state/RavnLauncher/instance");
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(instance_socket_dir("/s"), "/s/instance");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(instance_socket_dir("/s"), "/run/user/1000/RavnLauncher");
  if (restore) {
    ::setenv("XDG_RUNTIME_DIR", restore->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // The state folder need not exist yet.
  test::TempDir tmp;
  auto guard = SingleInstance::acquire(tmp.path() / "state" / "RavnLauncher" / "instance", {});
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_FALSE((*guard)->forwarded());
}

TEST(SingleInstance, MalformedMessagesAreDropped) {
  std::vector<std::string> args = {"a", "bc"};
  std::string wire = encode_instance_args(args);
  EXPECT_EQ(decode_instance_args(wire), args);
  EXPECT_FALSE(decode_instance_args(wire.substr(0, wire.size() - 1)));
  EXPECT_FALSE(decode_instance_args(wire + "x"));
  EXPECT_FALSE(decode_instance_args(std::string("\xff\xff\xff\x7f", 4)));
  std::string huge_len = encode_instance_args({"x"});
  huge_len[4] = '\xff';
  EXPECT_FALSE(decode_instance_args(huge_len));
}

}  // namespace
}  // namespace ravn::platform

#include "platform/single_instance/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <optional>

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

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsTakenOver) {
  test::TempDir tmp;
  auto dir = tmp.path() / "rt";
  {
    auto first = SingleInstance::acquire(dir, {});
    ASSERT_TRUE(first);
  }
  // A bound socket whose process is gone leaves a file that refuses connections.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  auto again = SingleInstance::acquire(dir, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE((*again)->forwarded());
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

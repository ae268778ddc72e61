#include "platform/single_instance/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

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

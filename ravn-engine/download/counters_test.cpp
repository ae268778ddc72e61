#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ravn-engine/download/download.hpp"

namespace ravn {
namespace {

TEST(DownloadCounters, AddAndSetFollowTheBytesOnDisk) {
  DownloadCounters c;
  c.add("a.bin", 100);  // a new key is created with the count
  EXPECT_EQ(c.file_bytes("a.bin"), 100u);
  EXPECT_EQ(c.bytes_done.load(), 100u);
  c.set("b.bin", 500);
  c.set("b.bin", 200);  // lowered by 300
  EXPECT_EQ(c.bytes_done.load(), 300u);
  c.set("never.bin", 0);  // nothing moves
  EXPECT_EQ(c.bytes_done.load(), 300u);
  EXPECT_EQ(c.file_bytes("never.bin"), 0u);

  // A lowering larger than the total stops at 0 instead of wrapping.
  c.bytes_done = 50;
  c.set("b.bin", 0);
  EXPECT_EQ(c.bytes_done.load(), 0u);
}

TEST(DownloadCounters, ConcurrentWritersKeepTheSum) {
  DownloadCounters c;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      const std::string key = "f" + std::to_string(t);
      for (int i = 0; i < 1000; ++i) c.add(key, 3);
      c.set(key, 1000);
    });
  }
  threads.clear();
  EXPECT_EQ(c.bytes_done.load(), 4000u);
}

}  // namespace
}  // namespace ravn

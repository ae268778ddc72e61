#include "launcher/cache/cache.hpp"

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

namespace rt = ravn::test;

TEST(DirSize, CountsFilesAndNeverFollowsALink) {
  rt::TempDir dir;
  rt::write_file(dir / "c/catalog.json", std::string(1000, 'x'));
  rt::write_file(dir / "c/assets/a", std::string(24, 'x'));
  rt::write_file(dir / "big/blob", std::string(100000, 'x'));
  EXPECT_EQ(dir_size(dir / "c"), 1024U);
  std::filesystem::create_directory_symlink(dir / "big", dir / "c/link");
  const auto link_size = platform::link_status(dir / "c/link")->size;
  EXPECT_EQ(dir_size(dir / "c"), 1024U + link_size);
  EXPECT_LT(link_size, 100000U);
  EXPECT_EQ(dir_size(dir / "missing"), 0U);
}

TEST(LossyPathText, ReplacesBytesThatAreNotText) {
  EXPECT_EQ(lossy_path_text("/home/u/caf\xc3\xa9"), "/home/u/caf\xc3\xa9");
  EXPECT_EQ(lossy_path_text("/home/\xff/x"), "/home/\xef\xbf\xbd/x");
}

class Cache : public test::LauncherFixture {};

TEST_F(Cache, ClearRemovesOnlyArtworkAndPublishes) {
  start();
  rt::write_file(config.local_dir / "cache/catalog.json", std::string(1000, 'x'));
  EXPECT_TRUE(clear_cache(*launcher));  // no artwork folder yet: success
  EXPECT_EQ(sink->snapshots().size(), 1U);
  rt::write_file(config.assets_dir() / "img", "image");
  EXPECT_EQ(cache_info(*launcher).bytes, 1005U);
  EXPECT_EQ(cache_info(*launcher).path, (config.local_dir / "cache").string());
  EXPECT_TRUE(clear_cache(*launcher));
  EXPECT_EQ(cache_info(*launcher).bytes, 1000U);
  EXPECT_FALSE(platform::link_status(config.assets_dir()));
}

}  // namespace
}  // namespace ravn::launcher

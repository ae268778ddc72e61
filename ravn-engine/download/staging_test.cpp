#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "ravn-engine/download/download.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn {
namespace {

TEST(StagingPaths, LiveUnderTheStagingKeyInsideTheStateFolder) {
  test::TempDir dir;
  const auto root = dir.path();
  EXPECT_EQ(part_path(root, "01HKEY", "bin/game.exe").value(),
            root / ".ravn" / "staging" / "01HKEY" / "parts" / "bin" / "game.exe");
  EXPECT_EQ(staged_file_path(root, "01HKEY", "bin/game.exe").value(),
            root / ".ravn" / "staging" / "01HKEY" / "files" / "bin" / "game.exe");
  EXPECT_FALSE(std::filesystem::exists(root / ".ravn"));  // nothing is created

  for (auto [key, rel] : {std::pair{"01HKEY", "../escape"},
                          {"01HKEY", "a//b"},
                          {"..", "a"},
                          {"", "a"},
                          {"01HKEY", "a/./b"},
                          {"01HKEY", ""}}) {
    auto part = part_path(root, key, rel);
    ASSERT_FALSE(part) << key << " " << rel;
    EXPECT_TRUE(part.error().is<EngineError::UnsafeLocation>());
    EXPECT_FALSE(staged_file_path(root, key, rel));
  }
}

}  // namespace
}  // namespace ravn

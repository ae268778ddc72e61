#include <gtest/gtest.h>

#include <string>

#include "ravn-engine/fsx/fsx.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn {
namespace {

using test::TempDir;
using test::write_file;

TEST(HashFile, ReturnsTheUnfinishedStateAndTheByteCount) {
  TempDir dir;
  const std::string big(3 * 1024 * 1024 + 5, 'x');
  for (const std::string& content : {std::string(), std::string("abc"), big}) {
    write_file(dir / "f", content);
    auto hashed = fsx::hash_file(dir / "f");
    ASSERT_TRUE(hashed) << hashed.error();
    EXPECT_EQ(hashed->size, content.size());
    // The state continues: more bytes can follow before it is finished.
    hashed->state.update(std::string_view("tail"));
    EXPECT_EQ(sha256_finish_hex(std::move(hashed->state)), sha256_hex(content + "tail"));
  }
  auto missing = fsx::hash_file(dir / "missing");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<EngineError::Io>());
  EXPECT_EQ(missing.error().get<EngineError::Io>()->path, dir / "missing");
}

}  // namespace
}  // namespace ravn

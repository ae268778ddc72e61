#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.hpp"
#include "ravn-engine/download/download.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/dist_server.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CopyLocalFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path();
  fs::path source = root / "src" / "game.exe";
  std::string content = "the game's bytes";
  Sha256Hex digest = sha256_of(content);
  void SetUp() override { write_file(source, content); }
};

TEST_F(CopyLocalFile, CopiesIntoNewFoldersAndLeavesNoTemporaryFile) {
  const auto dest = root / "out" / "deep" / "copy.exe";
  ASSERT_TRUE(copy_local_file(root, source, dest, digest, content.size()));
  EXPECT_EQ(read_file(dest), content);
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"copy.exe"});
}

TEST_F(CopyLocalFile, KeepsADestinationThatAlreadyHoldsTheContent) {
  const auto dest = root / "dest.exe";
  write_file(dest, content);
  fs::remove(source);  // not even looked at
  ASSERT_TRUE(copy_local_file(root, source, dest, digest, content.size()));
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(CopyLocalFile, ReplacesWrongContentWrongSizeAndLinks) {
  const auto dest = root / "dest.exe";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::uint64_t size;
  };
  write_file(root / "elsewhere", content);
  const Case cases[] = {
      {"other content", [&] { write_file(dest, "old bytes"); }, content.size()},
      {"link to a correct file", [&] { fs::create_symlink(root / "elsewhere", dest); }, content.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest);
    c.prepare();
    ASSERT_TRUE(copy_local_file(root, source, dest, digest, c.size));
    EXPECT_FALSE(fs::is_symlink(dest));
    EXPECT_EQ(read_file(dest), content);
  }
  // The right digest with a wrong expected size: the existing file is not trusted, and the
  // fresh copy cannot verify either.
  auto r = copy_local_file(root, source, dest, digest, content.size() + 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::Integrity>());
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(CopyLocalFile, RefusesASourceThatDoesNotMatch) {
  const auto dest = root / "out" / "x.exe";
  auto r = copy_local_file(root, source, dest, sha256_of("something else"), content.size());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<EngineError::Integrity>());
  EXPECT_EQ(r.error().get<EngineError::Integrity>()->text,
            "copy of " + source.string() + " failed verification");
  EXPECT_TRUE(names_in(dest.parent_path()).empty());
}

TEST_F(CopyLocalFile, FailuresNameTheirPlace) {
  // A folder in the destination's place.
  fs::create_directories(root / "taken" / "x.exe" / "inner");
  auto folder = copy_local_file(root, source, root / "taken" / "x.exe", digest, content.size());
  ASSERT_FALSE(folder);
  ASSERT_TRUE(folder.error().is<EngineError::Io>());
  EXPECT_EQ(folder.error().get<EngineError::Io>()->path, root / "taken" / "x.exe");

  // A missing source: Io at the temporary copy, and nothing left behind.
  auto missing = copy_local_file(root, root / "nope", root / "out" / "y.exe", digest, content.size());
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<EngineError::Io>());
  EXPECT_TRUE(missing.error().get<EngineError::Io>()->path.filename().string().ends_with(".copy.tmp"));
  EXPECT_TRUE(names_in(root / "out").empty());

  // A file where a folder of the destination must be created.
  write_file(root / "blocked", "file");
  EXPECT_FALSE(copy_local_file(root, source, root / "blocked" / "z.exe", digest, content.size()));
}

TEST_F(CopyLocalFile, TemporaryNamesNeverCollide) {
  // x.dll and x.exe in one folder, and a release file named like a temporary copy.
  EXPECT_NE(copy_temp_path(root / "x.dll").filename(), copy_temp_path(root / "x.exe").filename());
  EXPECT_NE(copy_temp_path(root / "x.dll"), copy_temp_path(root / "x.dll"));
  EXPECT_TRUE(copy_temp_path(root / "d" / "x.dll").filename().string().starts_with("x.dll."));
  EXPECT_EQ(copy_temp_path(root / "d" / "x.dll").parent_path(), root / "d");

  // Many copies into one folder at once, each checking its own content.
  std::vector<std::string> contents;
  for (int i = 0; i < 16; ++i) {
    contents.push_back(std::string(200'000 + i, static_cast<char>('a' + i)));
    write_file(root / "src" / ("s" + std::to_string(i)), contents.back());
  }
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const auto dest = root / "same" / ("x." + std::to_string(i));
      if (!copy_local_file(root, root / "src" / ("s" + std::to_string(i)), dest, sha256_of(contents[i]),
                           contents[i].size()))
        ++failures;
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(root / "same").size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(read_file(root / "same" / ("x." + std::to_string(i))), contents[i]);
}

}  // namespace
}  // namespace ravn

// The simulator's rules, on small records made through the real file layer.
#include "testsupport/platform/power_loss.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "testsupport/base/temp_dir.hpp"

namespace ravn::test {
namespace {

namespace fs = std::filesystem;
using platform::Dir;
using platform::File;

// Every distinct content `path` has in some state of the record (a missing file as "-").
std::set<std::string> contents_of(const PowerLossRecorder& recorder, const std::string& path) {
  std::set<std::string> seen;
  CrashStates(recorder).for_each([&](CrashState&& state) {
    auto it = state.tree.find(path);
    seen.insert(it == state.tree.end() ? "-" : it->second ? *it->second : "(folder)");
  });
  return seen;
}

// Writes `text` to `name` in `folder` through a temporary file renamed over it, flushing the
// file first when asked.
void replace_file(const Dir& folder, const std::string& name, const std::string& text, bool flush_file) {
  auto file = folder.create_file_at(name + ".tmp");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(text));
  if (flush_file) {
    ASSERT_TRUE(file->flush());
  }
  ASSERT_TRUE(file->close());
  ASSERT_TRUE(folder.rename_at(name + ".tmp", folder, name, true));
  ASSERT_TRUE(folder.flush());
}

struct Case {
  const char* name;
  bool flush_file;
  std::set<std::string> contents;  // of "a/state" over all states
};

TEST(PowerLossStates, ARenamedFileKeepsItsDataOnlyWhenFlushedBeforeTheRename) {
  const Case cases[] = {
      {"flushed", true, {"old", "new"}},
      // The rename persists while the data does not: the file is found empty.
      {"not flushed", false, {"old", "new", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "a/state", "old");
    auto folder = Dir::open(dir / "a");
    ASSERT_TRUE(folder);
    PowerLossRecorder recorder(dir.path());
    recorder.start();
    replace_file(*folder, "state", "new", c.flush_file);
    recorder.stop();
    EXPECT_EQ(contents_of(recorder, "a/state"), c.contents);
  }
}

TEST(PowerLossStates, EachFolderKeepsItsNamesOnlyOnceFlushed) {
  TempDir dir;
  write_file(dir / "a/one", "1");
  write_file(dir / "b/two", "2");
  auto a = Dir::open(dir / "a");
  auto b = Dir::open(dir / "b");
  ASSERT_TRUE(a && b);
  PowerLossRecorder recorder(dir.path());
  recorder.start();
  ASSERT_TRUE(a->remove_file_at("one"));
  ASSERT_TRUE(b->remove_file_at("two"));
  ASSERT_TRUE(b->flush());
  recorder.stop();
  // The removal in b is lost only before b's flush; the one in a may be lost to the end,
  // on its own or with the other: each entry on its own.
  std::set<std::pair<bool, bool>> seen;
  std::set<std::pair<bool, bool>> after_flush;
  CrashStates(recorder).for_each([&](CrashState&& state) {
    const std::pair<bool, bool> present{state.tree.contains("a/one"), state.tree.contains("b/two")};
    seen.insert(present);
    if (state.point == 3) after_flush.insert(present);
  });
  EXPECT_EQ(seen,
            (std::set<std::pair<bool, bool>>{{true, true}, {false, true}, {true, false}, {false, false}}));
  EXPECT_EQ(after_flush, (std::set<std::pair<bool, bool>>{{true, false}, {false, false}}));
}

TEST(PowerLossStates, ARenameIntoANewFolderPersistsOnlyWithTheFolder) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto root = Dir::open(dir.path());
  ASSERT_TRUE(root);
  PowerLossRecorder recorder(dir.path());
  recorder.start();
  ASSERT_TRUE(root->create_dir_at("new"));
  auto inner = root->open_child("new");
  ASSERT_TRUE(inner);
  ASSERT_TRUE(root->rename_at("file", *inner, "file", false));
  recorder.stop();
  // Never lost from both places, never in both: the rename is one change and needs the
  // folder it moves into.
  CrashStates(recorder).for_each([&](CrashState&& state) {
    EXPECT_NE(state.tree.contains("file"), state.tree.contains("new/file"))
        << state.variant << " at " << state.point;
  });
}

TEST(PowerLossStates, TheRecordFollowsTheDisk) {
  TempDir dir;
  write_file(dir / "a/keep", "k");
  PowerLossRecorder recorder(dir.path());
  recorder.start();
  ASSERT_TRUE(platform::create_dirs(dir / "b/c"));
  {
    auto file = File::open(dir / "b/c/f", File::Mode::Append);
    ASSERT_TRUE(file && file->write_all("12345") && file->truncate(2) && file->write_all("x"));
  }
  ASSERT_TRUE(platform::rename_no_replace(dir / "b/c/f", dir / "a/f"));
  ASSERT_TRUE(platform::remove_tree(dir / "b"));
  ASSERT_TRUE(Dir::open(dir.path())->sync_filesystem());
  recorder.stop();
  TempDir other;
  StateWriter reader(other / "pool");
  const DiskTree disk = reader.read(dir.path());
  EXPECT_TRUE(same_tree(CrashStates(recorder).final_tree(), disk))
      << tree_differences(CrashStates(recorder).final_tree(), disk);
  EXPECT_EQ(*disk.at("a/f"), "12x");
}

}  // namespace
}  // namespace ravn::test

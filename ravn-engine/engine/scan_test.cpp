// The install-folder scan and the transaction plan, against small fixture folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/core/signing.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Paths = std::vector<std::string>;

// Size and digest both come from the content, so trees on disk, installed and in the release
// compare by content alone.
FileEntry entry(const std::string& path, std::string_view content) {
  return FileEntry{path, content.size(), *Sha256Hex::parse(test::digest_of(content))};
}

std::vector<FileEntry> entries(const FileTree& files) {
  std::vector<FileEntry> out;
  for (const auto& [path, content] : files) out.push_back(entry(path, content));
  return out;
}

// One scan scenario. Expected lists are compared in scan order, and any field left unset expects
// an empty list.
struct ScanCase {
  const char* name;
  FileTree disk;                      // files on disk
  Paths folders;                      // extra empty folders on disk
  // nullopt means no installed state at all, which is different from an installed state listing no
  // files.
  std::optional<FileTree> installed;  // the installed state's files
  FileTree release;
  OperationKind kind = OperationKind::Update;
  Paths unchanged, adopted, to_fetch, obsolete, obsolete_modified, conflicts;
};

// Worked row, "a key listed twice": F and f share a key, so the release keys are not unique and
// the scan is not aligned. The later installed entry (f, "y") becomes the managed entry for both.
// For release F ("x") the digests differ at equal size, so the disk content "z" is hashed and F is
// fetched; f matches its recorded digest and size and stays unchanged. In the "ALTER" row, an
// update trusts the record without hashing, and a repair hashes and fetches.
const ScanCase kScanCases[] = {
    {.name = "a dropped managed file where the release needs a folder is no conflict",
     .disk = {{"a", "old a"}},
     .installed = FileTree{{"a", "old a"}},
     .release = {{"a/b.dat", "b"}},
     .to_fetch = {"a/b.dat"},
     .obsolete = {"a"}},
    {.name = "the same, changed by the user",
     .disk = {{"a", "edited"}},
     .installed = FileTree{{"a", "old a"}},
     .release = {{"a/b.dat", "b"}},
     .to_fetch = {"a/b.dat"},
     .obsolete_modified = {"a"}},
    {.name = "an unmanaged file in the way of a folder is one conflict for every file below",
     .disk = {{"x", "user's"}},
     .release = {{"x/1.dat", "1"}, {"x/2.dat", "2"}},
     .to_fetch = {"x/1.dat", "x/2.dat"},
     .conflicts = {"x"}},
    {.name = "a folder where the release has a file",
     .folders = {"data.pak"},
     .release = {{"data.pak", "d"}},
     .to_fetch = {"data.pak"},
     .conflicts = {"data.pak"}},
    {.name = "an unmanaged file with the release's content is adopted, one byte off is a conflict",
     .disk = {{"same.txt", "content"}, {"other.txt", "contenT"}},
     .release = {{"other.txt", "content"}, {"same.txt", "content"}},
     .adopted = {"same.txt"},
     .to_fetch = {"other.txt"},
     .conflicts = {"other.txt"}},
    {.name = "a truncated managed file is fetched",
     .disk = {{"f", "shor"}},
     .installed = FileTree{{"f", "short"}},
     .release = {{"f", "short"}},
     .to_fetch = {"f"}},
    {.name = "an update trusts a managed file of the recorded size and digest",
     .disk = {{"f", "ALTER"}},
     .installed = FileTree{{"f", "right"}},
     .release = {{"f", "right"}},
     .unchanged = {"f"}},
    {.name = "a managed file recorded with other letters is the same file",
     .disk = {{"game.exe", "v1"}},
     .installed = FileTree{{"GAME.EXE", "v1"}},
     .release = {{"game.exe", "v1"}},
     .unchanged = {"game.exe"}},
    {.name = "a repair hashes it",
     .disk = {{"f", "ALTER"}},
     .installed = FileTree{{"f", "right"}},
     .release = {{"f", "right"}},
     .kind = OperationKind::Repair,
     .to_fetch = {"f"}},
    {.name = "a managed file whose content changes between builds is hashed",
     .disk = {{"f", "new!!"}, {"g", "old!!"}},
     .installed = FileTree{{"f", "old!!"}, {"g", "old!!"}},
     .release = {{"f", "new!!"}, {"g", "new!!"}},
     .unchanged = {"f"},
     .to_fetch = {"g"}},
    {.name =
         "a key listed twice: the later entry is the managed one, also when the state lists the same paths",
     .disk = {{"F", "z"}, {"f", "y"}},
     .installed = FileTree{{"F", "x"}, {"f", "y"}},
     .release = {{"F", "x"}, {"f", "y"}},
     .unchanged = {"f"},
     .to_fetch = {"F"}},
    {.name = "without an installed state nothing is obsolete",
     .disk = {{"keep", "k"}},
     .release = {{"keep", "k"}, {"missing", "m"}},
     .adopted = {"keep"},
     .to_fetch = {"missing"}},
    {.name = "dropped files that are missing or folders are not listed",
     .folders = {"gone-folder"},
     .installed = FileTree{{"gone", "g"}, {"gone-folder", "x"}},
     .release = {{"new", "n"}},
     .to_fetch = {"new"}},
};

// Each test works in a fresh "root" folder inside its own temporary directory.
class ScanTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path root = dir.path() / "root";

  void SetUp() override { fs::create_directories(root); }

  static InstalledState state_of(const FileTree& files) {
    InstalledState s;
    s.game_id = std::string(test::kGameId);
    s.files = entries(files);
    return s;
  }
  // total_size is the sum of file sizes, and the scan copies it to total_bytes.
  static ReleaseManifest manifest_of(const FileTree& files) {
    ReleaseManifest m;
    m.files = entries(files);
    for (const auto& f : m.files) m.total_size += f.size;
    return m;
  }
};

// Root is rebuilt for every case. The final check reads the tree back to confirm the scan only
// reads.
TEST_F(ScanTest, Table) {
  for (const auto& c : kScanCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    test::write_tree(root, c.disk);
    for (const auto& f : c.folders) fs::create_directories(root / f);
    std::optional<InstalledState> installed;
    if (c.installed) installed = state_of(*c.installed);
    const ReleaseManifest release = manifest_of(c.release);

    auto scan = scan_install_folder(root, installed, release, c.kind);
    ASSERT_TRUE(scan) << scan.error();
    Paths fetched;
    for (const auto& f : scan->to_fetch) fetched.push_back(f.path);
    EXPECT_EQ(scan->unchanged, c.unchanged);
    EXPECT_EQ(scan->adopted, c.adopted);
    EXPECT_EQ(fetched, c.to_fetch);
    EXPECT_EQ(scan->obsolete, c.obsolete);
    EXPECT_EQ(scan->obsolete_modified, c.obsolete_modified);
    EXPECT_EQ(scan->conflicts, c.conflicts);
    EXPECT_EQ(scan->total_bytes, release.total_size);
    EXPECT_EQ(test::read_tree(root), c.disk);  // the scan changes nothing
  }
}

// a and b share one digest, so fetch_bytes counts 5 once plus 2 for c, giving 7, while all three
// stay in to_fetch.
TEST_F(ScanTest, ContentListedTwiceCountsOnceInTheBytesToFetch) {
  auto scan = scan_install_folder(
      root, std::nullopt, manifest_of({{"a", "12345"}, {"b", "12345"}, {"c", "xy"}}), OperationKind::Install);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->to_fetch.size(), 3u);
  EXPECT_EQ(scan->fetch_bytes, 7u);
}

// Every path is a conflict: three files with other content and a folder at e's place. The map
// keyed by path key sets the order, and the first-seen letters ("A") are what get reported.
TEST_F(ScanTest, ConflictsAreSortedByKeyAndKeepTheirFirstLetters) {
  test::write_tree(root, {{"b", "x"}, {"A", "y"}, {"c/d", "z"}});
  fs::create_directories(root / "e");
  auto scan =
      scan_install_folder(root, std::nullopt, manifest_of({{"b", "1"}, {"A", "2"}, {"c/d", "3"}, {"e", "4"}}),
                          OperationKind::Install);
  ASSERT_TRUE(scan);
  EXPECT_THAT(scan->conflicts, ElementsAre("A", "b", "c/d", "e"));
}

// Each case puts a directory link pointing outside root at one place the scan visits: an ancestor,
// a deeper ancestor, the file's own path, or a dropped managed file in the obsolete pass. Every
// case fails, naming the link's relative path.
TEST_F(ScanTest, ALinkAnywhereTheScanLooksIsAnUnsafeLocation) {
  test::TempDir outside;
  test::write_file(outside.path() / "b.dat", "b");
  struct Case {
    const char* name;
    fs::path link;  // relative to the root, pointing outside
    std::optional<FileTree> installed;
    FileTree release;
    std::string named;
  };
  const Case cases[] = {
      {"an intermediate folder", "a", std::nullopt, {{"a/b.dat", "b"}}, "a"},
      {"a deeper intermediate folder", "x/a", std::nullopt, {{"x/a/b.dat", "b"}}, "x/a"},
      {"the file's own place", "a", std::nullopt, {{"a", "b"}}, "a"},
      {"a dropped managed file", "old", FileTree{{"old", "o"}}, {{"new", "n"}}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories((root / c.link).parent_path());
    fs::create_directory_symlink(outside.path(), root / c.link);
    std::optional<InstalledState> installed;
    if (c.installed) installed = state_of(*c.installed);
    auto scan = scan_install_folder(root, installed, manifest_of(c.release), OperationKind::Install);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), EngineError::unsafe_location(c.named + " is a symbolic link or junction"));
  }
}

// ---- Plan ----

class PlanTest : public ScanTest {
 protected:
  // Writes the disk tree, scans as an Update, then plans with the fixed ids "TXN" and "BUILD" so
  // that staged and backup paths are predictable. A failed step is reported and yields an empty
  // plan.
  std::vector<Op> plan(const FileTree& disk, const std::optional<FileTree>& installed,
                       const FileTree& release, const Paths& accepted = {}, const Paths& folders = {}) {
    test::write_tree(root, disk);
    for (const auto& f : folders) fs::create_directories(root / f);
    std::optional<InstalledState> state;
    if (installed) state = state_of(*installed);
    auto scan = scan_install_folder(root, state, manifest_of(release), OperationKind::Update);
    EXPECT_TRUE(scan) << scan.error();
    auto ops = plan_transaction(root, *scan, accepted, "TXN", "BUILD");
    EXPECT_TRUE(ops) << ops.error();
    return ops ? *ops : std::vector<Op>{};
  }
  // The new content is staged under staging/BUILD/files. mkdirs lists the folders this add must
  // create first.
  static Op add(std::string path, std::string_view content, Paths mkdirs = {}) {
    return Op{.path = path,
              .kind = OpKind::Add,
              .staged = "staging/BUILD/files/" + path,
              .new_sha256 = *Sha256Hex::parse(test::digest_of(content)),
              .mkdirs = std::move(mkdirs)};
  }
  // The old file goes to backup/TXN before the staged content replaces it.
  static Op replace(std::string path, std::string_view content) {
    return Op{.path = path,
              .kind = OpKind::Replace,
              .staged = "staging/BUILD/files/" + path,
              .backup = "backup/TXN/" + path,
              .new_sha256 = *Sha256Hex::parse(test::digest_of(content))};
  }
  // A displaced path is set aside under displaced/TXN and stages nothing.
  static Op displace(std::string path) {
    return Op{.path = path, .kind = OpKind::Displace, .backup = "displaced/TXN/" + path};
  }
  // A removal keeps a backup under backup/TXN.
  static Op remove(std::string path) {
    return Op{.path = path, .kind = OpKind::Remove, .backup = "backup/TXN/" + path};
  }
};

// Both files are managed and untouched, and both change content, so each becomes a replace with a
// backup, in release order.
TEST_F(PlanTest, ChangedContentOnlyGivesReplacesWithBackups) {
  EXPECT_THAT(
      plan({{"a", "1"}, {"d/b", "2"}}, FileTree{{"a", "1"}, {"d/b", "2"}}, {{"a", "x"}, {"d/b", "y"}}),
      ElementsAre(replace("a", "x"), replace("d/b", "y")));
}

// "user" is an accepted conflict, so it is displaced and then added. The edited, dropped "conf" is
// displaced, the untouched dropped "old" is removed, "keep" is replaced, and "new/f" creates
// "new".
TEST_F(PlanTest, GroupsComeDisplacesRemovesReplacesAdds) {
  EXPECT_THAT(plan({{"conf", "edited"}, {"old", "o"}, {"keep", "k"}, {"user", "mine"}},
                   FileTree{{"conf", "c"}, {"old", "o"}, {"keep", "k"}},
                   {{"new/f", "n"}, {"keep", "K"}, {"user", "u"}}, {"user"}),
              ElementsAre(displace("user"), displace("conf"), remove("old"), replace("keep", "K"),
                          add("new/f", "n", {"new"}), add("user", "u")));
}

// Only the first add below x creates the folder x, after the user's file has been displaced.
TEST_F(PlanTest, AnAcceptedFileInTheWayOfAFolderIsDisplacedThenCreatedAsAFolder) {
  EXPECT_THAT(plan({{"x", "user's"}}, std::nullopt, {{"x/1", "1"}, {"x/2", "2"}}, {"x"}),
              ElementsAre(displace("x"), add("x/1", "1", {"x"}), add("x/2", "2")));
}

// The accepted folder at the file's place is set aside before the file is added there.
TEST_F(PlanTest, AnAcceptedFolderAtAFilesPlaceIsDisplacedThenAdded) {
  EXPECT_THAT(plan({}, std::nullopt, {{"data.pak", "d"}}, {"data.pak"}, {"data.pak"}),
              ElementsAre(displace("data.pak"), add("data.pak", "d")));
}

// Missing folders appear once, shortest first ("d", then "d/e"), on the first add that needs them.
// "have" already exists.
TEST_F(PlanTest, AMissingFolderIsListedOnceInTheFirstAddThatNeedsIt) {
  EXPECT_THAT(plan({{"have/x", "x"}}, FileTree{{"have/x", "x"}},
                   {{"have/x", "x"}, {"d/e/a", "a"}, {"d/e/b", "b"}, {"have/c", "c"}}),
              ElementsAre(add("d/e/a", "a", {"d", "d/e"}), add("d/e/b", "b"), add("have/c", "c")));
}

// Matching disk, state and release produce no operations.
TEST_F(PlanTest, NothingToDoIsAnEmptyPlan) {
  EXPECT_THAT(plan({{"a", "1"}}, FileTree{{"a", "1"}}, {{"a", "1"}}), IsEmpty());
}

}  // namespace
}  // namespace ravn

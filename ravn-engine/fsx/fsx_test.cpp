/*
 * Exercises the fsx file-system layer with GoogleTest: install-layout names, temporary-file names,
 * the sharing-violation retry schedule, atomic and staged writes, renames and removals,
 * size-limited reads, path-safety checks, and path resolution through RootDir and FolderCache.
 * Failures are forced through platform::FaultInjection inside platform::ScopedFaults scopes, so
 * each test can check which step failed and which path the error names. RecordedSleep captures the
 * retry waits instead of sleeping. The io_of and unsafe_text helpers pull the EngineError::Io or
 * EngineError::UnsafeLocation alternative out of an error. Real trees, including symbolic links,
 * are built in a test::TempDir, so link handling is checked against the actual file system.
 */
#include "ravn-engine/fsx/fsx.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

#include "testsupport/base/temp_dir.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FaultInjection;
using platform::IoErrorKind;

// Records the retry waits instead of sleeping.
class RecordedSleep {
 public:
  // The callback appends each requested wait to waits. waits is declared before scope_, so it is
  // built before the callback is installed and is destroyed only after scope_ has gone.
  RecordedSleep() : scope_([this](std::chrono::milliseconds d) { waits.push_back(d); }) {}
  std::vector<std::chrono::milliseconds> waits;

 private:
  // While this scope lives, fsx retry waits go to the callback above instead of a real sleep.
  fsx::ScopedRetrySleep scope_;
};

// The full schedule that retry_on_sharing is expected to use. It starts at 25 ms and doubles
// through 800 ms, then stays at the 1000 ms cap for four more waits, ten in all. Tests compare
// against prefixes of this list.
const std::vector<std::chrono::milliseconds> kAllWaits = {25ms,  50ms,   100ms,  200ms,  400ms,
                                                          800ms, 1000ms, 1000ms, 1000ms, 1000ms};

// Records a non-fatal failure when e holds no Io alternative and then returns a static empty
// value. Callers can keep comparing fields without a null check, and the test still fails.
const EngineError::Io& io_of(const EngineError& e) {
  static const EngineError::Io none{};
  const auto* io = e.get<EngineError::Io>();
  EXPECT_NE(io, nullptr) << e.debug();
  return io ? *io : none;
}

// Same pattern for UnsafeLocation. Returning an empty string makes the caller's EXPECT_EQ fail
// with a readable diff instead of dereferencing null.
std::string unsafe_text(const EngineError& e) {
  const auto* u = e.get<EngineError::UnsafeLocation>();
  EXPECT_NE(u, nullptr) << e.debug();
  return u ? u->text : std::string();
}

// ---------------------------------------------------------------------------------------
// Install layout

TEST(InstallLayout, NamesInsideTheStateFolder) {
  // Every state file is named under the .ravn folder of the install root. The root "/" case checks
  // that no doubled separator appears.
  InstallLayout layout("/games/title");
  EXPECT_EQ(layout.state_dir(), "/games/title/.ravn");
  EXPECT_EQ(layout.lock_path(), "/games/title/.ravn/lock");
  EXPECT_EQ(layout.journal_path(), "/games/title/.ravn/journal.json");
  EXPECT_EQ(layout.installed_path(), "/games/title/.ravn/installed.json");
  EXPECT_EQ(layout.installed_next_path(), "/games/title/.ravn/installed.next.json");
  EXPECT_EQ(layout.manifest_path(), "/games/title/.ravn/manifest.json");
  EXPECT_EQ(layout.manifest_sig_path(), "/games/title/.ravn/manifest.json.sig");
  EXPECT_EQ(layout.manifest_next_path(), "/games/title/.ravn/manifest.next.json");
  EXPECT_EQ(layout.manifest_sig_next_path(), "/games/title/.ravn/manifest.next.json.sig");
  EXPECT_EQ(layout.staging_dir(), "/games/title/.ravn/staging");
  EXPECT_EQ(layout.displaced_dir("01TX"), "/games/title/.ravn/displaced/01TX");
  EXPECT_EQ(InstallLayout("/").state_dir(), "/.ravn");
}

// internal_path joins relative components under the state folder. Passing several components gives
// the same result as one text joined with slashes.
TEST(InstallLayout, InternalPaths) {
  InstallLayout layout("/r");
  EXPECT_EQ(*layout.internal_path({internal_paths::staging_file("B", "bin/game.exe")}),
            "/r/.ravn/staging/B/files/bin/game.exe");
  EXPECT_EQ(*layout.internal_path({"backup/T", "a/b.txt"}), *layout.internal_path({"backup/T/a/b.txt"}));
  // Three dots form an ordinary name. Only empty, ".", "..", drive-style and backslash components
  // are refused.
  EXPECT_EQ(*layout.internal_path({"staging/.../x"}), "/r/.ravn/staging/.../x");

  // Each refused text paired with its exact UnsafeLocation message. A doubled or leading slash
  // yields an empty component. The backslash appears escaped inside the quoted component of the
  // message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"staging//x", "bad internal path component \"\""},
      {"/staging", "bad internal path component \"\""},
      {"backup/T/../x", "bad internal path component \"..\""},
      {"./x", "bad internal path component \".\""},
      {"backup/c:x", "bad internal path component \"c:x\""},
      {"backup/a\\b", "bad internal path component \"a\\\\b\""},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    auto r = layout.internal_path({text});
    ASSERT_FALSE(r);
    EXPECT_EQ(unsafe_text(r.error()), message);
  }
  // The component check applies to every element of the list, not only the first.
  EXPECT_FALSE(layout.internal_path({"displaced/T", "x/../y"}));
}

TEST(InstallLayout, InternalPathFormats) {
  // These helpers only format relative strings. displaced_recovered adds "-recovered", and with a
  // number n it adds "-recovered-n".
  EXPECT_EQ(internal_paths::staging("B"), "staging/B");
  EXPECT_EQ(internal_paths::staging_part("B", "a/b"), "staging/B/parts/a/b");
  EXPECT_EQ(internal_paths::backup("T"), "backup/T");
  EXPECT_EQ(internal_paths::backup_file("T", "a"), "backup/T/a");
  EXPECT_EQ(internal_paths::displaced_file("T", "a"), "displaced/T/a");
  EXPECT_EQ(internal_paths::displaced_recovered("T", "a"), "displaced/T-recovered/a");
  EXPECT_EQ(internal_paths::displaced_recovered("T", "a", 2), "displaced/T-recovered-2/a");
}

// A writer's temporary name is read back as its target and process id; nothing else is.
TEST(TempName, ReadsBackWhatTheWriterNames) {
  // temp_path_for names a sibling ".<target>.<pid>.tmp", as the later test confirms. Parsing its
  // file name must give back the target and this process's id.
  const std::string name = fsx::temp_path_for("/d/highwater.json").filename().native();
  const auto parsed = fsx::parse_temp_name(name);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->target, "highwater.json");
  EXPECT_EQ(parsed->pid, platform::current_process_id());
  // The target may itself contain dots, because the pid is read from the last dot-separated field
  // before ".tmp". 4294967295, the largest 32-bit unsigned value, is accepted.
  const auto dotted = fsx::parse_temp_name(".a.b.4294967295.tmp");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->target, "a.b");
  EXPECT_EQ(dotted->pid, 4294967295U);
  // Rejected in order: no leading dot, empty target, empty pid, non-digit pid, signed pid, pid
  // above 32 bits, text after the suffix, an uppercase suffix, a missing target field, and the
  // bare suffix.
  for (const char* other :
       {"a.json.1.tmp", "..1.tmp", ".a.json..tmp", ".a.json.1x.tmp", ".a.json.-1.tmp",
        ".a.json.4294967296.tmp", ".a.json.1.tmp.bak", ".a.json.1.TMP", ".1.tmp", ".tmp"}) {
    EXPECT_FALSE(fsx::parse_temp_name(other)) << other;
  }
}

// A name of the dot and the suffix alone is judged on its own bytes. Held in memory of
// exactly its size, a read before its start leaves that memory (which the address
// sanitizer stops at); right after bytes such as "a.7", such a read would take them for
// the target and the writer's process id.
TEST(TempName, TheDotAndTheSuffixAloneAreReadWithinTheName) {
  // The heap buffer holds exactly four bytes with no terminator, so any read outside it is
  // reported by the address sanitizer.
  constexpr std::string_view kName = ".tmp";
  const std::unique_ptr<char[]> own(new char[kName.size()]);  // no terminator, nothing around it
  kName.copy(own.get(), kName.size());
  EXPECT_FALSE(fsx::parse_temp_name(std::string_view(own.get(), kName.size())));
  const std::string_view listed = "a.7.tmp";
  // A view of the last four bytes of a longer string. A parser that looked before the view's start
  // would see "a.7" and wrongly accept it.
  EXPECT_FALSE(fsx::parse_temp_name(listed.substr(listed.size() - kName.size())));
}

// ---------------------------------------------------------------------------------------
// Sharing retry

TEST(SharingRetry, WaitSequenceDoublesFrom25msCappedAtOneSecond) {
  EXPECT_EQ(fsx::sharing_retry_waits(), kAllWaits);
}

TEST(SharingRetry, RetriesOnlySharingFailuresAndStopsAfterTenWaits) {
  // Each case gives the error kind every failing attempt returns, how many attempts fail before
  // one succeeds, the expected outcome, and the expected wait and attempt counts.
  struct Case {
    IoErrorKind kind;
    int failures;
    bool ok;
    std::size_t waits;
    int attempts;
  };
  // Trace of the first case: attempts 1 to 3 fail with a sharing violation, each followed by a
  // wait (25, 50, 100 ms), and attempt 4 succeeds, giving 3 waits and 4 attempts. AccessDenied and
  // LockViolation are retried too. Ten failures still succeed on attempt 11, while eleven or more
  // stop after attempt 11 without an eleventh wait. Other kinds return after one attempt with no
  // wait.
  const std::vector<Case> cases = {
      {IoErrorKind::SharingViolation, 3, true, 3, 4},  {IoErrorKind::AccessDenied, 10, true, 10, 11},
      {IoErrorKind::LockViolation, 11, false, 10, 11}, {IoErrorKind::SharingViolation, 50, false, 10, 11},
      {IoErrorKind::DiskFull, 5, false, 0, 1},         {IoErrorKind::NotFound, 1, false, 0, 1},
      {IoErrorKind::AlreadyExists, 1, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SCOPED_TRACE(c.failures);
    std::vector<std::chrono::milliseconds> waits;
    int attempts = 0;
    // retry_on_sharing takes the operation and a sleep callable. The callable here records the
    // waits.
    auto r = fsx::retry_on_sharing(
        [&]() -> platform::IoResult<void> {
          // attempts counts every call, so the first c.failures calls fail and the rest succeed.
          if (attempts++ < c.failures) return std::unexpected(platform::IoError{c.kind, "held"});
          return {};
        },
        [&](std::chrono::milliseconds d) { waits.push_back(d); });
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(attempts, c.attempts);
    // The expected waits are the first c.waits entries of the full schedule.
    EXPECT_EQ(waits,
              std::vector(kAllWaits.begin(), kAllWaits.begin() + static_cast<std::ptrdiff_t>(c.waits)));
  }
}

// ---------------------------------------------------------------------------------------
// Atomic writes

class AtomicWrite : public ::testing::Test {
 protected:
  // Each test gets its own fault scope, a sleep recorder so no retry really sleeps, and a fresh
  // temporary folder.
  platform::ScopedFaults faults_;
  RecordedSleep sleep_;
  test::TempDir dir_;
};

// The missing folders a/b/c are created. Empty content produces an empty file. Afterwards only
// state.json remains in its folder, so no temporary file is left behind.
TEST_F(AtomicWrite, CreatesTheFolderChainAndWritesExactBytes) {
  const fs::path target = dir_ / "a/b/c/state.json";
  ASSERT_TRUE(fsx::write_atomic(target, "first"));
  EXPECT_EQ(test::read_file(target), "first");
  ASSERT_TRUE(fsx::write_atomic(target, ""));
  EXPECT_EQ(test::read_file(target), "");
  EXPECT_EQ(fsx::list_dir_names(target.parent_path()).value(), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(sleep_.waits.empty());
}

TEST_F(AtomicWrite, SharingViolationsAreRetriedThenTheWriteSucceeds) {
  const fs::path target = dir_ / "settings.json";
  test::write_file(target, "old");
  // The first four renames whose path matches "settings.json" fail with a sharing violation. The
  // fifth succeeds after the waits of 25, 50, 100 and 200 ms.
  FaultInjection::fail(platform::FaultOp::Rename, IoErrorKind::SharingViolation, 4, "settings.json");
  ASSERT_TRUE(fsx::write_atomic(target, "new"));
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(sleep_.waits, std::vector(kAllWaits.begin(), kAllWaits.begin() + 4));
}

TEST_F(AtomicWrite, FinalFailureLeavesTheTargetAndTheTemporaryFile) {
  const fs::path target = dir_ / "settings.json";
  test::write_file(target, "old");
  // Eleven failing renames use all ten waits, so the write fails. The error names the target with
  // the sharing violation as its cause. The old content survives, and the temporary file still
  // holds the new bytes.
  FaultInjection::fail(platform::FaultOp::Rename, IoErrorKind::SharingViolation, 11);
  auto r = fsx::write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_of(r.error()).path, target);
  EXPECT_EQ(r.error().cause()->kind, IoErrorKind::SharingViolation);
  EXPECT_EQ(sleep_.waits, kAllWaits);
  EXPECT_EQ(test::read_file(target), "old");
  // The temporary name is built from the target's file name and the process id, placed beside the
  // target.
  const fs::path tmp = dir_ / (".settings.json." + std::to_string(::getpid()) + ".tmp");
  EXPECT_EQ(fsx::temp_path_for(target), tmp);
  EXPECT_EQ(test::read_file(tmp), "new");

  // The next write reuses the temporary name.
  ASSERT_TRUE(fsx::write_atomic(target, "newer"));
  EXPECT_EQ(test::read_file(target), "newer");
  EXPECT_FALSE(fs::exists(tmp));
}

// Each case fails one step once. CreateDir reports the folder, Open, Write and Flush report the
// temporary file, and Rename reports the target. After every case the target is absent, because
// only the rename publishes it.
TEST_F(AtomicWrite, EachStepReportsItsOwnPath) {
  const fs::path target = dir_ / "sub/x.json";
  const fs::path tmp = fsx::temp_path_for(target);
  struct Case {
    platform::FaultOp op;
    IoErrorKind kind;
    fs::path at;
  };
  const std::vector<Case> cases = {
      {platform::FaultOp::CreateDir, IoErrorKind::AccessDenied, dir_ / "sub"},
      {platform::FaultOp::Open, IoErrorKind::AccessDenied, tmp},
      {platform::FaultOp::Write, IoErrorKind::DiskFull, tmp},
      {platform::FaultOp::Flush, IoErrorKind::DiskFull, tmp},
      {platform::FaultOp::Rename, IoErrorKind::DiskFull, target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    // No path filter is given, so the fault applies to the first call of that kind of operation
    // anywhere.
    FaultInjection::fail(c.op, c.kind);
    auto r = fsx::write_atomic(target, "content");
    ASSERT_FALSE(r);
    EXPECT_EQ(io_of(r.error()).path, c.at);
    EXPECT_EQ(r.error().cause()->kind, c.kind);
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_TRUE(sleep_.waits.empty());  // none of these are retried
}

TEST_F(AtomicWrite, FolderIsFlushedAfterThePublish) {
  const fs::path target = dir_ / "x.json";
  // The fourth argument is an empty path filter, and the last argument lets one Flush pass first.
  // The temporary file's flush passes, and the folder's flush after the rename fails, so the error
  // names the folder. This shows the folder is flushed after publishing.
  FaultInjection::fail(platform::FaultOp::Flush, IoErrorKind::Other, 1, {},
                       1);  // the file flush passes, the folder's fails
  auto r = fsx::write_atomic(target, "content");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_of(r.error()).path, dir_.path());
  // Exactly one flush was failed, which confirms the pass-one-then-fail ordering above.
  EXPECT_EQ(FaultInjection::injected(platform::FaultOp::Flush), 1);
}

// A plain path given to write_atomic may go through a directory link. The RootDir entries tested
// later refuse links.
TEST_F(AtomicWrite, AFolderReachedThroughALinkIsWrittenInOutsideInstallFolders) {
  // The launcher's own folders may sit behind a link the user made.
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "config");
  ASSERT_TRUE(fsx::write_atomic(dir_ / "config/settings.json", "{}"));
  EXPECT_EQ(test::read_file(dir_ / "real/settings.json"), "{}");
}

TEST_F(AtomicWrite, TargetWithoutParentIsUnsafe) {
  // "/" has no parent, so it is refused as an UnsafeLocation whose text is the path itself. An
  // empty path is refused as well.
  auto r = fsx::write_atomic("/", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(unsafe_text(r.error()), "/");
  EXPECT_FALSE(fsx::write_atomic("", "x"));
}

// Six threads each write their own payload five times. Each payload is a distinct letter repeated
// 256 KiB plus i*1000 bytes. The threads share one pid-based temporary name, so the final content
// must still equal exactly one whole payload.
TEST_F(AtomicWrite, WritersOfOneTargetInOneProcessNeverMix) {
  const fs::path target = dir_ / "shared.json";
  constexpr int kThreads = 6;
  std::vector<std::string> payloads;
  for (int i = 0; i < kThreads; ++i)
    payloads.push_back(std::string(256 * 1024 + i * 1000, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        if (!fsx::write_atomic(target, payloads[static_cast<std::size_t>(i)])) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = test::read_file(target);
  // Any interleaving of two writers would leave content that matches no single payload.
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), content), payloads.end()) << "mixed content";
}

// StagedWrite::begin opens the temporary file, append adds bytes to it, and commit replaces the
// target. Until commit, readers see the old content. After commit, the temporary file is gone.
TEST_F(AtomicWrite, AStagedWriteReplacesTheTargetOnlyAtItsCommit) {
  const fs::path target = dir_ / "cache/catalog.json";
  const fs::path tmp = fsx::temp_path_for(target);
  test::write_file(target, "old");
  {
    auto staged = fsx::StagedWrite::begin(target);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->append("ne"));
    ASSERT_TRUE(staged->append("w"));
    EXPECT_EQ(test::read_file(target), "old");
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_FALSE(fs::exists(tmp));
  }
  EXPECT_EQ(test::read_file(target), "new");

  // Dropped without a commit: the target stays and the temporary file goes.
  {
    // This staged write is dropped at the end of the block without a commit.
    auto staged = fsx::StagedWrite::begin(target);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->append("abandoned"));
    EXPECT_TRUE(fs::exists(tmp));
  }
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_FALSE(fs::exists(tmp));

  // A failing Write makes append return an error naming the temporary file, not the target.
  FaultInjection::fail(platform::FaultOp::Write, IoErrorKind::DiskFull);
  auto staged = fsx::StagedWrite::begin(target);
  ASSERT_TRUE(staged);
  auto appended = staged->append("x");
  ASSERT_FALSE(appended);
  EXPECT_EQ(io_of(appended.error()).path, tmp);
}

// ordered_json keeps insertion order, so "zeta" stays before "alpha". The expected text uses
// two-space indentation, writes an empty object as {}, and has no final newline.
TEST_F(AtomicWrite, JsonIsPrettyTwoSpaceWithoutFinalLineEnd) {
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = nlohmann::ordered_json::object();
  record["list"] = {1, "two"};
  ASSERT_TRUE(fsx::write_json(dir_ / "r.json", record));
  EXPECT_EQ(test::read_file(dir_ / "r.json"),
            "{\n  \"zeta\": 1,\n  \"alpha\": {},\n  \"list\": [\n    1,\n    \"two\"\n  ]\n}");
}

TEST(StateJsonDeathTest, UnserialisableRecordStopsTheProgram) {
  nlohmann::ordered_json record;
  // These bytes are not valid UTF-8, so nlohmann::json cannot serialise the string. to_state_json
  // must stop the process with a message containing "state serialises".
  record["name"] = std::string("\xff\xfe");
  EXPECT_DEATH(fsx::to_state_json(record), "state serialises");
}

TEST_F(AtomicWrite, FlushDirsFlushesEachFolderOnce) {
  fs::create_directories(dir_ / "folder-aa");
  fs::create_directories(dir_ / "folder-bb");
  // Four spellings naming two folders: the trailing-slash and "x/.." forms both name folder-aa.
  // "x" never exists, so the two forms can only be matched from the path text.
  const std::vector<fs::path> folders = {dir_ / "folder-aa", dir_ / "folder-aa/", dir_ / "folder-bb",
                                         dir_ / "x/../folder-aa"};
  // Only the second flush of folder-aa would fail, so the success that follows proves folder-aa is
  // flushed once.
  FaultInjection::fail(platform::FaultOp::Flush, IoErrorKind::Other, 1, "folder-aa",
                       1);  // a second flush of aa would fail
  EXPECT_TRUE(fsx::flush_dirs(folders));
  FaultInjection::clear();
  // A failing flush of folder-bb is reported with folder-bb's path.
  FaultInjection::fail(platform::FaultOp::Flush, IoErrorKind::DiskFull, 1, "folder-bb");
  auto r = fsx::flush_dirs(folders);
  ASSERT_FALSE(r);
  EXPECT_EQ(io_of(r.error()).path, dir_ / "folder-bb");
}

// ---------------------------------------------------------------------------------------
// Renames and removals

TEST_F(AtomicWrite, NoReplaceRenameOntoAnExistingFileFailsAtOnce) {
  test::write_file(dir_ / "a", "a");
  test::write_file(dir_ / "b", "b");
  // rename_no_replace onto an existing file fails at once with AlreadyExists and no retry wait,
  // and leaves b intact. rename_replace then overwrites b.
  auto r = fsx::rename_no_replace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_of(r.error()).path, dir_ / "b");
  EXPECT_EQ(r.error().cause()->kind, IoErrorKind::AlreadyExists);
  EXPECT_TRUE(sleep_.waits.empty());
  EXPECT_EQ(test::read_file(dir_ / "b"), "b");
  ASSERT_TRUE(fsx::rename_replace(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(test::read_file(dir_ / "b"), "a");
}

TEST_F(AtomicWrite, RemoveTreeNeverFollowsLinksToOutside) {
  test::write_file(dir_ / "outside/keep.txt", "precious");
  test::write_file(dir_ / "tree/sub/file", "x");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree/sub/junction");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "top-link");

  // remove_tree on a directory link removes the link itself and never enters it.
  ASSERT_TRUE(fsx::remove_tree(dir_ / "top-link"));  // only the link goes
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "top-link")));
  // The first two RemoveTree calls fail with a sharing violation and are retried. Inside the tree,
  // the junction to "outside" is removed without its contents being touched.
  FaultInjection::fail(platform::FaultOp::RemoveTree, IoErrorKind::SharingViolation, 2);
  ASSERT_TRUE(fsx::remove_tree(dir_ / "tree"));
  EXPECT_EQ(sleep_.waits.size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_EQ(test::read_file(dir_ / "outside/keep.txt"), "precious");

  // A missing path counts as success. A regular file is refused with an error naming it, and the
  // file is kept.
  EXPECT_TRUE(fsx::remove_tree(dir_ / "missing"));
  auto file = fsx::remove_tree(dir_ / "outside/keep.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(io_of(file.error()).path, dir_ / "outside/keep.txt");
  EXPECT_TRUE(fs::exists(dir_ / "outside/keep.txt"));
}

TEST_F(AtomicWrite, RemoveEmptyTreeKeepsThePathToAFile) {
  fs::create_directories(dir_ / "t/empty1/empty2");
  fs::create_directories(dir_ / "t/x/empty3");
  test::write_file(dir_ / "t/x/y/z/file", "");
  fs::create_directories(dir_ / "outside/empty");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "t/link");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "top-link");
  // remove_empty_tree works on an entry resolved through RootDir. It removes folders that hold
  // only empty folders, keeps the chain of folders leading to a file, and leaves links in place.
  auto root = fsx::RootDir::open(dir_.path());
  ASSERT_TRUE(root);
  fsx::remove_empty_tree(*root->entry(dir_ / "t"));
  EXPECT_FALSE(fs::exists(dir_ / "t/empty1"));
  EXPECT_FALSE(fs::exists(dir_ / "t/x/empty3"));
  EXPECT_TRUE(fs::exists(dir_ / "t/x/y/z/file"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "t/link"));
  // A tree whose top is a link is not entered.
  fsx::remove_empty_tree(*root->entry(dir_ / "top-link"));
  EXPECT_TRUE(fs::exists(dir_ / "outside/empty"));

  fs::create_directories(dir_ / "gone/empty");
  // A tree made only of empty folders is removed entirely, including its top.
  fsx::remove_empty_tree(*root->entry(dir_ / "gone"));
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(AtomicWrite, PruneEmptyParentsStopsAtTheRoot) {
  fs::create_directories(dir_ / "root/a/b/c");
  test::write_file(dir_ / "root/keep", "");
  auto root = fsx::RootDir::open(dir_ / "root");
  ASSERT_TRUE(root);
  // The walk removes c, b and a in turn and stops at the root, which is never removed even when a
  // file in it is the only thing keeping it.
  fsx::prune_empty_parents(*root, dir_ / "root/a/b/c");
  EXPECT_FALSE(fs::exists(dir_ / "root/a"));
  EXPECT_TRUE(fs::exists(dir_ / "root"));

  fs::create_directories(dir_ / "root/empty");
  // Starting at the root itself removes nothing, and a start outside the root is ignored.
  fsx::prune_empty_parents(*root, dir_ / "root");
  EXPECT_TRUE(fs::exists(dir_ / "root/empty"));
  fs::create_directories(dir_ / "elsewhere/x");
  fsx::prune_empty_parents(*root, dir_ / "elsewhere/x");
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/x"));

  // A start folder written with a trailing separator names the same folder: the walk
  // still climbs to the root.
  fs::create_directories(dir_ / "root/d/e");
  fsx::prune_empty_parents(*root, (dir_ / "root/d/e").string() + "/");
  EXPECT_FALSE(fs::exists(dir_ / "root/d"));
  EXPECT_TRUE(fs::exists(dir_ / "root"));

  // A folder already gone is passed over: the empty folders it stood in go.
  fs::create_directories(dir_ / "root/f/g");
  fsx::prune_empty_parents(*root, dir_ / "root/f/g/gone/deeper");
  EXPECT_FALSE(fs::exists(dir_ / "root/f"));
  EXPECT_TRUE(fs::exists(dir_ / "root"));

  // Never through a link: the empty folders behind it stay.
  fs::create_directories(dir_ / "outside/deep/er");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root/link");
  fsx::prune_empty_parents(*root, dir_ / "root/link/deep/er");
  EXPECT_TRUE(fs::exists(dir_ / "outside/deep/er"));
}

TEST_F(AtomicWrite, RemoveFileIfExistsAndMoveInside) {
  EXPECT_TRUE(fsx::remove_file_if_exists(dir_ / "missing"));
  test::write_file(dir_ / "root/a", "a");
  // move_inside creates the destination's missing folders inside the root, under .ravn/backup/T
  // here, and moves the file there. remove_file_if_exists on a missing file succeeds.
  ASSERT_TRUE(fsx::move_inside(dir_ / "root", dir_ / "root/a", dir_ / "root/.ravn/backup/T/a"));
  EXPECT_EQ(test::read_file(dir_ / "root/.ravn/backup/T/a"), "a");
  ASSERT_TRUE(fsx::remove_file_if_exists(dir_ / "root/.ravn/backup/T/a"));
  EXPECT_FALSE(fs::exists(dir_ / "root/.ravn/backup/T/a"));

  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root/mods");
  test::write_file(dir_ / "root/b", "b");
  // The destination passes through a link, so the move is refused before any folder is created
  // behind it, and "outside" stays empty.
  auto r = fsx::move_inside(dir_ / "root", dir_ / "root/b", dir_ / "root/mods/x/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(unsafe_text(r.error()), (dir_ / "root/mods").string() + " is a symbolic link or junction");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(FsxRead, DigestsAndMetadata) {
  test::TempDir dir;
  test::write_file(dir / "empty", "");
  test::write_file(dir / "abc", "abc");
  // sha256_file returns the digest and byte count. The expected values are the standard SHA-256
  // digests of empty input and of "abc".
  auto empty = fsx::sha256_file(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(fsx::file_digest_if_exists(dir / "abc").value(), sha256_of(std::string_view("abc")));
  EXPECT_EQ(sha256_of(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // file_digest_if_exists gives nullopt for a missing file, while sha256_file reports an Io error
  // naming it.
  EXPECT_EQ(fsx::file_digest_if_exists(dir / "missing").value(), std::nullopt);
  EXPECT_EQ(io_of(fsx::sha256_file(dir / "missing").error()).path, dir / "missing");

  EXPECT_EQ(fsx::metadata_if_exists(dir / "missing").value(), std::nullopt);
  // A path below a regular file counts as missing for metadata_if_exists rather than as an error.
  EXPECT_EQ(fsx::metadata_if_exists(dir / "abc/below").value(), std::nullopt);
  EXPECT_EQ(fsx::metadata_if_exists(dir / "abc").value()->size, 3u);
}

// The limit is the largest size read: a file of exactly the limit is read whole, one byte
// more is refused from its size alone, before a byte of it is read (a sparse file may
// claim any size).
TEST(FsxRead, AFileOfTheLimitIsReadAndALargerOneIsRefusedUnread) {
  test::TempDir dir;
  auto held = fsx::RootDir::open(dir.path());
  ASSERT_TRUE(held);
  constexpr std::uint64_t kLimit = 10;
  // Sizes 9, 10 and 11 with a limit of 10. The first two are read whole, and the third must be
  // refused.
  for (const std::uint64_t size : {kLimit - 1, kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'x');
    const fs::path path = dir / ("state" + std::to_string(size));
    test::write_file(path, content);
    auto entry = held->entry(path);
    ASSERT_TRUE(entry);
    platform::ScopedFaults faults;
    // A read of the larger file would fail with this instead of the refusal.
    if (size > kLimit) FaultInjection::fail(platform::FaultOp::Read, IoErrorKind::Other, 1, path.string());
    auto read = fsx::read_file(*entry, kLimit);
    if (size <= kLimit) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, content);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(io_of(read.error()).path, path);
    EXPECT_EQ(io_of(read.error()).source.kind, IoErrorKind::InvalidData) << read.error().debug();
    // The message reports both the file's size and the limit.
    EXPECT_EQ(io_of(read.error()).source.message, "11 bytes, more than the 10 bytes allowed");
    EXPECT_EQ(FaultInjection::injected(platform::FaultOp::Read), 0);
  }
}

// ---------------------------------------------------------------------------------------
// Path safety

TEST(PathSafety, SafeJoinAppliesTheReleasePathRules) {
  // safe_join refuses the state folder name in any letter case and at any depth, as well as "..",
  // absolute paths and empty components. All of these fail with the code "unsafe_path".
  EXPECT_EQ(fsx::safe_join("/root", "a/b/c").value(), "/root/a/b/c");
  for (const char* bad : {"data/.RAVN/x", ".ravn", "../x", "/abs", "a//b"}) {
    SCOPED_TRACE(bad);
    auto r = fsx::safe_join("/root", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "unsafe_path");
  }
}

TEST(PathSafety, CheckPathInside) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "real");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "mods");

  // Missing components are allowed, and the root itself counts as inside.
  EXPECT_TRUE(fsx::check_path_inside(root, root / "real/missing/deeper"));
  EXPECT_TRUE(fsx::check_path_inside(root, root / "missing/x.dat"));
  EXPECT_TRUE(fsx::check_path_inside(root, root));

  auto link = fsx::check_path_inside(root, root / "mods/x.dat");
  ASSERT_FALSE(link);
  EXPECT_EQ(unsafe_text(link.error()), (root / "mods").string() + " is a symbolic link or junction");

  // "rootx" shares the root's text as a prefix but is a different folder, so the comparison is by
  // whole components.
  auto outside = fsx::check_path_inside(root, dir / "rootx/a");
  ASSERT_FALSE(outside);
  EXPECT_EQ(unsafe_text(outside.error()), (dir / "rootx/a").string() + " is outside " + root.string());

  // ".." is refused as a component even before any resolution takes place.
  auto dotdot = fsx::check_path_inside(root, root / "real/../../outside");
  ASSERT_FALSE(dotdot);
  EXPECT_EQ(unsafe_text(dotdot.error()),
            "unexpected path component in " + (root / "real/../../outside").string());

  fs::create_directory_symlink(dir / "outside", dir / "root-link");
  // A root that is itself a link is refused as well.
  EXPECT_FALSE(fsx::check_path_inside(dir / "root-link", dir / "root-link/a"));
}

TEST(PathSafety, CreateDirsInside) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  // Creating an existing chain again succeeds, so create_dirs_inside can be called more than once
  // on the same path.
  ASSERT_TRUE(fsx::create_dirs_inside(root, root / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  ASSERT_TRUE(fsx::create_dirs_inside(root, root / "a/b/c"));

  test::write_file(root / "file", "");
  // A regular file in the way gives a Conflicts error listing that file's path.
  auto conflict = fsx::create_dirs_inside(root, root / "file/sub");
  ASSERT_FALSE(conflict);
  ASSERT_TRUE(conflict.error().is<EngineError::Conflicts>());
  EXPECT_EQ(conflict.error().get<EngineError::Conflicts>()->paths,
            std::vector<std::string>{(root / "file").string()});

  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "junction");
  // A link in the chain is refused before anything is created behind it, and a target outside the
  // root is refused without being created.
  auto link = fsx::create_dirs_inside(root, root / "junction/b");
  ASSERT_FALSE(link);
  EXPECT_EQ(unsafe_text(link.error()), (root / "junction").string() + " is a symbolic link or junction");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));

  EXPECT_FALSE(fsx::create_dirs_inside(root, dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(PathSafety, ComparisonKeys) {
  // path_within ignores letter case, including non-ASCII letters. It treats a backslash as a
  // separator, ignores a trailing separator, and matches whole components, so "/gamesX" is not
  // within "/games". Every absolute path is within "/".
  const std::vector<std::tuple<const char*, const char*, bool>> within = {
      {"/Games", "/games/Title", true}, {"/games/", "/GAMES", true},       {"/games", "/games\\title", true},
      {"/games", "/gamesX", false},     {"/games/title", "/games", false}, {"/", "/anything", true},
      {"/ÉTÉ", "/été/x", true},
  };
  for (const auto& [base, path, expected] : within) {
    SCOPED_TRACE(std::string(base) + " " + path);
    EXPECT_EQ(fsx::path_within(base, path), expected);
  }
  // path_strictly_inside excludes the equal path, even when the two spellings differ only in case
  // and a trailing separator.
  EXPECT_FALSE(fsx::path_strictly_inside("/Games/", "/games"));
  EXPECT_TRUE(fsx::path_strictly_inside("/Games/", "/games/t"));
  EXPECT_FALSE(fsx::path_strictly_inside("/games/t", "/Games/"));
  // compare_key lowercases the path, turns backslashes into slashes and drops the trailing
  // separator.
  EXPECT_EQ(fsx::compare_key("/A/B\\C/"), "/a/b/c");
}

TEST(PathSafety, CanonicalizeLenientAndExistingAncestors) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  test::write_file(dir / "real/a.txt", "");
  const fs::path base = fs::canonical(dir.path());

  // The existing part, reached through the alias link, is resolved to its real folder, and the
  // missing components New/Sub are appended unchanged.
  EXPECT_EQ(fsx::canonicalize_lenient(dir / "alias/New/Sub").value(), base / "real/New/Sub");
  {
    platform::ScopedFaults faults;
    // With every canonicalisation reporting NotFound, no ancestor exists, and the error says so.
    FaultInjection::fail(platform::FaultOp::Canonical, IoErrorKind::NotFound, 100);
    auto none = fsx::canonicalize_lenient(dir / "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(unsafe_text(none.error()), (dir / "x").string() + " has no existing ancestor");
  }

  // check_existing_ancestors allows missing components but refuses a regular file or a link among
  // the existing ancestors.
  EXPECT_TRUE(fsx::check_existing_ancestors(dir / "real/missing/more"));
  auto file = fsx::check_existing_ancestors(dir / "real/a.txt/x");
  ASSERT_FALSE(file);
  EXPECT_EQ(unsafe_text(file.error()), (dir / "real/a.txt").string() + " is a file");
  auto link = fsx::check_existing_ancestors(dir / "alias/x");
  ASSERT_FALSE(link);
  EXPECT_EQ(unsafe_text(link.error()), (dir / "alias").string() + " is a symbolic link or junction");

  // check_not_link returns true for a real folder, false for a missing one, and an error for a
  // link.
  EXPECT_EQ(fsx::check_not_link(dir / "real").value(), true);
  EXPECT_EQ(fsx::check_not_link(dir / "missing").value(), false);
  EXPECT_FALSE(fsx::check_not_link(dir / "alias"));
}

TEST(PathSafety, AvailableSpaceOfAFolderNotYetCreated) {
  test::TempDir dir;
  // The space is taken from the nearest existing ancestor, so a folder not yet created still
  // reports free space.
  auto space = fsx::available_space(dir / "not/yet/there");
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);

  platform::ScopedFaults faults;
  FaultInjection::fail(platform::FaultOp::FreeSpace, IoErrorKind::Other);
  auto failed = fsx::available_space(dir / "not/yet/there");
  ASSERT_FALSE(failed);
  // On failure the error names that ancestor, the temporary folder, not the requested path.
  EXPECT_EQ(io_of(failed.error()).path, dir.path());

  // A relative path with no existing ancestor is refused as unsafe.
  auto none = fsx::available_space("no-such-relative/folder");
  ASSERT_FALSE(none);
  EXPECT_EQ(unsafe_text(none.error()), "no existing ancestor for no-such-relative/folder");
}

// ---------------------------------------------------------------------------------------
// Inside an install folder

TEST(RootDir, EveryPathIsResolvedFromTheRootWithoutLinks) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  test::write_file(root / "data/a.pak", "a");
  test::write_file(root / "file", "");
  fs::create_directories(dir / "outside/sub");
  fs::create_directory_symlink(dir / "outside", root / "mods");
  fs::create_directory_symlink(root / "data", dir / "root-link");
  auto held = fsx::RootDir::open(root);
  ASSERT_TRUE(held);

  // entry resolves a path under the held root to its file name and full path. Entries can be
  // passed to metadata_if_exists and sha256_file.
  auto entry = held->entry(root / "data/a.pak");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "a.pak");
  EXPECT_EQ(entry->path, root / "data/a.pak");
  EXPECT_EQ(fsx::metadata_if_exists(*entry).value()->size, 1u);
  EXPECT_EQ(fsx::sha256_file(*entry)->sha256, sha256_of(std::string_view("a")));
  // A trailing separator still resolves to the folder, with the folder's own name.
  auto folder = held->entry((root / "data").string() + "/");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->name, "data");
  EXPECT_TRUE(fsx::metadata_if_exists(*folder).value()->is_dir());

  struct Case {
    fs::path path;
    bool create;
    std::string unsafe;  // empty: Io NotFound
  };
  // With create set, missing folders would be made, but a link, an outside path, a ".." component
  // or the root itself is refused the same way. Without create, a missing folder gives Io
  // NotFound.
  const std::vector<Case> refused = {
      {root / "mods/x.dat", false, (root / "mods").string() + " is a symbolic link or junction"},
      {root / "mods/sub/x.dat", true, (root / "mods").string() + " is a symbolic link or junction"},
      {dir / "rootx/a", false, (dir / "rootx/a").string() + " is outside " + root.string()},
      {root / "data/../../outside/x", true,
       "unexpected path component in " + (root / "data/../../outside/x").string()},
      {root, false, "unexpected path component in " + root.string()},
      {root / "missing/x", false, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto r = held->entry(c.path, c.create);
    ASSERT_FALSE(r);
    if (c.unsafe.empty()) {
      // The NotFound error names the missing parent folder, not the requested file.
      EXPECT_EQ(io_of(r.error()).path, c.path.parent_path());
      EXPECT_EQ(r.error().cause()->kind, IoErrorKind::NotFound);
    } else {
      EXPECT_EQ(unsafe_text(r.error()), c.unsafe);
    }
  }
  // create_folder reports a file in the way as a Conflicts error, and nothing is created behind
  // the link under "outside/sub".
  auto conflict = held->create_folder(root / "file/sub");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), EngineError(EngineError::Conflicts{{(root / "file").string()}}));
  EXPECT_TRUE(fs::is_empty(dir / "outside/sub"));

  ASSERT_TRUE(held->create_folder(root / "new/deeper"));
  EXPECT_TRUE(fs::is_directory(root / "new/deeper"));
  // Opening a root through a link is refused.
  auto link_root = fsx::RootDir::open(dir / "root-link");
  ASSERT_FALSE(link_root);
  EXPECT_EQ(unsafe_text(link_root.error()), (dir / "root-link").string() + " is a symbolic link or junction");
}

TEST(RootDir, EntryCallsActOnTheNameNeverOnWhatALinkThereNames) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  test::write_file(root / "a", "a");
  test::write_file(dir / "outside/victim", "precious");
  fs::create_symlink(dir / "outside/victim", root / "link");
  fs::create_directory_symlink(dir / "outside", root / "dir-link");
  auto held = fsx::RootDir::open(root);
  ASSERT_TRUE(held);
  // Resolving a link gives the link itself. Its metadata shows a link, and hashing fails instead
  // of reading what the link names.
  auto link = held->entry(root / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(fsx::metadata_if_exists(*link).value()->is_link());
  EXPECT_FALSE(fsx::sha256_file(*link));
  // With create set, the state folder is made, and write_atomic writes through the entry.
  ASSERT_TRUE(fsx::write_atomic(*held->entry(root / "state/x.json", true), "state"));
  EXPECT_EQ(test::read_file(root / "state/x.json"), "state");
  // The destination entry's folders b/c are created, then the file is moved without replacing
  // anything.
  ASSERT_TRUE(fsx::rename_no_replace(*held->entry(root / "a"), *held->entry(root / "b/c/a", true)));
  EXPECT_EQ(test::read_file(root / "b/c/a"), "a");
  // Removing the directory link and the file link removes only the links. A second remove of a
  // missing link still succeeds, and the victim file keeps its content.
  ASSERT_TRUE(fsx::remove_tree(*held->entry(root / "dir-link")));
  ASSERT_TRUE(fsx::remove_file_if_exists(*link));
  EXPECT_TRUE(fsx::remove_file_if_exists(*link));
  EXPECT_EQ(test::read_file(dir / "outside/victim"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dir-link")));
}

TEST(FolderCache, RefusesWhatTheRootRefusesAndOpensEachFolderOnce) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  test::write_file(root / "data/a.pak", "a");
  test::write_file(root / "data/b.pak", "b");
  test::write_file(root / "file", "");
  fs::create_directories(dir / "outside/sub");
  fs::create_directory_symlink(dir / "outside", root / "mods");
  auto held = fsx::RootDir::open(root);
  ASSERT_TRUE(held);
  // FolderCache wraps the held root and keeps open descriptors for the folders it resolves.
  fsx::FolderCache folders(*held);

  // The same refusals, with the same texts, as RootDir::entry.
  for (const auto& [path, create] :
       std::vector<std::pair<fs::path, bool>>{{root / "mods/x.dat", false},
                                              {root / "mods/sub/x.dat", true},
                                              {dir / "rootx/a", false},
                                              {root / "data/../../outside/x", true},
                                              {root, false},
                                              {root / "missing/x", false},
                                              {root / "file/sub/x", true}}) {
    SCOPED_TRACE(path);
    // For each refused path, the cached and direct lookups must give equal errors.
    auto cached = folders.entry(path, create);
    auto direct = held->entry(path, create);
    ASSERT_FALSE(cached);
    ASSERT_FALSE(direct);
    EXPECT_EQ(cached.error(), direct.error());
  }
  // existing_entry returns an empty optional for a missing path instead of an error.
  EXPECT_FALSE(folders.existing_entry(root / "missing/x").value());
  EXPECT_TRUE(fs::is_empty(dir / "outside/sub"));

  // Paths in any spelling of one folder share its descriptor: once it is held, no folder
  // is opened again, and a failed open is not kept.
  ASSERT_TRUE(folders.entry(root / "data/a.pak"));
  {
    platform::ScopedFaults faults;
    // Every folder open would now fail. The three spellings of data/b.pak still resolve, so
    // "data", already held from the a.pak lookup, is not opened again.
    FaultInjection::fail(platform::FaultOp::OpenDir, IoErrorKind::AccessDenied, 1000);
    for (const fs::path& path :
         {root / "data/b.pak", root / "data/./b.pak", fs::path(root.string() + "//data/b.pak")}) {
      auto entry = folders.entry(path);
      ASSERT_TRUE(entry) << path << ": " << entry.error();
      EXPECT_EQ(fsx::metadata_if_exists(*entry).value()->size, 1u);
    }
    // The new folder needs one open, which fails. Afterwards the creation succeeds, so the failed
    // open was not kept in the cache.
    EXPECT_FALSE(folders.entry(root / "new/x", true));
    EXPECT_EQ(FaultInjection::injected(platform::FaultOp::OpenDir), 1);
  }
  ASSERT_TRUE(fsx::write_atomic(*folders.entry(root / "new/x", true), "x"));
  EXPECT_EQ(test::read_file(root / "new/x"), "x");
}

TEST(FolderCache, AHeldFolderMovedReplacedOrSwappedForALinkIsFoundOut) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& outside)> change;
    // The expected check_unchanged text is relative to the root, and an empty text means the check
    // passes.
    std::string unsafe;  // what check_unchanged finds; empty: nothing
    std::string use;     // what the next use of the folder finds: empty: nothing; "-": missing
  };
  // Suffix shared by the messages for a held folder moved or replaced.
  const std::string moved = " was moved or replaced while in use";
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&, const fs::path&) {}, "", ""},
      {"removed", [](const fs::path& root, const fs::path&) { fs::remove_all(root / "data"); }, "", "-"},
      {"its parent moved out",
       [](const fs::path& root, const fs::path& outside) { fs::rename(root / "data", outside / "data"); },
       "data" + moved, "data" + moved},
      {"moved and replaced",
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "data/sub", root / "old");
         fs::create_directories(root / "data/sub");
       },
       "data/sub" + moved, "data/sub" + moved},
      {"its parent swapped for a link",
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "data", root / "old");
         fs::create_directory_symlink(outside, root / "data");
       },
       "data is a symbolic link or junction", "data is a symbolic link or junction"},
      {"swapped for a link",
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "data/sub", root / "old");
         fs::create_directory_symlink(outside, root / "data/sub");
       },
       "data/sub is a symbolic link or junction", "data/sub is a symbolic link or junction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "data/sub");
    fs::create_directories(dir / "outside");
    auto held = fsx::RootDir::open(root);
    ASSERT_TRUE(held);
    fsx::FolderCache folders(*held);
    // Holds data and data/sub before the change is applied.
    ASSERT_TRUE(folders.entry(root / "data/sub/x", true));
    // The "removed" case passes check_unchanged, but its next use reports NotFound. Moved,
    // replaced or linked folders are reported both by check_unchanged and on their next use.
    c.change(root, dir / "outside");
    auto r = folders.check_unchanged();
    if (c.unsafe.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(unsafe_text(r.error()), (root / c.unsafe).string());
    }
    // Each later use looks again.
    auto used = folders.entry(root / "data/sub/y", c.use != "-");
    if (c.use.empty()) {
      EXPECT_TRUE(used) << used.error();
    } else if (c.use == "-") {
      ASSERT_FALSE(used);
      ASSERT_NE(used.error().cause(), nullptr) << used.error();
      EXPECT_EQ(used.error().cause()->kind, IoErrorKind::NotFound);
    } else {
      ASSERT_FALSE(used);
      EXPECT_EQ(unsafe_text(used.error()), (root / c.use).string());
    }
  }
}

TEST(FolderCache, AFolderLetGoOfIsResolvedAgain) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "data/sub");
  auto held = fsx::RootDir::open(root);
  ASSERT_TRUE(held);
  fsx::FolderCache folders(*held);
  ASSERT_TRUE(folders.entry(root / "data/x", true));
  ASSERT_TRUE(folders.entry(root / "data/sub/x", true));
  fs::rename(root / "data", root / "old");
  fs::create_directories(root / "data/sub");
  // Forgetting data also lets go of data/sub, since both later writes land in the new folders and
  // "old/sub" stays empty. check_unchanged then passes.
  folders.forget(root / "data");
  EXPECT_TRUE(folders.check_unchanged());
  ASSERT_TRUE(fsx::write_atomic(*folders.entry(root / "data/x"), "x"));
  ASSERT_TRUE(fsx::write_atomic(*folders.entry(root / "data/sub/x"), "y"));
  EXPECT_EQ(test::read_file(root / "data/x"), "x");
  EXPECT_EQ(test::read_file(root / "data/sub/x"), "y");
  EXPECT_TRUE(fs::is_empty(root / "old/sub"));
}

TEST(MakeDurable, SyncsTheVolumeOnceAndFlushesEachFolderOnce) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / ".ravn/staging/B/files/x");
  fs::create_directories(root / ".ravn/staging/B/files/y");
  // Three spellings naming two folders, the trailing slash naming x again.
  const std::vector<fs::path> folders = {root / ".ravn/staging/B/files/x", root / ".ravn/staging/B/files/x/",
                                         root / ".ravn/staging/B/files/y"};
  platform::ScopedFaults faults;
  // A second flush of x would fail, so the success that follows proves each folder is flushed
  // once.
  FaultInjection::fail(platform::FaultOp::Flush, IoErrorKind::Other, 1, "files/x",
                       1);  // a second flush of x fails
  ASSERT_TRUE(fsx::make_durable(root, folders));
  FaultInjection::clear();

  // A failing volume sync is reported with the root's path.
  FaultInjection::fail(platform::FaultOp::Sync, IoErrorKind::Other);
  auto sync = fsx::make_durable(root, folders);
  ASSERT_FALSE(sync);
  EXPECT_EQ(io_of(sync.error()).path, root);
  // A failing flush of y is reported with y's path.
  FaultInjection::fail(platform::FaultOp::Flush, IoErrorKind::DiskFull, 1, "files/y");
  auto flush = fsx::make_durable(root, folders);
  ASSERT_FALSE(flush);
  EXPECT_EQ(io_of(flush.error()).path, root / ".ravn/staging/B/files/y");

  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / ".ravn/staging/L");
  const std::vector<fs::path> through_link = {root / ".ravn/staging/L"};
  // A folder reached through a link is refused before any flush.
  auto link = fsx::make_durable(root, through_link);
  ASSERT_FALSE(link);
  EXPECT_EQ(unsafe_text(link.error()),
            (root / ".ravn/staging/L").string() + " is a symbolic link or junction");
}

}  // namespace
}  // namespace ravn

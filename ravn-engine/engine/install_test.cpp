// Install, update and repair end to end against the loopback distribution server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/process/process.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "testsupport/base/bounded.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/fake_game/fake_game.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class InstallTest : public ::testing::Test {
 protected:
  test::DistServer server;
  test::ReleasePublisher publisher{server};
  test::TempDir dir;
  fs::path root = dir.path() / "games" / "demo";
  std::shared_ptr<Engine> engine = test::make_test_engine(server);
  OperationControl control;
  std::vector<Progress> reports;
  ProgressCallback progress = [this](const Progress& p) { reports.push_back(p); };

  EngineResult<InstallOutcome> install(const ReleaseBundle& release, std::vector<std::string> accepted = {},
                                       OperationKind kind = OperationKind::Install) {
    reports.clear();
    return engine->install_release(
        InstallJob{.root = root, .release = release, .accepted = std::move(accepted), .kind = kind}, control,
        progress);
  }
  // The folder's files without the state folder.
  FileTree tree() { return test::read_tree(root); }
  std::size_t blob_requests() {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.find("/blobs/") != std::string::npos;
    return n;
  }
};

const FileTree kV1 = {
    {"game.exe", "exe one"}, {"data/a.pak", "aaaa"}, {"data/b.pak", "bbbb"}, {"old.txt", "old"}};

TEST_F(InstallTest, FirstInstallPlacesEveryFileAndWritesTheState) {
  const auto& v1 = publisher.publish(kV1, {.channel = "beta", .generation = 3});
  auto outcome = install(v1.bundle);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(tree(), kV1);
  EXPECT_EQ(outcome->files_fetched, 4u);
  EXPECT_FALSE(outcome->displaced_dir);

  auto state = read_installed_state(root);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, outcome->installed);
  EXPECT_EQ((*state)->build_id, v1.build_id);
  EXPECT_EQ((*state)->channel, "beta");
  EXPECT_EQ((*state)->generation, 3u);
  // The stored manifest is the received bytes, not a re-serialisation.
  EXPECT_EQ(test::read_file(root / ".ravn/manifest.json"), v1.manifest.bytes);
  EXPECT_FALSE(fs::exists(root / ".ravn/journal.json"));
  EXPECT_FALSE(fs::exists(root / ".ravn/staging" / v1.build_id));

  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), Progress{});
  EXPECT_EQ(reports.back().phase, ProgressPhase::Committing);
  EXPECT_EQ(reports.back().bytes_done, 4u + 4 + 3 + 7);
  EXPECT_EQ(reports.back().files_done, 4u);
  for (std::size_t i = 1; i + 1 < reports.size(); ++i)
    EXPECT_EQ(reports[i].phase, ProgressPhase::Downloading);
}

TEST_F(InstallTest, UpdateReplacesAddsRemovesAndMovesChangedDroppedFilesAside) {
  FileTree v1_files = kV1;
  v1_files["cfg/user.ini"] = "defaults";
  ASSERT_TRUE(install(publisher.publish(v1_files).bundle));
  test::write_file(root / "cfg/user.ini", "edited by the user");  // changed, then dropped by v2
  test::write_file(root / "saves/slot1", "mine");                 // the user's own

  const FileTree v2_files = {
      {"game.exe", "exe two"}, {"data/a.pak", "aaaa"}, {"data/b.pak", "BBBB"}, {"data/new/c.pak", "cc"}};
  const auto& v2 = publisher.publish(v2_files);
  const std::size_t before = blob_requests();
  auto outcome = install(v2.bundle, {}, OperationKind::Update);
  ASSERT_TRUE(outcome) << outcome.error();

  FileTree expected = v2_files;
  expected["saves/slot1"] = "mine";
  EXPECT_EQ(tree(), expected);
  ASSERT_TRUE(outcome->displaced_dir);
  EXPECT_EQ(test::read_file(*outcome->displaced_dir / "cfg/user.ini"), "edited by the user");
  EXPECT_EQ(outcome->files_fetched, 3u);
  EXPECT_EQ(blob_requests() - before, 3u);  // a.pak was unchanged
  EXPECT_FALSE(fs::exists(root / "old.txt"));
  EXPECT_FALSE(fs::exists(root / ".ravn/backup"));
  EXPECT_EQ((*read_installed_state(root))->build_id, v2.build_id);
}

// Before anything is moved, the journal already names both builds, the staging folder and
// the digest of the next installed state, as recovery needs them.
TEST_F(InstallTest, ACrashAtTheFirstCheckpointLeavesTheUpdatesJournal) {
  const auto& v1 = publisher.publish(kV1);
  ASSERT_TRUE(install(v1.bundle));
  const auto& v2 = publisher.publish({{"game.exe", "exe two"}});
  auto crashed = engine->install_release(InstallJob{.root = root,
                                                    .release = v2.bundle,
                                                    .crash_hook = CrashHook::after(0),
                                                    .kind = OperationKind::Update},
                                         control, progress);
  ASSERT_FALSE(crashed);
  ASSERT_TRUE(crashed.error().is<EngineError::InjectedCrash>()) << crashed.error();

  auto journal = journal::read(InstallLayout(root));
  ASSERT_TRUE(journal && *journal);
  const Journal& j = **journal;
  EXPECT_EQ(j.game_id, test::kGameId);
  EXPECT_EQ(j.phase, JournalPhase::Prepared);
  EXPECT_EQ(j.from_build, std::optional<std::string>(v1.build_id));
  EXPECT_EQ(j.to_build, v2.build_id);
  EXPECT_EQ(j.staging, "staging/" + v2.build_id);
  EXPECT_EQ(j.new_installed_sha256.str(), sha256_hex(test::read_file(root / ".ravn/installed.next.json")));
  EXPECT_EQ(tree(), kV1);
}

TEST_F(InstallTest, RepairRehashesAndFetchesADamagedFileThatAnUpdateTrusts) {
  const auto& v1 = publisher.publish(kV1);
  ASSERT_TRUE(install(v1.bundle));
  test::write_file(root / "data/a.pak", "AAAA");  // same size, other content

  auto update = install(v1.bundle, {}, OperationKind::Update);
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(test::read_file(root / "data/a.pak"), "AAAA");  // the update trusts the record

  const std::size_t before = blob_requests();
  auto repair = install(v1.bundle, {}, OperationKind::Repair);
  ASSERT_TRUE(repair) << repair.error();
  EXPECT_EQ(tree(), kV1);
  EXPECT_EQ(repair->files_fetched, 1u);
  EXPECT_EQ(blob_requests() - before, 1u);
}

TEST_F(InstallTest, AFolderHoldingTheReleaseIsUpToDateWithOneReportAndNoWrites) {
  const auto& v1 = publisher.publish(kV1);
  auto first = install(v1.bundle);
  ASSERT_TRUE(first);
  const auto state_bytes = test::read_file(root / ".ravn/installed.json");
  const std::size_t requests = server.requests().size();

  auto again = install(v1.bundle);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->installed, first->installed);
  EXPECT_THAT(again->adopted, IsEmpty());
  EXPECT_EQ(again->files_fetched, 0u);
  EXPECT_FALSE(again->displaced_dir);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].phase, ProgressPhase::Checking);
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(test::read_file(root / ".ravn/installed.json"), state_bytes);
  EXPECT_FALSE(fs::exists(root / ".ravn/staging"));
}

TEST_F(InstallTest, TheSameBuildOnAnotherChannelCommitsWithoutDownloading) {
  const auto& v1 = publisher.publish(kV1);
  ASSERT_TRUE(install(v1.bundle));
  ReleaseBundle beta = v1.bundle;
  beta.channel = "beta";
  const std::size_t before = blob_requests();

  auto outcome = install(beta);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->installed.channel, "beta");
  EXPECT_EQ((*read_installed_state(root))->channel, "beta");
  EXPECT_EQ(blob_requests(), before);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().phase, ProgressPhase::Committing);
  EXPECT_EQ(reports.back().bytes_total, 0u);
}

TEST_F(InstallTest, ConflictsStopTheInstallUntilAcceptedThenMoveAside) {
  test::write_file(root / "data/a.pak", "someone else's");
  test::write_file(root / "game.exe", "exe one");  // already the release's content
  test::write_file(root / "old.txt/inside", "a folder where a file goes");
  const auto& v1 = publisher.publish(kV1);

  auto refused = install(v1.bundle);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<EngineError::Conflicts>()) << refused.error();
  EXPECT_THAT(refused.error().get<EngineError::Conflicts>()->paths, ElementsAre("data/a.pak", "old.txt"));
  EXPECT_EQ(test::read_file(root / "data/a.pak"), "someone else's");

  // One accepted: the other still stops it.
  auto partly = install(v1.bundle, {"data/a.pak"});
  ASSERT_FALSE(partly);
  EXPECT_THAT(partly.error().get<EngineError::Conflicts>()->paths, ElementsAre("old.txt"));

  // Accepted in other letter case counts as accepted.
  auto outcome = install(v1.bundle, {"DATA/A.PAK", "OLD.TXT"});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_THAT(outcome->adopted, ElementsAre("game.exe"));
  ASSERT_TRUE(outcome->displaced_dir);
  EXPECT_EQ(test::read_file(*outcome->displaced_dir / "data/a.pak"), "someone else's");
  EXPECT_EQ(test::read_file(*outcome->displaced_dir / "old.txt/inside"), "a folder where a file goes");
  EXPECT_EQ(tree(), kV1);
}

// A release with one large file whose blob the server sends slowly, so that the download is
// still running when the test stops it.
class StoppedInstallTest : public InstallTest {
 protected:
  const std::string big = std::string(256 * 1024, 'x') + "end";
  const test::PublishedRelease* release = nullptr;
  std::string big_path;

  void SetUp() override {
    release = &publisher.publish({{"game.exe", "exe"}, {"big.pak", big}});
    big_path = "/v1/games/demo/blobs/" + test::sha256_hex_of(big);
    server.add_fault(big_path, test::Fault::trickle(16 * 1024, std::chrono::milliseconds(20)));
  }
  // Stops the operation once some bytes of the big blob are on disk.
  void stop_after_first_bytes(bool cancel) {
    progress = [this, cancel](const Progress& p) {
      reports.push_back(p);
      if (p.phase == ProgressPhase::Downloading && p.bytes_done >= 32 * 1024 && !control.is_stopped()) {
        cancel ? control.cancel() : control.pause();
      }
    };
  }
};

TEST_F(StoppedInstallTest, PauseKeepsThePartFileAndTheNextRunResumesWithARange) {
  stop_after_first_bytes(false);
  auto paused = install(release->bundle);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().is<EngineError::Paused>()) << paused.error();
  const fs::path part = root / ".ravn/staging" / release->build_id / "parts/big.pak";
  ASSERT_TRUE(fs::exists(part));
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);

  control = OperationControl{};
  progress = [this](const Progress& p) { reports.push_back(p); };
  auto resumed = install(release->bundle);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(test::read_file(root / "big.pak"), big);
  auto requests = server.requests_for(big_path);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(StoppedInstallTest, CancelRemovesTheBuildsStagingFolder) {
  stop_after_first_bytes(true);
  auto cancelled = install(release->bundle);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<EngineError::Cancelled>()) << cancelled.error();
  EXPECT_FALSE(fs::exists(root / ".ravn/staging" / release->build_id));
  EXPECT_FALSE(fs::exists(root / "big.pak"));
}

TEST_F(InstallTest, InsufficientSpaceNamesTheBytesStillNeeded) {
  // 10 GiB still to fetch would need 10 GiB + 512 MiB + 64 MiB; here the release is small
  // and part of it is already staged from an earlier run.
  const auto& v1 = publisher.publish({{"game.exe", std::string(4000, 'e')},
                                      {"a.pak", std::string(2000, 'a')},
                                      {"copy.pak", std::string(2000, 'a')}});
  test::write_file(root / ".ravn/staging" / v1.build_id / "parts/game.exe", std::string(1000, 'e'));
  engine->set_space_query([](const fs::path&) -> EngineResult<std::uint64_t> { return 1000; });

  auto refused = install(v1.bundle);
  ASSERT_FALSE(refused);
  const std::uint64_t rest = 3000 + 2000;  // game.exe less its part; a.pak's content once
  EXPECT_EQ(refused.error(),
            (EngineError{EngineError::InsufficientSpace{rest + rest / 20 + 64ull * 1024 * 1024, 1000}}));
  EXPECT_EQ(blob_requests(), 0u);
  EXPECT_TRUE(fs::exists(root / ".ravn/staging" / v1.build_id / "parts/game.exe"));
}

// A part file longer than its blob (one left by another release at the same staging
// place, or damaged) already takes the blob's whole size on the volume: the rest still
// needed counts nothing for it (never less than nothing), and the download starts it over.
TEST_F(InstallTest, APartFileLongerThanItsBlobCountsAsTheWholeBlobAndIsFetchedAgain) {
  const std::string exe(4000, 'e');
  const auto& v1 = publisher.publish({{"game.exe", exe}, {"a.pak", std::string(1000, 'a')}});
  test::write_file(root / ".ravn/staging" / v1.build_id / "parts/game.exe", std::string(6000, 'x'));
  const std::uint64_t rest = 1000;  // a.pak alone
  const std::uint64_t needed = rest + rest / 20 + 64ull * 1024 * 1024;
  std::uint64_t available = needed - 1;
  engine->set_space_query([&](const fs::path&) -> EngineResult<std::uint64_t> { return available; });

  auto refused = install(v1.bundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (EngineError{EngineError::InsufficientSpace{needed, needed - 1}}));
  available = needed;
  auto installed = install(v1.bundle);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(root / "game.exe"), exe);
  EXPECT_EQ(test::read_file(root / "a.pak"), std::string(1000, 'a'));
}

// A download that finds the volume or the quota full is tried once. It ends as
// InsufficientSpace only when the free-space check's figures at that moment show the
// shortage: the rest of the download (what is already written counts as done) against the
// free bytes reported by then. Figures that show room (file entries or a quota the query
// cannot see ran out, or space was freed meanwhile) and figures that cannot be had leave
// the write's own failure.
TEST_F(InstallTest, AFullDiskDuringTheDownloadsEndsAtOnceAndNamesFiguresOnlyWhenTheyShowIt) {
  const std::uint64_t tebibyte = std::uint64_t{1} << 40;
  const std::uint64_t rest = 2000;  // game.exe less its part; other.pak's content is the same blob
  const std::uint64_t needed = rest + rest / 20 + 64ull * 1024 * 1024;
  struct Case {
    const char* name;
    platform::FaultOp operation;
    int os_error;
    const char* path;
    // The free bytes reported after the failure; none: the query itself fails then.
    std::optional<std::uint64_t> free_by_then;
    // The InsufficientSpace expected; none: the failure's own Io of kind DiskFull.
    std::optional<EngineError::InsufficientSpace> shortage;
  };
  const std::vector<Case> cases = {
      {"a part file's write: no space, none left", platform::FaultOp::Write, ENOSPC, "parts/game.exe", 12345,
       EngineError::InsufficientSpace{needed, 12345}},
      {"a part file's write: quota, none left", platform::FaultOp::Write, EDQUOT, "parts/game.exe", 12345,
       EngineError::InsufficientSpace{needed, 12345}},
      // The blob is staged whole by then; only the margin is still needed.
      {"a local copy's file: no file entry left", platform::FaultOp::Open, ENOSPC, ".copy.tmp", 12345,
       EngineError::InsufficientSpace{64ull * 1024 * 1024, 12345}},
      {"a part file's write: no space, a terabyte free", platform::FaultOp::Write, ENOSPC, "parts/game.exe",
       tebibyte, std::nullopt},
      {"a part file's write: quota, a terabyte free", platform::FaultOp::Write, EDQUOT, "parts/game.exe",
       tebibyte, std::nullopt},
      {"a part file's write: no space, exactly enough free by then", platform::FaultOp::Write, ENOSPC,
       "parts/game.exe", needed, std::nullopt},
      {"a part file's write: no space, the free-space query fails", platform::FaultOp::Write, ENOSPC,
       "parts/game.exe", std::nullopt, std::nullopt},
  };
  const std::string content(3000, 'g');
  const auto& v1 = publisher.publish({{"game.exe", content}, {"other.pak", content}});
  const fs::path staging = root / ".ravn/staging" / v1.build_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging);
    test::write_file(staging / "parts/game.exe", content.substr(0, 1000));  // an earlier run's
    runtime::ScopedLogCapture logs;
    platform::ScopedFaults faults;
    // A terabyte at the check before the downloads; by the failure, the row's figure, or the
    // volume's own query failing.
    int queries = 0;
    engine->set_space_query([&](const fs::path& path) -> EngineResult<std::uint64_t> {
      if (++queries == 1) return tebibyte;
      if (c.free_by_then) return *c.free_by_then;
      return fsx::available_space(path);
    });
    if (!c.free_by_then) platform::FaultInjection::fail_os(platform::FaultOp::FreeSpace, EIO, 100);
    platform::FaultInjection::fail_os(c.operation, c.os_error, 100, c.path);
    const std::size_t before = blob_requests();

    auto refused = install(v1.bundle);
    ASSERT_FALSE(refused);
    if (c.shortage) {
      EXPECT_EQ(refused.error(), EngineError{*c.shortage});
    } else if (const auto* io = refused.error().get<EngineError::Io>(); io == nullptr) {
      ADD_FAILURE() << "not the write's own failure: " << refused.error();
    } else {
      EXPECT_EQ(io->source.kind, IoErrorKind::DiskFull);
      EXPECT_EQ(io->source.os_code, c.os_error);
      EXPECT_THAT(io->path.string(), ::testing::HasSubstr(c.path));
    }
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(platform::FaultInjection::injected(platform::FaultOp::FreeSpace), c.free_by_then ? 0 : 1);
    EXPECT_EQ(platform::FaultInjection::injected(c.operation), 1);
    EXPECT_EQ(blob_requests() - before, 1u);
    EXPECT_EQ(logs.records(runtime::LogLevel::Warn, kDownloadLogTarget, "download failed; retrying").size(),
              0u);
    EXPECT_FALSE(fs::exists(root / "game.exe"));
  }
}

TEST(FreeSpaceRule, TenGibibytesNeedTheMarginOnTop) {
  test::TempDir dir;
  test::DistServer server;
  auto engine = test::make_test_engine(server);
  std::uint64_t available = 0;
  engine->set_space_query([&](const fs::path&) -> EngineResult<std::uint64_t> { return available; });
  const std::uint64_t gib = 1024ull * 1024 * 1024;
  std::vector<FileEntry> list{{"big.bin", 10 * gib, Sha256Hex()}, {"same.bin", 10 * gib, Sha256Hex()}};
  const std::uint64_t needed = 10 * gib + 512ull * 1024 * 1024 + 64ull * 1024 * 1024;
  available = needed - 1;
  EXPECT_EQ(prepare_staging_step(*engine, dir.path(), list, "key").error(),
            (EngineError{EngineError::InsufficientSpace{needed, needed - 1}}));
  available = needed;
  EXPECT_TRUE(prepare_staging_step(*engine, dir.path(), list, "key"));
  // Nothing left to fetch still needs the fixed margin.
  available = 64ull * 1024 * 1024 - 1;
  EXPECT_FALSE(prepare_staging_step(*engine, dir.path(), {}, "key"));
}

// What a link at the staging folder leads to is never counted as staged.
TEST(FreeSpaceRule, NothingIsCountedThroughALinkAtTheStagingFolder) {
  test::TempDir dir;
  test::DistServer server;
  auto engine = test::make_test_engine(server);
  engine->set_space_query([](const fs::path&) -> EngineResult<std::uint64_t> { return 64ull * 1024 * 1024; });
  const std::uint64_t gib = 1024ull * 1024 * 1024;
  test::write_file(dir / "outside/key/files/big.bin", "");
  fs::resize_file(dir / "outside/key/files/big.bin", 10 * gib);  // sparse: the right length, no space
  fs::create_directories(dir / "install/.ravn");
  fs::create_directory_symlink(dir / "outside", dir / "install/.ravn/staging");
  std::vector<FileEntry> list{{"big.bin", 10 * gib, Sha256Hex()}};
  auto counted = prepare_staging_step(*engine, dir / "install", list, "key");
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), EngineError::unsafe_location((dir / "install/.ravn/staging").string() +
                                                          " is a symbolic link or junction"));
}

TEST_F(InstallTest, AFolderLockedByAnotherHolderIsBusy) {
  const auto& v1 = publisher.publish(kV1);
  auto held = InstallLock::acquire(root);
  ASSERT_TRUE(held);
  auto busy = install(v1.bundle);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is<EngineError::Busy>()) << busy.error();
  EXPECT_EQ(blob_requests(), 0u);
}

TEST_F(InstallTest, AFolderOfAnotherTitleIsWrongGame) {
  test::ReleasePublisher other(server, "other-game");
  ASSERT_TRUE(install(other.publish({{"game.exe", "other"}}).bundle));
  auto refused = install(publisher.publish(kV1).bundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (EngineError{EngineError::WrongGame{"other-game"}}));
  EXPECT_EQ(tree(), (FileTree{{"game.exe", "other"}}));
}

TEST_F(InstallTest, AProgramRunningFromTheFolderIsGameRunningButOneFromASiblingIsNot) {
  const auto& v1 = publisher.publish(kV1);
  fs::path running;
  engine->set_process_lister([&]() -> platform::IoResult<std::vector<platform::ProcessEntry>> {
    return std::vector<platform::ProcessEntry>{{4242, running}};
  });
  fs::create_directories(root);
  running = fs::canonical(root).string() + "2/bin/game.exe";  // sibling folder "demo2"
  ASSERT_TRUE(install(v1.bundle));

  running = fs::canonical(root) / "bin/game.exe";
  auto refused = install(publisher.publish({{"game.exe", "v2"}}).bundle);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EngineError::GameRunning>()) << refused.error();
  EXPECT_EQ(tree(), kV1);
}

// The fake game installed as bin/game.exe and really running from a folder.
class RunningGameTest : public InstallTest {
 protected:
  const std::string game = test::read_file(test::fake_game_path());

  test::RunningProgram start_game(const fs::path& folder) {
    const fs::path exe = folder / "bin/game.exe";
    fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);
    const fs::path report = dir.path() / (folder.filename().string() + ".report");
    const std::vector<std::string> args{"--report=" + report.string(), "--stay"};
    auto started = test::start_program(exe, args, folder / "bin");
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return test::RunningProgram(platform::Process());
    }
    EXPECT_TRUE(test::wait_for_fake_game_report(report));  // running from now on
    return std::move(*started);
  }
  static void stop_game(test::RunningProgram& p) { EXPECT_TRUE(p.stop()); }
};

TEST_F(RunningGameTest, TheGameRunningFromTheFolderStopsAnUpdateButOneFromASiblingFolderDoesNot) {
  const FileTree v1 = {{"bin/game.exe", game}, {"data.pak", "one"}};
  const FileTree v2 = {{"bin/game.exe", game}, {"data.pak", "two"}};
  const auto& r1 = publisher.publish(v1, {.executable = "bin/game.exe"});
  ASSERT_TRUE(install(r1.bundle));
  const fs::path sibling = root.string() + "2";
  test::write_tree(sibling, v1);

  const auto& r2 = publisher.publish(v2, {.executable = "bin/game.exe"});
  auto running = start_game(root);
  auto refused = install(r2.bundle);
  stop_game(running);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EngineError::GameRunning>()) << refused.error();
  EXPECT_EQ(test::read_file(root / "data.pak"), "one");

  auto elsewhere = start_game(sibling);
  auto updated = install(r2.bundle);
  stop_game(elsewhere);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(test::read_file(root / "data.pak"), "two");
}

TEST_F(InstallTest, LauncherTooOldFailsBeforeAnyProgress) {
  const auto& newer = publisher.publish(kV1, {.min_launcher_version = "0.2.0"});
  auto refused = install(newer.bundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (EngineError{EngineError::LauncherTooOld{"0.2.0"}}));
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(InstallTest, AStepThatThrowsEndsAsWorkerPanicked) {
  const auto& v1 = publisher.publish(kV1);
  engine->set_space_query(
      [](const fs::path&) -> EngineResult<std::uint64_t> { throw std::runtime_error("boom"); });
  auto failed = install(v1.bundle);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<EngineError::Integrity>()) << failed.error();
  EXPECT_THAT(failed.error().get<EngineError::Integrity>()->text, ::testing::StartsWith("worker panicked: "));
  EXPECT_THAT(failed.error().get<EngineError::Integrity>()->text, ::testing::HasSubstr("boom"));
  // The lock went with the failed operation.
  EXPECT_TRUE(InstallLock::acquire(root));
}

// ---- Links and special files in the staging area and the folder -------------------------

// A link, a hard link, a FIFO or a socket where the install downloads, copies or scans is
// never followed, opened or written through: the install ends (the damage replaced, or
// refused with the link named), nothing outside the install changes, and nothing waits for
// ever.
TEST_F(InstallTest, ALinkOrFifoOnTheDownloadAndScanPathsIsNeverFollowedOrOpened) {
  const fs::path outside = dir.path() / "outside";
  const std::string same = "the same content twice";
  // Installs the release, then puts a FIFO in place of its empty file.
  const auto fifo_for_managed = [&](const test::PublishedRelease& release, const fs::path&) {
    ASSERT_TRUE(install(release.bundle));
    fs::remove(root / "empty.dat");
    test::make_fifo(root / "empty.dat");
  };
  std::jthread planter;  // plants during the install, for the rows that need it
  // Makes `rel` in the staging folder another name of the file outside.
  const auto hard_link_at = [&](std::string rel) {
    return [&outside, rel](const test::PublishedRelease&, const fs::path& staging) {
      fs::create_directories((staging / rel).parent_path());
      fs::create_hard_link(outside / "dup.dat", staging / rel);
    };
  };
  struct Case {
    const char* name;
    FileTree files;
    // Plants the damage; `staging` is the release's staging folder.
    std::function<void(const test::PublishedRelease&, const fs::path& staging)> plant;
    OperationKind kind;
    std::optional<EngineError> error;  // none: the install succeeds
  };
  const Case cases[] = {
      {"a folder of a copy's place is a link to a folder outside",
       {{"game.exe", "exe"}, {"a.dat", same}, {"sub/dup.dat", same}},
       [&](const auto&, const fs::path& staging) {
         fs::create_directories(staging / "files");
         fs::create_directory_symlink(outside, staging / "files/sub");
       },
       OperationKind::Install,
       EngineError::unsafe_location("")},
      {"the part file is a link to an endless file",
       {{"game.exe", "exe"}, {"a.dat", "a's bytes"}},
       [](const auto&, const fs::path& staging) {
         fs::create_directories(staging / "parts");
         fs::create_symlink("/dev/zero", staging / "parts/a.dat");
       },
       OperationKind::Install,
       std::nullopt},
      {"the part file is a FIFO",
       {{"game.exe", "exe"}, {"a.dat", "a's bytes"}},
       [](const auto&, const fs::path& staging) { test::make_fifo(staging / "parts/a.dat"); },
       OperationKind::Install,
       std::nullopt},
      {"the part file is a socket",
       {{"game.exe", "exe"}, {"a.dat", "a's bytes"}},
       [](const auto&, const fs::path& staging) { test::make_socket(staging / "parts/a.dat"); },
       OperationKind::Install,
       std::nullopt},
      // A resume would append to the file outside; its bytes are no prefix of the blob, so
      // only the final check would catch it, after the write.
      {"the part file is a hard link to a file outside",
       {{"game.exe", "exe"}, {"a.dat", "a's bytes, longer than the outside file"}},
       hard_link_at("parts/a.dat"),
       OperationKind::Install,
       std::nullopt},
      // The whole blob to the ranged request: a restart in place would truncate the file
      // outside and leave it holding the blob, as the installed file's other name.
      {"the part file is a hard link to a file outside, the range answered whole",
       {{"game.exe", "exe"}, {"a.dat", "a's bytes, longer than the outside file"}},
       [&](const auto& release, const fs::path& staging) {
         hard_link_at("parts/a.dat")(release, staging);
         server.add_fault("*", test::Fault::ignore_range(), 0);
       },
       OperationKind::Install,
       std::nullopt},
      // No part to resume: the one made while the server answers must be a file of its own.
      {"a hard link to a file outside made at the part's name while the server answers",
       {{"game.exe", "exe"}, {"a.dat", "a's bytes, longer than the outside file"}},
       [&](const auto& release, const fs::path& staging) {
         auto gate = std::make_shared<test::FaultGate>();
         const std::string blob =
             "/v1/games/" + publisher.game_id() + "/blobs/" + test::sha256_hex_of(release.files.at("a.dat"));
         server.add_fault(blob, test::Fault::held(gate));
         planter = std::jthread([gate, link = hard_link_at("parts/a.dat"), &release, staging] {
           if (gate->wait_arrived()) link(release, staging);
           gate->open();
         });
       },
       OperationKind::Install,
       std::nullopt},
      {"the staged file is a FIFO of the blob's size",
       {{"game.exe", "exe"}, {"empty.dat", ""}},
       [](const auto&, const fs::path& staging) { test::make_fifo(staging / "files/empty.dat"); },
       OperationKind::Install,
       std::nullopt},
      {"the staged file is a socket of the blob's size",
       {{"game.exe", "exe"}, {"empty.dat", ""}},
       [](const auto&, const fs::path& staging) { test::make_socket(staging / "files/empty.dat"); },
       OperationKind::Install,
       std::nullopt},
      {"the staged file is a link to a file outside with the blob's content",
       {{"game.exe", "exe"}, {"a.dat", "precious"}},
       [&](const auto&, const fs::path& staging) {
         fs::create_directories(staging / "files");
         fs::create_symlink(outside / "dup.dat", staging / "files/a.dat");
       },
       OperationKind::Install,
       std::nullopt},
      // Kept, it would be installed as another name of the file outside: what the game
      // writes into it would change that file.
      {"the staged file is a hard link to a file outside with the blob's content",
       {{"game.exe", "exe"}, {"a.dat", "precious"}},
       hard_link_at("files/a.dat"),
       OperationKind::Install,
       std::nullopt},
      {"a copy's staged file is a hard link to a file outside with the blob's content",
       {{"game.exe", "exe"}, {"a.dat", "precious"}, {"sub/dup.dat", "precious"}},
       hard_link_at("files/sub/dup.dat"),
       OperationKind::Install,
       std::nullopt},
      {"an unmanaged FIFO where the release has an empty file",
       {{"game.exe", "exe"}, {"empty.dat", ""}},
       [&](const auto&, const fs::path&) { test::make_fifo(root / "empty.dat"); },
       OperationKind::Install,
       EngineError::Conflicts{{"empty.dat"}}},
      {"a managed empty file replaced by a FIFO, repaired",
       {{"game.exe", "exe"}, {"empty.dat", ""}},
       fifo_for_managed,
       OperationKind::Repair,
       std::nullopt},
      {"a managed empty file replaced by a FIFO, installed again",
       {{"game.exe", "exe"}, {"empty.dat", ""}},
       fifo_for_managed,
       OperationKind::Install,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(outside);
    test::write_file(outside / "dup.dat", "precious");
    server.clear_faults();
    const auto& release = publisher.publish(c.files);
    c.plant(release, root / ".ravn/staging" / release.build_id);
    auto result = test::finished_or_stop([&] { return install(release.bundle, {}, c.kind); }, c.name);
    planter = {};
    EXPECT_EQ(test::read_file(outside / "dup.dat"), "precious");
    // No name inside the install is left on it.
    EXPECT_EQ(fs::hard_link_count(outside / "dup.dat"), 1u);
    // Every row is checked, so that each case shows on its own.
    if (c.error) {
      EXPECT_FALSE(result);
      if (result) continue;
      if (c.error->is<EngineError::UnsafeLocation>()) {
        EXPECT_THAT(result.error().display(),
                    ::testing::EndsWith("files/sub is a symbolic link or junction"));
      } else {
        EXPECT_EQ(result.error(), *c.error);
      }
      continue;
    }
    EXPECT_TRUE(result) << result.error();
    for (const auto& [path, content] : c.files) {
      // Looked at first: reading a FIFO left in place would wait for ever.
      const bool regular = fs::is_regular_file(fs::symlink_status(root / path));
      EXPECT_TRUE(regular) << path;
      if (regular) {
        EXPECT_EQ(test::read_file(root / path), content) << path;
      }
    }
  }
}

// The staging clean-up, after a cancel and by the discard, reaches the build's staging
// folder from the install folder without following a link: a link at `.ravn/staging` is
// refused and the folder it leads to stays; a link inside the build's folder is removed as
// itself.
TEST_F(StoppedInstallTest, TheStagingCleanUpNeverFollowsALink) {
  const fs::path outside = dir.path() / "outside";
  const fs::path staging = root / ".ravn/staging";
  const std::string& key = release->build_id;
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool refused;
  };
  const Case cases[] = {
      {"the staging folder is a link to a folder outside",
       [&] {
         if (fs::exists(staging)) fs::rename(staging, root / ".ravn/staging-before");
         fs::create_directories(staging.parent_path());
         fs::create_directory_symlink(outside, staging);
       },
       true},
      {"a folder in the build's staging folder is a link to a folder outside",
       [&] {
         fs::create_directories(staging / key);
         fs::create_directory_symlink(outside / key, staging / key / "linked");
       },
       false},
  };
  for (const auto& c : cases) {
    for (const bool by_cancel : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (by_cancel ? ", after a cancel" : ", by the discard"));
      fs::remove_all(root);
      fs::remove_all(outside);
      test::write_file(outside / key / "precious.txt", "precious");
      control = OperationControl{};
      EngineResult<void> result;
      if (by_cancel) {
        // Planted while the download runs, so that only the clean-up meets it.
        server.clear_faults();
        server.add_fault(big_path, test::Fault::trickle(16 * 1024, std::chrono::milliseconds(20)));
        progress = [&](const Progress& p) {
          if (p.phase == ProgressPhase::Downloading && p.bytes_done > 0 && !control.is_stopped()) {
            c.plant();
            control.cancel();
          }
        };
        auto installed = test::finished_or_stop([&] { return install(release->bundle); }, c.name);
        ASSERT_FALSE(installed);
        result = installed.error().is<EngineError::Cancelled>() ? EngineResult<void>()
                                                                : std::unexpected(installed.error());
      } else {
        c.plant();
        result = engine->discard_staging(root, key);
      }
      EXPECT_EQ(test::read_file(outside / key / "precious.txt"), "precious");
      if (c.refused) {
        EXPECT_EQ(result ? std::string("success") : result.error().display(),
                  "unsafe install location: " + staging.string() + " is a symbolic link or junction");
      } else {
        EXPECT_TRUE(result) << result.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging / key)));
      }
    }
  }
}

}  // namespace
}  // namespace ravn

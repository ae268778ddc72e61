// The install's state files as every operation reads them: from the root's descriptor,
// never through a link, only regular files within the limit, never waiting on a FIFO.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/bounded.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/installed_fixture.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using test::InstalledFolder;
using ::testing::HasSubstr;
using ::testing::Not;

// A sparse file of `size` bytes: no disk space, whatever it claims.
void make_sparse(const fs::path& path, std::uint64_t size) {
  test::write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

class StateFiles : public ::testing::Test {
 protected:
  StateFiles() {
    mine.game_id = publisher.game_id();
    other.game_id = "other-game";
  }

  test::DistServer server;
  test::ReleasePublisher publisher{server};
  std::shared_ptr<Engine> engine = test::make_test_engine(server);
  InstalledFolder mine;   // the title the operations are asked about
  InstalledFolder other;  // another title's install, which must never be read for it
};

// Each operation on an install whose installed-state record (or the way to it) is no
// regular file of this install within the limit: the record is refused unread (Io at
// installed.json where the record is read first; the lock's or the open step's own refusal
// of a link on the way where they come first), never read from another install, and
// nothing waits on a FIFO or is changed, here or in the other install.
TEST_F(StateFiles, ARecordThatIsNoFileOfThisInstallIsRefusedByEveryOperation) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string text;  // what the error's text says, below the install folder's parent
    bool io_everywhere = true;
  };
  const auto installed = [](const InstalledFolder& f) { return InstallLayout(f.root).installed_path(); };
  const std::vector<Case> cases = {
      {"installed.json a link to another install's record",
       [&] {
         fs::remove(installed(mine));
         fs::create_symlink(installed(other), installed(mine));
       },
       "game/.ravn/installed.json is a symbolic link or junction"},
      {"the state folder a link to another install's",
       [&] {
         fs::remove_all(mine.root / ".ravn");
         fs::create_directory_symlink(other.root / ".ravn", mine.root / ".ravn");
       },
       "game/.ravn is a symbolic link or junction", false},
      {"the install folder a link to another install",
       [&] {
         fs::remove_all(mine.root);
         fs::create_directory_symlink(other.root, mine.root);
       },
       "game is a symbolic link or junction", false},
      {"installed.json a FIFO",
       [&] {
         fs::remove(installed(mine));
         test::make_fifo(installed(mine));
       },
       "not a regular file"},
      {"installed.json a folder",
       [&] {
         fs::remove(installed(mine));
         fs::create_directory(installed(mine));
       },
       "not a regular file"},
      {"installed.json a sparse file over the limit",
       [&] { make_sparse(installed(mine), kMaxStateFileBytes + 1); },
       "67108865 bytes, more than the 67108864 bytes allowed"},
  };
  const auto& release = publisher.publish({{"game.exe", "exe"}});
  using Op = std::function<EngineResult<void>()>;
  const auto done = [](const auto& r) -> EngineResult<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const std::vector<std::tuple<std::string, bool, Op>> ops = {
      {"plan_install", true, [&] { return done(engine->plan_install(mine.root)); }},
      {"read_installed", true, [&] { return done(engine->read_installed(mine.root)); }},
      {"verify", false, [&] { return done(engine->verify(mine.root, mine.game_id)); }},
      {"launch", false, [&] { return done(engine->launch(mine.root, mine.game_id)); }},
      {"uninstall", false, [&] { return done(engine->uninstall(mine.root, mine.game_id)); }},
      {"install", false,
       [&] {
         OperationControl control;
         return done(engine->install_release(InstallJob{.root = mine.root, .release = release.bundle},
                                             control, nullptr));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mine.root);
    fs::remove_all(other.root);
    mine.install({{"game.exe", "exe"}, {"data/a.pak", "aaa"}});
    other.install({{"game.exe", "other exe"}, {"data/b.pak", "bbb"}});
    c.plant();
    const auto other_before = journal_test::snapshot(other.root);
    for (const auto& [name, reads_first, op] : ops) {
      SCOPED_TRACE(name);
      // A FIFO opened to read would wait here for a writer that never comes.
      auto r = test::finished_or_stop(op, c.name + ", " + name);
      // Every row and operation is checked, so that each shows on its own.
      EXPECT_FALSE(r);
      if (r) continue;
      EXPECT_THAT(r.error().display(), HasSubstr(c.text)) << r.error().debug();
      if (reads_first || c.io_everywhere) {
        const auto* io = r.error().get<EngineError::Io>();
        EXPECT_NE(io, nullptr) << r.error().debug();
        if (io != nullptr) {
          EXPECT_EQ(io->path, installed(mine));
        }
      }
    }
    EXPECT_EQ(journal_test::snapshot(other.root), other_before);
    if (c.io_everywhere) {
      EXPECT_EQ(test::read_file(mine.root / "data/a.pak"), "aaa");
      EXPECT_EQ(test::read_file(mine.root / "game.exe"), "exe");
    }
  }
}

// The stored manifest and its signature read as the record is: one that is no regular file
// of this install within the limit is no stored manifest, and the read does not wait.
TEST_F(StateFiles, AStoredManifestThatIsNoFileOfThisInstallIsNone) {
  struct Case {
    std::string name;
    std::function<void(const InstallLayout& mine, const InstallLayout& other)> plant;
  };
  const std::vector<Case> cases = {
      {"manifest.json a link to another install's",
       [](const InstallLayout& m, const InstallLayout& o) {
         fs::remove(m.manifest_path());
         fs::create_symlink(o.manifest_path(), m.manifest_path());
       }},
      {"manifest.json.sig a link to another install's",
       [](const InstallLayout& m, const InstallLayout& o) {
         fs::remove(m.manifest_sig_path());
         fs::create_symlink(o.manifest_sig_path(), m.manifest_sig_path());
       }},
      {"manifest.json a FIFO",
       [](const InstallLayout& m, const InstallLayout&) {
         fs::remove(m.manifest_path());
         test::make_fifo(m.manifest_path());
       }},
      {"manifest.json.sig a FIFO",
       [](const InstallLayout& m, const InstallLayout&) {
         fs::remove(m.manifest_sig_path());
         test::make_fifo(m.manifest_sig_path());
       }},
      {"manifest.json a folder",
       [](const InstallLayout& m, const InstallLayout&) {
         fs::remove(m.manifest_path());
         fs::create_directory(m.manifest_path());
       }},
      {"manifest.json a sparse file over the limit",
       [](const InstallLayout& m, const InstallLayout&) {
         make_sparse(m.manifest_path(), kMaxStateFileBytes + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mine.root);
    fs::remove_all(other.root);
    mine.install({{"game.exe", "exe"}});
    other.install({{"game.exe", "other exe"}});
    c.plant(InstallLayout(mine.root), InstallLayout(other.root));
    auto r = test::finished_or_stop([&] { return engine->read_installed(mine.root); }, c.name);
    EXPECT_TRUE(r) << r.error();
    if (!r) continue;
    EXPECT_EQ(r->state, mine.state);
    EXPECT_FALSE(r->manifest.has_value());
  }
}

// A writer killed while it wrote the first journal of a transaction leaves the journal's
// temporary file and no journal. The next operation's recovery finds no transaction to
// settle and removes what killed writers of the state files left, under the install lock
// that keeps every live writer out; a link at such a name goes as itself.
TEST_F(StateFiles, RecoveryWithoutAJournalRemovesTheTemporariesOfKilledWriters) {
  mine.install({{"game.exe", "exe"}});
  const InstallLayout layout(mine.root);
  const auto killed = [](const fs::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".4194305.tmp");
  };
  test::write_file(other.root / "precious", "outside");
  // Through an operation's recovery under its lock, and through the start-up recovery,
  // which takes no lock when there is no journal.
  const std::pair<std::string, std::function<void()>> routes[] = {
      {"verify",
       [&] {
         auto report = engine->verify(mine.root, mine.game_id);
         ASSERT_TRUE(report) << report.error();
         EXPECT_TRUE(report->missing.empty() && report->damaged.empty());
       }},
      {"start-up recovery",
       [&] {
         auto outcome = engine->recover_interrupted(mine.root);
         ASSERT_TRUE(outcome) << outcome.error();
         EXPECT_FALSE(outcome->has_value());
       }},
  };
  for (const auto& [route, run] : routes) {
    SCOPED_TRACE(route);
    test::write_file(killed(layout.journal_path()), "{\n  \"schema\": 1,\n  \"txn\": \"01J");
    test::write_file(killed(layout.installed_next_path()), "{");
    fs::create_symlink(other.root / "precious", killed(layout.manifest_next_path()));
    test::write_file(layout.state_dir() / "notes.tmp", "not a state file's");

    run();
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed(layout.journal_path()))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed(layout.installed_next_path()))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed(layout.manifest_next_path()))));
    EXPECT_EQ(test::read_file(other.root / "precious"), "outside");
    EXPECT_EQ(test::read_file(layout.state_dir() / "notes.tmp"), "not a state file's");
    EXPECT_FALSE(fs::exists(layout.journal_path()));
  }
}

// The limit is the largest record read: one of exactly the limit is read (and, being zeros,
// fails to parse), one byte more is refused from its size before a byte of it is read.
TEST_F(StateFiles, ARecordOfTheLimitIsReadAndALargerOneIsRefusedUnread) {
  mine.install({{"game.exe", "exe"}});
  const fs::path installed = InstallLayout(mine.root).installed_path();
  make_sparse(installed, kMaxStateFileBytes);
  auto exact = engine->read_installed(mine.root);
  ASSERT_FALSE(exact);
  const auto* parse = exact.error().get<EngineError::Io>();
  ASSERT_NE(parse, nullptr) << exact.error().debug();
  EXPECT_EQ(parse->path, installed);
  EXPECT_EQ(parse->source.kind, IoErrorKind::InvalidData);
  EXPECT_THAT(parse->source.message, Not(HasSubstr("bytes allowed")));

  make_sparse(installed, kMaxStateFileBytes + 1);
  // A read of the file would fail with this instead of the refusal.
  platform::ScopedFaults faults;
  platform::FaultInjection::fail(platform::FaultOp::Read, IoErrorKind::Other, 1, installed.string());
  auto over = engine->read_installed(mine.root);
  ASSERT_FALSE(over);
  const auto* refused = over.error().get<EngineError::Io>();
  ASSERT_NE(refused, nullptr) << over.error().debug();
  EXPECT_EQ(refused->path, installed);
  EXPECT_EQ(refused->source.message, "67108865 bytes, more than the 67108864 bytes allowed");
  EXPECT_EQ(platform::FaultInjection::injected(platform::FaultOp::Read), 0);
}

// Start-up recovery runs while another operation may hold the install: a commit writing
// the first journal of its transaction has its temporary file there and no journal yet. No
// temporary is removed then; once the folder is free, what killed writers left goes.
TEST_F(StateFiles, StartUpRecoveryLeavesTheTemporariesOfAFolderAnotherOperationHolds) {
  mine.install({{"game.exe", "exe"}});
  const InstallLayout layout(mine.root);
  // The live writer is this process, named as the state writers name their temporaries.
  const fs::path live_journal = layout.state_dir() / (".journal.json." + std::to_string(::getpid()) + ".tmp");
  const fs::path killed_record = layout.state_dir() / ".installed.next.json.4194305.tmp";
  const std::string journal_bytes = "{\n  \"schema\": 1,\n  \"txn\": \"01J";
  test::write_file(live_journal, journal_bytes);
  test::write_file(killed_record, "{");
  {
    auto held = InstallLock::acquire(mine.root);
    ASSERT_TRUE(held) << held.error();
    auto outcome = engine->recover_interrupted(mine.root);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->has_value());
    EXPECT_EQ(test::read_file(live_journal), journal_bytes);
    EXPECT_EQ(test::read_file(killed_record), "{");
  }
  auto outcome = engine->recover_interrupted(mine.root);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->has_value());
  EXPECT_FALSE(fs::exists(live_journal));
  EXPECT_FALSE(fs::exists(killed_record));
}

// Start-up recovery looks at every install folder the launcher knows: one with nothing to
// settle or remove is left exactly as it was, without even the lock file.
TEST_F(StateFiles, StartUpRecoveryOfAnInstallWithNothingToSettleChangesNothing) {
  mine.install({{"game.exe", "exe"}, {"data/a.pak", "aaa"}});
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(mine.root))
      out.insert(item.path().lexically_relative(mine.root).generic_string());
    return out;
  };
  const auto names_before = names();
  const auto before = journal_test::snapshot(mine.root);
  ASSERT_FALSE(fs::exists(InstallLayout(mine.root).lock_path()));

  auto outcome = engine->recover_interrupted(mine.root);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->has_value());
  EXPECT_FALSE(fs::exists(InstallLayout(mine.root).lock_path()));
  EXPECT_EQ(names(), names_before);
  EXPECT_EQ(journal_test::snapshot(mine.root), before);
}

}  // namespace
}  // namespace ravn

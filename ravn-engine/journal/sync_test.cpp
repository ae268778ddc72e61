// A phase that touched many folders is made durable by one sync of the file system: when
// that sync fails, the journal never claims the phase happened.
#include <gtest/gtest.h>

#include <string>

#include "ravn-engine/journal/internal.hpp"
#include "ravn-engine/journal/journal.hpp"
#include "testsupport/engine/journal_fixture.hpp"

namespace ravn {
namespace {

using namespace journal_test;
using platform::FaultInjection;
using platform::FaultOp;
using platform::IoErrorKind;

// An update adding one file in each of more folders than are flushed one by one.
Build spread_build() {
  Build b = kNewBuild;
  b.build_id = "01J000000000000000000000C3";
  for (std::size_t i = 0; i <= journal::detail::PhaseDirs::kFlushEachMax; ++i) {
    b.files.push_back({"spread/d" + std::to_string(i) + "/f.dat", "file " + std::to_string(i)});
  }
  return b;
}

TEST(CommitDurability, AFailedSyncOfAPhaseWithManyFoldersLeavesTheJournalAtApplying) {
  StagedUpdate u(kOldBuild, spread_build());
  {
    platform::ScopedFaults faults;
    FaultInjection::fail(FaultOp::Sync, IoErrorKind::Other, 100);
    auto r = journal::commit(u.layout, u.journal);
    ASSERT_FALSE(r);
    const auto* io = r.error().get<EngineError::Io>();
    ASSERT_NE(io, nullptr) << r.error();
    EXPECT_EQ(io->path, u.root);
    // The commit's sync, then the sync of the recovery that followed it.
    EXPECT_GE(FaultInjection::injected(FaultOp::Sync), 2);
  }
  auto j = journal::read(u.layout);
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->phase, JournalPhase::Applying);
  EXPECT_EQ(u.recover(), RecoveryOutcome::RolledBack);
  u.expect_old_build();
}

TEST(CommitDurability, APhaseWithManyFoldersCommitsWithOneSync) {
  const Build next = spread_build();
  StagedUpdate u(kOldBuild, next);
  ASSERT_TRUE(journal::commit(u.layout, u.journal));
  EXPECT_FALSE(std::filesystem::exists(u.layout.journal_path()));
  for (const auto& f : next.files) EXPECT_EQ(test::read_file(u.root / f.path), f.content) << f.path;
}

}  // namespace
}  // namespace ravn

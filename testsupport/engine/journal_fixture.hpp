// What the journal module's tests share (test-only): the update most of them commit, a
// temporary install folder with one build installed and the next staged over it, and the
// checkpoint a crash hook stopped a commit at.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-engine/journal/journal.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/journal_builds.hpp"

namespace ravn::journal_test {

// Remove b/old.txt, replace a.txt, add n/new.txt: checkpoints prepared, applying,
// op.moved_old (remove), op.moved_old and op.placed_new (replace), op.placed_new (add).
inline const Build kOldBuild{
    "01J000000000000000000000A1", "1.0.0", {{"a.txt", "old a"}, {"b/old.txt", "old b"}, {"c.txt", "c"}}};
inline const Build kNewBuild{
    "01J000000000000000000000B2", "1.1.0", {{"a.txt", "new a"}, {"n/new.txt", "new n"}, {"c.txt", "c"}}};

// The checkpoint an injected crash stopped at: "" when the call succeeded, "not a crash"
// for any other error.
inline std::string_view crash_label(const EngineResult<void>& r) {
  if (r) return "";
  const auto* crash = r.error().get<EngineError::InjectedCrash>();
  return crash ? crash->label : "not a crash";
}

// `old` installed at root and `next` staged over it (with the paths in `displace` to be
// moved aside), in a temporary folder that also holds an empty folder "outside" for links
// to point at.
struct StagedUpdate {
  test::TempDir dir;
  std::filesystem::path root = dir / "root";
  std::filesystem::path outside = dir / "outside";
  InstallLayout layout{root};
  Journal journal;
  std::map<std::string, std::string> old_snapshot;

  explicit StagedUpdate(const Build& old = kOldBuild, const Build& next = kNewBuild,
                        const std::vector<std::string>& displace = {}) {
    install_build(root, old);
    old_snapshot = snapshot(root);
    journal = stage_update(root, &old, next, displace);
    std::filesystem::create_directories(outside);
  }

  // Where the staged copy of a file of the next build waits.
  std::filesystem::path staged(std::string_view rel) const {
    return layout.staging_dir() / journal.to_build / "files" / rel;
  }
  // Commits with a crash at checkpoint `n`, which must be `label`.
  void crash_commit_at(std::size_t n, std::string_view label) {
    ASSERT_EQ(crash_label(journal::commit(layout, journal, CrashHook::after(n))), label);
  }
  // Recovers the interrupted commit, which must have been there to recover.
  RecoveryOutcome recover() {
    auto r = journal::recover(layout);
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : RecoveryOutcome::RolledForward;
  }
  // The old build as it was installed, and no journal.
  void expect_old_build() const {
    EXPECT_EQ(snapshot(root), old_snapshot);
    EXPECT_FALSE(std::filesystem::exists(layout.journal_path()));
  }
};

}  // namespace ravn::journal_test

// Internal to the journal module: helpers shared by commit and recovery.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "ravn-engine/journal/journal.hpp"

namespace ravn::journal::detail {

// Passes one crash checkpoint: InjectedCrash with the label when the hook fires.
EngineResult<void> checkpoint(const CrashHook& hook, std::string_view label);

// The folders one phase of a transaction works in, and those whose entries it changed
// (renames out of and into them, folders created or removed in them). Each folder is
// resolved from the root's descriptor at its first use in the phase and held open for the
// rest of it (fsx::FolderCache), so a phase over many files opens each folder once; each
// later use first makes sure the folder is still the one its path leads to, so that one moved
// out of the install or swapped for a link meanwhile receives nothing more. A rename on this
// platform is durable only once its folder is flushed, so each phase makes the changed
// folders durable before the journal records the next phase; first it checks every folder it
// held once more, so that nothing the phase did through a folder moved away after its last
// use is taken for done. The next phase resolves everything again.
class PhaseDirs {
 public:
  // Up to this many touched folders are flushed one by one; beyond it one sync of the
  // whole file system costs less than a flush per folder and makes the same names durable.
  static constexpr std::size_t kFlushEachMax = 16;

  explicit PhaseDirs(const fsx::RootDir& root) : root_(root), folders_(root) {}

  // The folders held for this phase.
  fsx::FolderCache& folders() { return folders_; }

  // Moves the item at `from` to `to` without replacing, both through their held folders
  // (the destination's missing folders are created one level at a time), and records the
  // folders that changed.
  EngineResult<void> move(const fsx::Entry& from, const std::filesystem::path& to);
  EngineResult<void> move(const std::filesystem::path& from, const std::filesystem::path& to);
  // The same with the destination's folder already resolved for this move.
  EngineResult<void> move(const fsx::Entry& from, const fsx::Entry& to);
  // A folder whose entries changed.
  void touch(const std::filesystem::path& folder);
  // The folder `entry` names was removed: it is let go of, and its parent changed.
  void removed_folder(const fsx::Entry& entry);
  // Checks the held folders (fsx::FolderCache::check_unchanged, with its errors), then
  // makes every touched folder durable: each flushed once (folders that no longer exist are
  // skipped), or, past kFlushEachMax folders, one sync of the file system. Io at the first
  // folder that fails (at the root for the sync); UnsafeLocation when a folder can only be
  // reached through a link.
  EngineResult<void> flush();

 private:
  const fsx::RootDir& root_;
  fsx::FolderCache folders_;
  std::set<std::string, std::less<>> touched_;  // native paths: cheaper to order than path objects
};

// The entry at `path` through its folder (resolved from the root); none when that folder
// does not exist (or a parent is a file).
EngineResult<std::optional<fsx::Entry>> existing_entry(const fsx::RootDir& root,
                                                       const std::filesystem::path& path);

// The folder a journal names as its staging folder, when it lies strictly inside
// `.ravn/staging`; none for any other value, the staging folder itself included (clean-up
// then leaves it alone rather than remove a folder the journal has no business removing).
EngineResult<std::optional<std::filesystem::path>> staging_folder(const InstallLayout& layout,
                                                                  const Journal& journal);

// Removes what writers of the state files killed mid-write left behind (their temporary
// files), so that crashes do not pile them up. The caller holds the install lock, so no
// other writer of these files is at work. Failures are ignored.
void remove_stale_temporaries(const fsx::RootDir& root, const InstallLayout& layout);
// True when the state folder holds such a temporary file (looked at without the lock).
bool has_stale_temporaries(const fsx::RootDir& root, const InstallLayout& layout);

// A state file that would be refused when read back (Io at `path`, kind invalid data, "{}
// bytes, more than the {} bytes allowed", as the reader says it).
EngineError too_large_to_write(const std::filesystem::path& path, std::uint64_t size,
                               std::uint64_t max_bytes);

// Stops the program: a plan that breaks the journal's rules is a programming error.
[[noreturn]] void plan_fault(std::string_view what);

}  // namespace ravn::journal::detail

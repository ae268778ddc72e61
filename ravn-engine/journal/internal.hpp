// Internal to the journal module: helpers shared by commit and recovery.
#pragma once

#include <filesystem>
#include <set>
#include <string_view>

#include "ravn-engine/journal/journal.hpp"

namespace ravn::journal::detail {

// Passes one crash checkpoint: InjectedCrash with the label when the hook fires.
EngineResult<void> checkpoint(const CrashHook& hook, std::string_view label);

// The folders whose entries changed during one phase (renames out of and into them, folders
// created or removed in them). A rename on this platform is durable only once its folder
// is flushed, so each phase flushes these, once per folder, before the journal records the
// next phase.
class TouchedDirs {
 public:
  explicit TouchedDirs(std::filesystem::path root) : root_(std::move(root)) {}

  // A rename from `from` to `to`: both parents, and the ancestors of the destination up to
  // the root (they may have been created for it).
  void add_move(const std::filesystem::path& from, const std::filesystem::path& to);
  // A folder whose entries changed, and its ancestors up to the root.
  void add(const std::filesystem::path& folder);
  // Flushes every folder once; folders that no longer exist are skipped. Io at the first
  // folder that fails.
  EngineResult<void> flush();

 private:
  std::filesystem::path root_;
  std::set<std::filesystem::path> dirs_;
};

// The folder a journal names as its staging folder, when it lies inside `.ravn/staging`;
// none for any other value (clean-up then leaves it alone rather than remove a folder the
// journal has no business removing).
EngineResult<std::optional<std::filesystem::path>> staging_folder(const InstallLayout& layout, const Journal& journal);

// Stops the program: a plan that breaks the journal's rules is a programming error.
[[noreturn]] void plan_fault(std::string_view what);

}  // namespace ravn::journal::detail

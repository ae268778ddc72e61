// Internal to the journal module: helpers shared by commit and recovery.
#pragma once

#include <filesystem>
#include <set>
#include <string_view>

#include "ravn-engine/journal/journal.hpp"

namespace ravn::journal::detail {

// Passes one crash checkpoint: InjectedCrash with the label when the hook fires.
EngineResult<void> checkpoint(const CrashHook& hook, std::string_view label);

// The folders of one phase of a transaction, for two purposes:
//
// Durability: the folders whose entries changed (renames out of and into them, folders
// created or removed in them). A rename on this platform is durable only once its folder is
// flushed, so each phase flushes these, once per folder, before the journal records the
// next phase.
//
// Path safety at a cost that does not grow with the depth of every path: a folder that was
// created or checked (inside the root, no link on the way) is remembered, so further items
// in it only need their own link test. Anything that moves or removes a folder during the
// phase forgets what was remembered.
class PhaseDirs {
 public:
  explicit PhaseDirs(std::filesystem::path root) : root_(std::move(root)) {}

  // fsx::check_path_inside for `path`; when its folder was checked already, only `path`
  // itself is tested for a link.
  EngineResult<void> check_inside(const std::filesystem::path& path);
  // fsx::create_dirs_inside then fsx::check_path_inside for `folder`, once per folder.
  EngineResult<void> ensure_dir(const std::filesystem::path& folder);
  // Creates the destination's folder (ensure_dir) and renames without replacing; records
  // the rename. `is_dir`: the item moved is a folder.
  EngineResult<void> move(const std::filesystem::path& from, const std::filesystem::path& to, bool is_dir);
  // A folder that was removed.
  void removed_dir(const std::filesystem::path& folder);
  // Flushes every touched folder once; folders that no longer exist are skipped. Io at the
  // first folder that fails.
  EngineResult<void> flush();

 private:
  void touch(const std::filesystem::path& folder);

  std::filesystem::path root_;
  std::set<std::filesystem::path> touched_;
  std::set<std::filesystem::path> checked_;
};

// The folder a journal names as its staging folder, when it lies inside `.ravn/staging`;
// none for any other value (clean-up then leaves it alone rather than remove a folder the
// journal has no business removing).
EngineResult<std::optional<std::filesystem::path>> staging_folder(const InstallLayout& layout, const Journal& journal);

// Stops the program: a plan that breaks the journal's rules is a programming error.
[[noreturn]] void plan_fault(std::string_view what);

}  // namespace ravn::journal::detail

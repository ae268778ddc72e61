// Recovery of an interrupted transaction: forward when every file operation was done,
// back to the old build otherwise.
#include <fmt/format.h>

#include "ravn-engine/journal/internal.hpp"
#include "ravn-engine/journal/journal.hpp"
#include "ravn-engine/journal/log.hpp"
#include "ravn-engine/lock/install_lock.hpp"

namespace ravn::journal {

namespace fs = std::filesystem;

namespace {

using detail::checkpoint;
using detail::PhaseDirs;

// Whether the item at the target is the new file this transaction placed there: a regular
// file whose digest is the op's new digest (any regular file when the op has none).
EngineResult<bool> is_placed_new(const Op& op, const fs::path& target, const platform::FileInfo& info) {
  if (!info.is_file()) return false;
  if (!op.new_sha256) return true;
  auto digest = fsx::sha256_file(target);
  if (!digest) return std::unexpected(digest.error());
  return digest->sha256 == op.new_sha256->str();
}

// The first free place of the series displaced/{txn}-recovered/{path},
// displaced/{txn}-recovered-1/{path}, displaced/{txn}-recovered-2/{path}, ...
EngineResult<fs::path> free_recovered_place(const InstallLayout& layout, const Journal& journal, const Op& op) {
  for (unsigned counter = 0;; ++counter) {
    auto place = layout.internal_path({internal_paths::displaced_recovered(journal.txn, op.path, counter)});
    if (!place) return std::unexpected(place.error());
    auto item = fsx::metadata_if_exists(*place);
    if (!item) return std::unexpected(item.error());
    if (!*item) return *place;
  }
}

EngineResult<void> roll_back_op(const InstallLayout& layout, const Journal& journal, const Op& op, PhaseDirs& dirs,
                                const CrashHook& hook) {
  const fs::path& root = layout.root();
  auto target = fsx::safe_join(root, op.path);
  if (!target) return std::unexpected(target.error());
  if (auto r = dirs.check_inside(*target); !r) return r;
  std::optional<fs::path> staged;
  std::optional<fs::path> backup;
  if (op.staged) {
    auto p = layout.internal_path({*op.staged});
    if (!p) return std::unexpected(p.error());
    staged = std::move(*p);
  }
  if (op.backup) {
    auto p = layout.internal_path({*op.backup});
    if (!p) return std::unexpected(p.error());
    backup = std::move(*p);
  }

  // Take the new file back to its staged place, so a retry of the release finds it there.
  if (staged) {
    auto at_staged = fsx::metadata_if_exists(*staged);
    if (!at_staged) return std::unexpected(at_staged.error());
    if (!*at_staged) {
      auto at_target = fsx::metadata_if_exists(*target);
      if (!at_target) return std::unexpected(at_target.error());
      if (*at_target) {
        auto ours = is_placed_new(op, *target, **at_target);
        if (!ours) return std::unexpected(ours.error());
        if (*ours) {
          if (auto r = dirs.move(*target, *staged, false); !r) return r;
          if (auto r = checkpoint(hook, checkpoints::kUnplacedNew); !r) return r;
        }
      }
    }
  }

  // Put the old item back. Whatever stands in its way now is not known to be ours: it is
  // moved aside for the user, never deleted.
  if (backup) {
    auto at_backup = fsx::metadata_if_exists(*backup);
    if (!at_backup) return std::unexpected(at_backup.error());
    if (*at_backup) {
      auto at_target = fsx::metadata_if_exists(*target);
      if (!at_target) return std::unexpected(at_target.error());
      if (*at_target) {
        auto place = free_recovered_place(layout, journal, op);
        if (!place) return std::unexpected(place.error());
        detail::log(detail::LogLevel::Warn, "unexpected item found during rollback; moved aside", {{"path", op.path}});
        if (auto r = dirs.move(*target, *place, (*at_target)->is_dir()); !r) return r;
      }
      if (auto r = dirs.move(*backup, *target, (*at_backup)->is_dir()); !r) return r;
      if (auto r = checkpoint(hook, checkpoints::kRestoredOld); !r) return r;
    }
  }

  // Folders this op created go again, innermost first; one that holds anything stays.
  for (auto it = op.mkdirs.rbegin(); it != op.mkdirs.rend(); ++it) {
    auto folder = fsx::safe_join(root, *it);
    if (!folder) return std::unexpected(folder.error());
    if (platform::remove_dir(*folder)) dirs.removed_dir(*folder);
  }
  return {};
}

EngineResult<void> roll_back(const InstallLayout& layout, const Journal& journal, const CrashHook& hook) {
  PhaseDirs dirs(layout.root());
  for (auto it = journal.ops.rbegin(); it != journal.ops.rend(); ++it) {
    if (auto r = roll_back_op(layout, journal, *it, dirs, hook); !r) return r;
  }
  // The old build must be durably back before the journal that could restore it goes.
  if (auto r = dirs.flush(); !r) return r;
  if (auto r = checkpoint(hook, checkpoints::kRollbackDone); !r) return r;

  for (const fs::path& next :
       {layout.installed_next_path(), layout.manifest_next_path(), layout.manifest_sig_next_path()}) {
    if (auto r = fsx::remove_file_if_exists(next); !r) return r;
  }
  if (auto backup = layout.internal_path({internal_paths::backup(journal.txn)}); backup) {
    fsx::remove_empty_tree(*backup);
  }
  return fsx::remove_file_if_exists(layout.journal_path());
}

}  // namespace

EngineResult<std::optional<RecoveryOutcome>> recover(const InstallLayout& layout, const CrashHook& hook) {
  auto read_result = read(layout);
  if (!read_result) return std::unexpected(read_result.error());
  if (!*read_result) return std::optional<RecoveryOutcome>();
  Journal journal = std::move(**read_result);

  if (journal.schema != 1) {
    return std::unexpected(
        EngineError(EngineError::Integrity{fmt::format("unsupported journal schema {}", journal.schema)}));
  }
  detail::log(detail::LogLevel::Warn, "recovering interrupted transaction",
              {{"txn", journal.txn}, {"phase", phase_debug_name(journal.phase)}});

  switch (journal.phase) {
    case JournalPhase::Applied:
      if (auto r = roll_forward(layout, journal, hook); !r) return std::unexpected(r.error());
      return RecoveryOutcome::RolledForward;
    case JournalPhase::Committed:
      if (auto r = cleanup(layout, journal, hook); !r) return std::unexpected(r.error());
      return RecoveryOutcome::RolledForward;
    case JournalPhase::Prepared:
    case JournalPhase::Applying:
      break;
  }
  if (auto r = roll_back(layout, journal, hook); !r) return std::unexpected(r.error());
  return RecoveryOutcome::RolledBack;
}

EngineResult<std::optional<RecoveryOutcome>> recover_interrupted(const fs::path& root) {
  const InstallLayout layout(root);
  auto journal_file = fsx::metadata_if_exists(layout.journal_path());
  if (!journal_file) return std::unexpected(journal_file.error());
  if (!*journal_file) return std::optional<RecoveryOutcome>();
  auto lock = InstallLock::acquire(root);
  if (!lock) return std::unexpected(lock.error());
  return recover(layout);
}

}  // namespace ravn::journal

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
using detail::existing_entry;
using detail::PhaseDirs;
using runtime::LogLevel;

// Whether the item at the target is the new file this transaction placed there: a regular
// file whose digest is the op's new digest (any regular file when the op has none).
EngineResult<bool> is_placed_new(const Op& op, const fsx::Entry& target, const platform::FileInfo& info) {
  if (!info.is_file()) return false;
  if (!op.new_sha256) return true;
  auto digest = fsx::sha256_file(target);
  if (!digest) return std::unexpected(digest.error());
  return digest->sha256 == *op.new_sha256;
}

// The item at `path`, through its folder: the entry and its metadata; both none when it
// does not exist.
struct Item {
  std::optional<fsx::Entry> entry;
  std::optional<platform::FileInfo> info;
};

EngineResult<Item> item_at(const fsx::RootDir& root, const fs::path& path) {
  auto entry = existing_entry(root, path);
  if (!entry) return std::unexpected(entry.error());
  Item item;
  if (!*entry) return item;
  auto info = fsx::metadata_if_exists(**entry);
  if (!info) return std::unexpected(info.error());
  item.info = *info;
  item.entry = std::move(*entry);
  return item;
}

// The first free place of the series displaced/{txn}-recovered/{path},
// displaced/{txn}-recovered-1/{path}, displaced/{txn}-recovered-2/{path}, ...
EngineResult<fs::path> free_recovered_place(const InstallLayout& layout, const fsx::RootDir& root,
                                            const Journal& journal, const Op& op) {
  for (unsigned counter = 0;; ++counter) {
    auto place = layout.internal_path({internal_paths::displaced_recovered(journal.txn, op.path, counter)});
    if (!place) return std::unexpected(place.error());
    auto item = item_at(root, *place);
    if (!item) return std::unexpected(item.error());
    if (!item->info) return *place;
  }
}

// Folders the op created go again, innermost first; one that holds anything stays, and so
// does one that can only be reached through a link (it is not the one the op made).
void remove_new_folders(const fsx::RootDir& root, const Op& op, PhaseDirs& dirs) {
  for (auto it = op.mkdirs.rbegin(); it != op.mkdirs.rend(); ++it) {
    auto folder = fsx::safe_join(root.path(), *it);
    if (!folder) continue;
    auto entry = root.entry(*folder);
    if (entry && fsx::remove_empty_dir(*entry)) dirs.removed_folder(*entry);
  }
}

EngineResult<void> roll_back_op(const InstallLayout& layout, const fsx::RootDir& root, const Journal& journal,
                                const Op& op, PhaseDirs& dirs, const CrashHook& hook) {
  auto target = fsx::safe_join(root.path(), op.path);
  if (!target) return std::unexpected(target.error());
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
  Item at_staged;
  Item at_backup;
  if (staged) {
    auto item = item_at(root, *staged);
    if (!item) return std::unexpected(item.error());
    at_staged = std::move(*item);
  }
  if (backup) {
    auto item = item_at(root, *backup);
    if (!item) return std::unexpected(item.error());
    at_backup = std::move(*item);
  }

  // The target is looked at only when the op changed something there (its new file left
  // staging, or its old item is in the backup place): whatever the user put in the way of an
  // op that changed nothing, a link included, cannot stop the rollback of the others.

  // Take the new file back to its staged place, so a retry of the release finds it there.
  if (staged && !at_staged.info) {
    auto at_target = item_at(root, *target);
    if (!at_target) return std::unexpected(at_target.error());
    if (at_target->info) {
      auto ours = is_placed_new(op, *at_target->entry, *at_target->info);
      if (!ours) return std::unexpected(ours.error());
      if (*ours) {
        if (auto r = dirs.move(*at_target->entry, *staged); !r) return r;
        if (auto r = checkpoint(hook, checkpoints::kUnplacedNew); !r) return r;
      }
    }
  }

  // Put the old item back. Whatever stands in its way now is not known to be ours: it is
  // moved aside for the user, never deleted.
  if (at_backup.info) {
    auto at_target = item_at(root, *target);
    if (!at_target) return std::unexpected(at_target.error());
    if (at_target->info) {
      auto place = free_recovered_place(layout, root, journal, op);
      if (!place) return std::unexpected(place.error());
      detail::log(LogLevel::Warn, "unexpected item found during rollback; moved aside", {{"path", op.path}});
      if (auto r = dirs.move(*at_target->entry, *place); !r) return r;
    }
    if (auto r = dirs.move(*at_backup.entry, *target); !r) return r;
    if (auto r = checkpoint(hook, checkpoints::kRestoredOld); !r) return r;
  }

  remove_new_folders(root, op, dirs);
  return {};
}

EngineResult<void> roll_back(const InstallLayout& layout, const fsx::RootDir& root, const Journal& journal,
                             const CrashHook& hook) {
  PhaseDirs dirs(root);
  for (auto it = journal.ops.rbegin(); it != journal.ops.rend(); ++it) {
    if (auto r = roll_back_op(layout, root, journal, *it, dirs, hook); !r) return r;
  }
  // The old build must be durably back before the journal that could restore it goes.
  if (auto r = dirs.flush(); !r) return r;
  if (auto r = checkpoint(hook, checkpoints::kRollbackDone); !r) return r;

  auto remove = [&](const fs::path& path) -> EngineResult<void> {
    auto entry = existing_entry(root, path);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    return fsx::remove_file_if_exists(**entry);
  };
  for (const fs::path& next :
       {layout.installed_next_path(), layout.manifest_next_path(), layout.manifest_sig_next_path()}) {
    if (auto r = remove(next); !r) return r;
  }
  if (auto backup = layout.internal_path({internal_paths::backup(journal.txn)}); backup) {
    if (auto entry = root.entry(*backup)) fsx::remove_empty_tree(*entry);
  }
  detail::remove_stale_temporaries(root, layout);
  return remove(layout.journal_path());
}

}  // namespace

EngineResult<std::optional<RecoveryOutcome>> recover(const InstallLayout& layout, const CrashHook& hook) {
  auto read_result = read(layout);
  if (!read_result) return std::unexpected(read_result.error());
  if (!*read_result) {
    // A writer killed during the first journal write leaves its temporary file and no
    // journal; nothing after this recovery would remove it until the next commit.
    if (auto root = fsx::RootDir::open(layout.root())) detail::remove_stale_temporaries(*root, layout);
    return std::optional<RecoveryOutcome>();
  }
  Journal journal = std::move(**read_result);

  if (journal.schema != 1) {
    return std::unexpected(
        EngineError(EngineError::Integrity{fmt::format("unsupported journal schema {}", journal.schema)}));
  }
  auto root = fsx::RootDir::open(layout.root());
  if (!root) return std::unexpected(root.error());
  detail::log(runtime::LogLevel::Warn, "recovering interrupted transaction",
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
  if (auto r = roll_back(layout, *root, journal, hook); !r) return std::unexpected(r.error());
  return RecoveryOutcome::RolledBack;
}

EngineResult<std::optional<RecoveryOutcome>> recover_interrupted(const fs::path& root) {
  const InstallLayout layout(root);
  auto journal_file = fsx::metadata_if_exists(layout.journal_path());
  if (!journal_file) return std::unexpected(journal_file.error());
  if (!*journal_file) {
    // No transaction to finish, but a writer killed during the first journal write leaves
    // its temporary file behind; it goes now rather than at the next commit. A folder held
    // by another operation is left to that operation's own recovery.
    auto held = fsx::RootDir::open(root);
    if (held && detail::has_stale_temporaries(*held, layout)) {
      if (auto lock = InstallLock::acquire(root)) detail::remove_stale_temporaries(*held, layout);
    }
    return std::optional<RecoveryOutcome>();
  }
  auto lock = InstallLock::acquire(root);
  if (!lock) return std::unexpected(lock.error());
  return recover(layout);
}

}  // namespace ravn::journal

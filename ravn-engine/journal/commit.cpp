// Commit, roll-forward and clean-up of an install transaction.
#include <fmt/format.h>

#include <algorithm>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-engine/journal/internal.hpp"
#include "ravn-engine/journal/journal.hpp"
#include "ravn-engine/journal/log.hpp"

namespace ravn {

namespace fs = std::filesystem;
using platform::IoErrorKind;

// ---------------------------------------------------------------------------------------
// Crash hook

CrashHook CrashHook::after(std::size_t pass) {
  CrashHook hook;
  hook.counter_ = std::make_shared<std::atomic<std::size_t>>(pass);
  return hook;
}

CrashHook CrashHook::call_at(std::size_t pass, std::function<void()> action) {
  CrashHook hook = after(pass);
  hook.action_ = std::make_shared<std::function<void()>>(std::move(action));
  return hook;
}

bool CrashHook::fire() const {
  if (!counter_) return false;
  if (counter_->fetch_sub(1, std::memory_order_acq_rel) != 0) return false;
  if (!action_) return true;
  (*action_)();
  return false;
}

std::size_t CrashHook::remaining() const { return counter_ ? counter_->load(std::memory_order_acquire) : 0; }

namespace journal {
namespace detail {

EngineResult<void> checkpoint(const CrashHook& hook, std::string_view label) {
  if (hook.fire()) return std::unexpected(EngineError(EngineError::InjectedCrash{label}));
  return {};
}

EngineResult<void> PhaseDirs::move(const fsx::Entry& from, const fs::path& to) {
  auto destination = folders_.entry(to, true);
  if (!destination) return std::unexpected(destination.error());
  return move(from, *destination);
}

EngineResult<void> PhaseDirs::move(const fsx::Entry& from, const fsx::Entry& to) {
  if (auto r = fsx::rename_no_replace(from, to); !r) return r;
  // A folder moved away is no longer the one at its path.
  folders_.forget(from.path);
  touch(from.path.parent_path());
  touch(to.path.parent_path());
  return {};
}

EngineResult<void> PhaseDirs::move(const fs::path& from, const fs::path& to) {
  auto source = folders_.entry(from);
  if (!source) return std::unexpected(source.error());
  return move(*source, to);
}

void PhaseDirs::touch(const fs::path& folder) {
  // The folder and those above it may have been created just now, which changed their
  // parents' entries: the chain up to the root is flushed too (once: an ancestor already
  // recorded had its own chain recorded then, or existed before).
  const std::string& root = root_.path().native();
  std::string_view dir = folder.native();
  while (dir.size() >= root.size()) {
    if (touched_.contains(dir)) break;
    touched_.emplace(dir);
    if (dir.size() == root.size()) break;
    const fs::path parent = fs::path(dir).parent_path();
    if (parent.native().size() >= dir.size()) break;
    dir = dir.substr(0, parent.native().size());
  }
}

void PhaseDirs::removed_folder(const fsx::Entry& entry) {
  folders_.forget(entry.path);
  touch(entry.path.parent_path());
}

EngineResult<void> PhaseDirs::flush() {
  if (auto r = folders_.check_unchanged(); !r) return r;
  if (touched_.size() > kFlushEachMax) {
    if (auto r = root_.dir().sync_filesystem(); !r)
      return std::unexpected(EngineError::io(root_.path(), r.error()));
    touched_.clear();
    return {};
  }
  for (const std::string& dir : touched_) {
    auto held = folders_.folder(dir);
    if (!held) {
      const IoError* cause = held.error().cause();
      if (cause != nullptr && cause->kind == IoErrorKind::NotFound) continue;
      return std::unexpected(held.error());
    }
    if (auto r = (*held)->flush(); !r) return std::unexpected(EngineError::io(dir, r.error()));
  }
  touched_.clear();
  return {};
}

EngineResult<std::optional<fs::path>> staging_folder(const InstallLayout& layout, const Journal& journal) {
  auto path = layout.internal_path({journal.staging});
  if (!path) return std::unexpected(path.error());
  const fs::path staging_root = layout.staging_dir();
  const fs::path rel = path->lexically_relative(staging_root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(*path));
}

void plan_fault(std::string_view what) { fatal(what); }

EngineResult<std::optional<fsx::Entry>> existing_entry(const fsx::RootDir& root, const fs::path& path) {
  auto entry = root.entry(path);
  if (entry) return std::optional<fsx::Entry>(std::move(*entry));
  const IoError* cause = entry.error().cause();
  if (cause != nullptr && cause->kind == IoErrorKind::NotFound) return std::optional<fsx::Entry>();
  return std::unexpected(entry.error());
}

namespace {

bool is_state_temporary(const InstallLayout& layout, const std::string& name) {
  if (!name.ends_with(".tmp")) return false;
  for (const fs::path& file : {layout.journal_path(), layout.installed_next_path(),
                               layout.manifest_next_path(), layout.manifest_sig_next_path()}) {
    if (name.starts_with("." + file.filename().string() + ".")) return true;
  }
  return false;
}

}  // namespace

bool has_stale_temporaries(const fsx::RootDir& root, const InstallLayout& layout) {
  auto state = root.open_folder(layout.state_dir());
  if (!state) return false;
  auto names = state->list();
  if (!names) return false;
  for (const std::string& name : *names) {
    if (is_state_temporary(layout, name)) return true;
  }
  return false;
}

void remove_stale_temporaries(const fsx::RootDir& root, const InstallLayout& layout) {
  auto state = root.open_folder(layout.state_dir());
  if (!state) return;
  auto names = state->list();
  if (!names) return;
  for (const std::string& name : *names) {
    if (is_state_temporary(layout, name)) (void)state->remove_file_at(name);
  }
}

}  // namespace detail

namespace {

using detail::checkpoint;
using detail::existing_entry;
using detail::PhaseDirs;
using runtime::LogLevel;

struct Context {
  const InstallLayout& layout;
  const fsx::RootDir& root;
  const CrashHook& hook;
};

// The install's target of an op, through its folder; none when that folder does not exist.
// A link there is refused as one on the way would be.
EngineResult<std::optional<fsx::Entry>> target_entry(PhaseDirs& dirs, const fs::path& target) {
  auto entry = dirs.folders().existing_entry(target);
  if (!entry || !*entry) return entry;
  auto item = fsx::metadata_if_exists(**entry);
  if (!item) return std::unexpected(item.error());
  if (*item && (*item)->is_link()) {
    return std::unexpected(
        EngineError::unsafe_location(fmt::format("{} is a symbolic link or junction", target.string())));
  }
  return entry;
}

// Moves the item at the target (if any) to the op's backup place.
EngineResult<void> move_old(const Context& ctx, const Op& op, const std::optional<fsx::Entry>& target,
                            PhaseDirs& dirs) {
  if (!op.backup) detail::plan_fault("backup set");
  auto backup = ctx.layout.internal_path({*op.backup});
  if (!backup) return std::unexpected(backup.error());
  if (target) {
    auto item = fsx::metadata_if_exists(*target);
    if (!item) return std::unexpected(item.error());
    if (*item) {
      if (auto r = dirs.move(*target, *backup); !r) return r;
    }
  }
  return checkpoint(ctx.hook, checkpoints::kMovedOld);
}

// Moves the staged new file to the target; an item already there makes the move fail.
// `target` is the op's target as resolved for this op with nothing done since, when its
// folder existed; without it the target is resolved (and its folders created) here.
EngineResult<void> place_new(const Context& ctx, const Op& op, const fs::path& target_path,
                             const std::optional<fsx::Entry>& target, PhaseDirs& dirs) {
  if (!op.staged) detail::plan_fault("staged set");
  auto staged_path = ctx.layout.internal_path({*op.staged});
  if (!staged_path) return std::unexpected(staged_path.error());
  auto staged = dirs.folders().entry(*staged_path);
  if (!staged) return std::unexpected(staged.error());
  auto moved = target ? dirs.move(*staged, *target) : dirs.move(*staged, target_path);
  if (!moved) return moved;
  return checkpoint(ctx.hook, checkpoints::kPlacedNew);
}

EngineResult<void> apply_op(const Context& ctx, const Op& op, PhaseDirs& dirs) {
  auto target = fsx::safe_join(ctx.root.path(), op.path);
  if (!target) return std::unexpected(target.error());
  // Looked at for this op alone, in its held folder: nothing seen by an earlier op is trusted.
  auto entry = target_entry(dirs, *target);
  if (!entry) return std::unexpected(entry.error());

  switch (op.kind) {
    case OpKind::Displace:
    case OpKind::Remove:
      return move_old(ctx, op, *entry, dirs);
    case OpKind::Replace:
      if (!op.backup) detail::plan_fault("backup set");
      if (!op.staged) detail::plan_fault("staged set");
      if (auto r = move_old(ctx, op, *entry, dirs); !r) return r;
      // A checkpoint lies between the two moves: the new file's place is taken from its
      // folder again, not from what the first move saw.
      return place_new(ctx, op, *target, std::nullopt, dirs);
    case OpKind::Add:
      return place_new(ctx, op, *target, *entry, dirs);
  }
  return {};
}

// Writes the journal at each phase from one serialisation: only the phase member differs
// between the writes (the op list of a large update is megabytes of text).
class PhaseWriter {
 public:
  explicit PhaseWriter(const Journal& journal) {
    std::string bytes = to_bytes(journal);
    const std::string marker = "\n  \"phase\": \"";
    const std::size_t at = bytes.find(marker + std::string(phase_name(journal.phase)) + "\"");
    if (at == std::string::npos) detail::plan_fault("journal phase member");
    head_ = bytes.substr(0, at + marker.size());
    tail_ = bytes.substr(at + marker.size() + phase_name(journal.phase).size());
  }

  // The size of the largest of the journal's phases.
  std::uint64_t largest_size() const {
    std::size_t name = 0;
    for (JournalPhase p :
         {JournalPhase::Prepared, JournalPhase::Applying, JournalPhase::Applied, JournalPhase::Committed})
      name = std::max(name, phase_name(p).size());
    return head_.size() + name + tail_.size();
  }

  EngineResult<void> write(const Context& ctx, Journal& journal, JournalPhase phase) const {
    journal.phase = phase;
    std::string bytes;
    bytes.reserve(head_.size() + 16 + tail_.size());
    bytes.append(head_).append(phase_name(phase)).append(tail_);
    // The state folder may be moved out of the install while the (possibly large) journal is
    // written: the new journal is put in place only if its folder is still the install's.
    fsx::FolderCache folders(ctx.root);
    auto entry = folders.entry(ctx.layout.journal_path(), true);
    if (!entry) return std::unexpected(entry.error());
    return fsx::write_atomic(*entry, bytes, [&] { return folders.confirm(*entry); });
  }

 private:
  std::string head_;
  std::string tail_;
};

EngineResult<void> set_phase(const Context& ctx, Journal& journal, const PhaseWriter& writer,
                             JournalPhase phase, std::string_view label) {
  if (auto r = writer.write(ctx, journal, phase); !r) return r;
  return checkpoint(ctx.hook, label);
}

// Whether a roll-forward writes the committed phase before the clean-up.
enum class MarkCommitted : bool { No, Yes };

EngineResult<void> roll_forward_with(const Context& ctx, Journal& journal, const PhaseWriter& writer,
                                     MarkCommitted mark = MarkCommitted::Yes);
EngineResult<void> cleanup_with(const Context& ctx, const Journal& journal);

// Steps after the first journal write: every failure here is recovered by the caller.
EngineResult<void> apply_and_finish(const Context& ctx, Journal& journal, const PhaseWriter& writer) {
  if (auto r = set_phase(ctx, journal, writer, JournalPhase::Applying, checkpoints::kApplying); !r) return r;
  PhaseDirs dirs(ctx.root);
  for (const Op& op : journal.ops) {
    if (auto r = apply_op(ctx, op, dirs); !r) return r;
  }
  // Every rename must be on the disk before the journal says they all happened.
  if (auto r = dirs.flush(); !r) return r;
  if (auto r = set_phase(ctx, journal, writer, JournalPhase::Applied, checkpoints::kApplied); !r) return r;
  return roll_forward_with(ctx, journal, writer);
}

EngineResult<bool> has_new_state(const Context& ctx, const Journal& journal) {
  auto entry = ctx.root.entry(ctx.layout.installed_path());
  if (!entry) return std::unexpected(entry.error());
  auto digest = fsx::file_digest_if_exists(*entry);
  if (!digest) return std::unexpected(digest.error());
  return *digest && **digest == journal.new_installed_sha256;
}

}  // namespace

EngineResult<void> commit(const InstallLayout& layout, Journal journal, const CrashHook& hook) {
  auto root = fsx::RootDir::open(layout.root());
  if (!root) return std::unexpected(root.error());
  const Context ctx{layout, *root, hook};
  const PhaseWriter writer(journal);
  if (const std::uint64_t size = writer.largest_size(); size > kMaxJournalBytes)
    return std::unexpected(detail::too_large_to_write(layout.journal_path(), size, kMaxJournalBytes));
  EngineResult<void> result;
  if (journal.ops.empty()) {
    // Without file operations (an update whose files all stay as they are) only the state
    // files, already durable, are swapped: the journal is written once, as applied, and the
    // swap is followed by the clean-up without a committed phase. Until the journal is gone a
    // recovery rolls forward, which finds the swap done or finishes it, as from the phases
    // skipped.
    if (auto r = writer.write(ctx, journal, JournalPhase::Applied); !r) return r;
    if (auto r = checkpoint(hook, checkpoints::kApplied); !r) return r;
    result = roll_forward_with(ctx, journal, writer, MarkCommitted::No);
  } else {
    if (auto r = writer.write(ctx, journal, JournalPhase::Prepared); !r) return r;
    if (auto r = checkpoint(hook, checkpoints::kPrepared); !r) return r;
    result = apply_and_finish(ctx, journal, writer);
  }
  if (result || result.error().is<EngineError::InjectedCrash>()) return result;

  // Undo (or finish) what was done, so the folder holds one whole build again.
  auto recovered = recover(layout);
  if (!recovered) {
    detail::log(LogLevel::Error, "recovery after failed commit also failed; it will be retried",
                {{"error", recovered.error().display()}});
  }
  return result;
}

EngineResult<void> roll_forward(const InstallLayout& layout, Journal& journal, const CrashHook& hook) {
  auto root = fsx::RootDir::open(layout.root());
  if (!root) return std::unexpected(root.error());
  return roll_forward_with(Context{layout, *root, hook}, journal, PhaseWriter(journal));
}

EngineResult<void> cleanup(const InstallLayout& layout, const Journal& journal, const CrashHook& hook) {
  auto root = fsx::RootDir::open(layout.root());
  if (!root) return std::unexpected(root.error());
  return cleanup_with(Context{layout, *root, hook}, journal);
}

namespace {

EngineResult<void> roll_forward_with(const Context& ctx, Journal& journal, const PhaseWriter& writer,
                                     MarkCommitted mark) {
  const InstallLayout& layout = ctx.layout;
  auto swapped = has_new_state(ctx, journal);
  if (!swapped) return std::unexpected(swapped.error());
  if (!*swapped) {
    auto state = ctx.root.open_folder(layout.state_dir());
    if (!state) return std::unexpected(state.error());
    const std::pair<fs::path, fs::path> moves[] = {
        {layout.manifest_next_path(), layout.manifest_path()},
        {layout.manifest_sig_next_path(), layout.manifest_sig_path()},
        {layout.installed_next_path(), layout.installed_path()},
    };
    bool moved = false;
    for (const auto& [from, to] : moves) {
      auto source = ctx.root.entry(from);
      if (!source) return std::unexpected(source.error());
      auto item = fsx::metadata_if_exists(*source);
      if (!item) return std::unexpected(item.error());
      if (!*item) continue;
      if (moved && to == layout.installed_path()) {
        // The new installed.json tells a later roll-forward that the swap is done, so the
        // manifest's renames must be on the disk before it can be: renames in one folder
        // may otherwise persist in any order.
        if (auto r = state->flush(); !r)
          return std::unexpected(EngineError::io(layout.state_dir(), r.error()));
      }
      auto destination = ctx.root.entry(to);
      if (!destination) return std::unexpected(destination.error());
      if (auto r = fsx::rename_replace(*source, *destination); !r) return r;
      moved = true;
      if (auto r = checkpoint(ctx.hook, checkpoints::kForwardRenamed); !r) return r;
    }
    if (auto r = state->flush(); !r) return std::unexpected(EngineError::io(layout.state_dir(), r.error()));
    auto now_swapped = has_new_state(ctx, journal);
    if (!now_swapped) return std::unexpected(now_swapped.error());
    if (!*now_swapped) {
      return std::unexpected(
          EngineError(EngineError::Integrity{"installed.next.json missing during roll-forward"}));
    }
  }
  if (mark == MarkCommitted::Yes) {
    if (auto r = set_phase(ctx, journal, writer, JournalPhase::Committed, checkpoints::kCommitted); !r)
      return r;
  }
  return cleanup_with(ctx, journal);
}

// The entry to clean up at `path`; none when its folder is missing or can only be reached
// through a link: a commit never writes through a link, so nothing behind one is the
// transaction's to remove.
EngineResult<std::optional<fsx::Entry>> cleanup_entry(const fsx::RootDir& root, const fs::path& path) {
  auto entry = existing_entry(root, path);
  if (!entry && entry.error().is<EngineError::UnsafeLocation>()) {
    detail::log(LogLevel::Warn, "left alone during clean-up: reached through a link",
                {{"path", path.string()}, {"error", entry.error().display()}});
    return std::optional<fsx::Entry>();
  }
  return entry;
}

EngineResult<void> cleanup_with(const Context& ctx, const Journal& journal) {
  const InstallLayout& layout = ctx.layout;
  auto backup = layout.internal_path({internal_paths::backup(journal.txn)});
  if (!backup) return std::unexpected(backup.error());
  auto backup_entry = cleanup_entry(ctx.root, *backup);
  if (!backup_entry) return std::unexpected(backup_entry.error());
  if (*backup_entry) {
    if (auto r = fsx::remove_tree(**backup_entry); !r) return r;
  }
  if (auto r = checkpoint(ctx.hook, checkpoints::kCleanupBackup); !r) return r;

  auto staging = detail::staging_folder(layout, journal);
  if (!staging) return std::unexpected(staging.error());
  if (*staging) {
    auto staging_entry = cleanup_entry(ctx.root, **staging);
    if (!staging_entry) return std::unexpected(staging_entry.error());
    if (*staging_entry) {
      if (auto r = fsx::remove_tree(**staging_entry); !r) return r;
    }
  }
  if (auto r = checkpoint(ctx.hook, checkpoints::kCleanupStaging); !r) return r;

  for (const fs::path& next :
       {layout.installed_next_path(), layout.manifest_next_path(), layout.manifest_sig_next_path()}) {
    auto entry = cleanup_entry(ctx.root, next);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) continue;
    if (auto r = fsx::remove_file_if_exists(**entry); !r) return r;
  }

  // Folders emptied by moving items away disappear, up to (never including) the root.
  for (const Op& op : journal.ops) {
    if (op.kind != OpKind::Displace && op.kind != OpKind::Remove) continue;
    auto target = fsx::safe_join(layout.root(), op.path);
    if (!target) continue;
    fsx::prune_empty_parents(ctx.root, target->parent_path());
  }
  for (const fs::path& folder : {layout.state_dir() / "backup", layout.staging_dir()}) {
    if (auto entry = ctx.root.entry(folder)) fsx::remove_empty_tree(*entry);
  }

  detail::remove_stale_temporaries(ctx.root, layout);
  auto journal_entry = cleanup_entry(ctx.root, layout.journal_path());
  if (!journal_entry) return std::unexpected(journal_entry.error());
  if (!*journal_entry) return {};
  return fsx::remove_file_if_exists(**journal_entry);
}

}  // namespace

}  // namespace journal
}  // namespace ravn

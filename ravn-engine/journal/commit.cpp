// Commit, roll-forward and clean-up of an install transaction.
#include <cstdio>
#include <cstdlib>

#include "ravn-engine/journal/internal.hpp"
#include "ravn-core/fatal/fatal.hpp"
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

bool CrashHook::fire() const {
  if (!counter_) return false;
  return counter_->fetch_sub(1, std::memory_order_acq_rel) == 0;
}

std::size_t CrashHook::remaining() const { return counter_ ? counter_->load(std::memory_order_acquire) : 0; }

namespace journal {
namespace detail {

EngineResult<void> checkpoint(const CrashHook& hook, std::string_view label) {
  if (hook.fire()) return std::unexpected(EngineError(EngineError::InjectedCrash{label}));
  return {};
}

EngineResult<void> PhaseDirs::check_inside(const fs::path& path) {
  if (checked_.contains(path.parent_path())) {
    auto r = fsx::check_not_link(path);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  return fsx::check_path_inside(root_, path);
}

EngineResult<void> PhaseDirs::ensure_dir(const fs::path& folder) {
  if (checked_.contains(folder)) return {};
  if (auto r = fsx::create_dirs_inside(root_, folder); !r) return r;
  if (auto r = fsx::check_path_inside(root_, folder); !r) return r;
  // The folder and every folder between it and the root are real folders inside the root;
  // some may be new, so their parents' entries changed.
  const auto& root_text = root_.native();
  for (fs::path dir = folder; dir.native().size() >= root_text.size();) {
    if (!checked_.insert(dir).second) break;
    touch(dir);
    if (dir.native().size() == root_text.size()) break;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return {};
}

EngineResult<void> PhaseDirs::move(const fs::path& from, const fs::path& to, bool is_dir) {
  if (auto r = ensure_dir(to.parent_path()); !r) return r;
  if (auto r = fsx::rename_no_replace(from, to); !r) return r;
  touch(from.parent_path());
  touch(to.parent_path());
  if (is_dir) checked_.clear();  // folders remembered below `from` are gone
  return {};
}

void PhaseDirs::removed_dir(const fs::path& folder) {
  touch(folder.parent_path());
  checked_.clear();
}

void PhaseDirs::touch(const fs::path& folder) {
  if (!folder.empty()) touched_.insert(folder);
}

EngineResult<void> PhaseDirs::flush() {
  for (const fs::path& dir : touched_) {
    auto r = fsx::flush_dir(dir);
    if (!r) {
      const IoError* cause = r.error().cause();
      if (cause != nullptr && cause->kind == IoErrorKind::NotFound) continue;
      return r;
    }
  }
  touched_.clear();
  return {};
}

EngineResult<std::optional<fs::path>> staging_folder(const InstallLayout& layout, const Journal& journal) {
  auto path = layout.internal_path({journal.staging});
  if (!path) return std::unexpected(path.error());
  const fs::path staging_root = layout.staging_dir();
  const fs::path rel = path->lexically_relative(staging_root);
  if (rel.empty() || *rel.begin() == "..") return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(*path));
}

void plan_fault(std::string_view what) {
  fatal(what);
}

}  // namespace detail

namespace {

using detail::checkpoint;
using detail::PhaseDirs;

// Moves the item at the target (if any) to the op's backup place.
EngineResult<void> move_old(const InstallLayout& layout, const Op& op, const fs::path& target, PhaseDirs& dirs,
                            const CrashHook& hook) {
  if (!op.backup) detail::plan_fault("backup set");
  auto backup = layout.internal_path({*op.backup});
  if (!backup) return std::unexpected(backup.error());
  auto item = fsx::metadata_if_exists(target);
  if (!item) return std::unexpected(item.error());
  if (*item) {
    if (auto r = dirs.move(target, *backup, (*item)->is_dir()); !r) return r;
  }
  return checkpoint(hook, checkpoints::kMovedOld);
}

// Moves the staged new file to the target; an item already there makes the move fail.
EngineResult<void> place_new(const InstallLayout& layout, const Op& op, const fs::path& target, PhaseDirs& dirs,
                             const CrashHook& hook) {
  if (!op.staged) detail::plan_fault("staged set");
  auto staged = layout.internal_path({*op.staged});
  if (!staged) return std::unexpected(staged.error());
  if (auto r = dirs.move(*staged, target, false); !r) return r;
  return checkpoint(hook, checkpoints::kPlacedNew);
}

EngineResult<void> apply_op(const InstallLayout& layout, const Op& op, PhaseDirs& dirs, const CrashHook& hook) {
  auto target = fsx::safe_join(layout.root(), op.path);
  if (!target) return std::unexpected(target.error());
  if (auto r = dirs.check_inside(*target); !r) return r;

  switch (op.kind) {
    case OpKind::Displace:
    case OpKind::Remove:
      return move_old(layout, op, *target, dirs, hook);
    case OpKind::Replace:
      if (!op.backup) detail::plan_fault("backup set");
      if (!op.staged) detail::plan_fault("staged set");
      if (auto r = move_old(layout, op, *target, dirs, hook); !r) return r;
      return place_new(layout, op, *target, dirs, hook);
    case OpKind::Add:
      return place_new(layout, op, *target, dirs, hook);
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

  EngineResult<void> write(const InstallLayout& layout, Journal& journal, JournalPhase phase) const {
    journal.phase = phase;
    std::string bytes;
    bytes.reserve(head_.size() + 16 + tail_.size());
    bytes.append(head_).append(phase_name(phase)).append(tail_);
    return fsx::write_atomic(layout.journal_path(), bytes);
  }

 private:
  std::string head_;
  std::string tail_;
};

EngineResult<void> set_phase(const InstallLayout& layout, Journal& journal, const PhaseWriter& writer,
                             JournalPhase phase, std::string_view label, const CrashHook& hook) {
  if (auto r = writer.write(layout, journal, phase); !r) return r;
  return checkpoint(hook, label);
}

EngineResult<void> roll_forward_with(const InstallLayout& layout, Journal& journal, const PhaseWriter& writer,
                                     const CrashHook& hook);

// Steps after the first journal write: every failure here is recovered by the caller.
EngineResult<void> apply_and_finish(const InstallLayout& layout, Journal& journal, const PhaseWriter& writer,
                                    const CrashHook& hook) {
  if (auto r = set_phase(layout, journal, writer, JournalPhase::Applying, checkpoints::kApplying, hook); !r)
    return r;
  PhaseDirs dirs(layout.root());
  for (const Op& op : journal.ops) {
    if (auto r = apply_op(layout, op, dirs, hook); !r) return r;
  }
  if (auto r = dirs.flush(); !r) return r;
  if (auto r = set_phase(layout, journal, writer, JournalPhase::Applied, checkpoints::kApplied, hook); !r)
    return r;
  return roll_forward_with(layout, journal, writer, hook);
}

bool has_new_state(const InstallLayout& layout, const Journal& journal, EngineResult<void>& error) {
  auto digest = fsx::file_digest_if_exists(layout.installed_path());
  if (!digest) {
    error = std::unexpected(digest.error());
    return false;
  }
  return *digest && **digest == journal.new_installed_sha256.str();
}

}  // namespace

EngineResult<void> commit(const InstallLayout& layout, Journal journal, const CrashHook& hook) {
  const PhaseWriter writer(journal);
  if (auto r = writer.write(layout, journal, JournalPhase::Prepared); !r) return r;
  if (auto r = checkpoint(hook, checkpoints::kPrepared); !r) return r;

  EngineResult<void> result = apply_and_finish(layout, journal, writer, hook);
  if (result || result.error().is<EngineError::InjectedCrash>()) return result;

  // Undo (or finish) what was done, so the folder holds one whole build again.
  auto recovered = recover(layout);
  if (!recovered) {
    detail::log(detail::LogLevel::Error, "recovery after failed commit also failed; it will be retried",
                {{"error", recovered.error().display()}});
  }
  return result;
}

EngineResult<void> roll_forward(const InstallLayout& layout, Journal& journal, const CrashHook& hook) {
  return roll_forward_with(layout, journal, PhaseWriter(journal), hook);
}

namespace {

EngineResult<void> roll_forward_with(const InstallLayout& layout, Journal& journal, const PhaseWriter& writer,
                                     const CrashHook& hook) {
  EngineResult<void> error;
  const bool swapped = has_new_state(layout, journal, error);
  if (!error) return error;
  if (!swapped) {
    const std::pair<fs::path, fs::path> moves[] = {
        {layout.manifest_next_path(), layout.manifest_path()},
        {layout.manifest_sig_next_path(), layout.manifest_sig_path()},
        {layout.installed_next_path(), layout.installed_path()},
    };
    for (const auto& [from, to] : moves) {
      auto item = fsx::metadata_if_exists(from);
      if (!item) return std::unexpected(item.error());
      if (!*item) continue;
      if (auto r = fsx::rename_replace(from, to); !r) return r;
      if (auto r = checkpoint(hook, checkpoints::kForwardRenamed); !r) return r;
    }
    if (auto r = fsx::flush_dir(layout.state_dir()); !r) return r;
    const bool now_swapped = has_new_state(layout, journal, error);
    if (!error) return error;
    if (!now_swapped) {
      return std::unexpected(EngineError(EngineError::Integrity{"installed.next.json missing during roll-forward"}));
    }
  }
  if (auto r = set_phase(layout, journal, writer, JournalPhase::Committed, checkpoints::kCommitted, hook); !r)
    return r;
  return cleanup(layout, journal, hook);
}

}  // namespace

EngineResult<void> cleanup(const InstallLayout& layout, const Journal& journal, const CrashHook& hook) {
  auto backup = layout.internal_path({internal_paths::backup(journal.txn)});
  if (!backup) return std::unexpected(backup.error());
  if (auto r = fsx::remove_tree(*backup); !r) return r;
  if (auto r = checkpoint(hook, checkpoints::kCleanupBackup); !r) return r;

  auto staging = detail::staging_folder(layout, journal);
  if (!staging) return std::unexpected(staging.error());
  if (*staging) {
    if (auto r = fsx::remove_tree(**staging); !r) return r;
  }
  if (auto r = checkpoint(hook, checkpoints::kCleanupStaging); !r) return r;

  for (const fs::path& next :
       {layout.installed_next_path(), layout.manifest_next_path(), layout.manifest_sig_next_path()}) {
    if (auto r = fsx::remove_file_if_exists(next); !r) return r;
  }

  // Folders emptied by moving items away disappear, up to (never including) the root.
  for (const Op& op : journal.ops) {
    if (op.kind != OpKind::Displace && op.kind != OpKind::Remove) continue;
    auto target = fsx::safe_join(layout.root(), op.path);
    if (!target) continue;
    fsx::prune_empty_parents(layout.root(), target->parent_path());
  }
  fsx::remove_empty_tree(layout.state_dir() / "backup");
  fsx::remove_empty_tree(layout.staging_dir());

  return fsx::remove_file_if_exists(layout.journal_path());
}

}  // namespace journal
}  // namespace ravn

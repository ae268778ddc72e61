// journal: what is installed in an install folder and how a new build is swapped in.
//
// The state folder `.ravn` of an install (layout in fsx.hpp) holds:
//   installed.json           the installed-state record (InstalledState) the engine trusts
//   manifest.json(.sig)      the signed release manifest of the installed build, byte for
//                            byte as received, and its detached signature
//   *.next.*                 the same three files for the build being committed
//   journal.json             the journal (Journal) of a transaction under way
//
// A transaction is journal first: `journal.json` records each phase before any file of the
// install is touched for it, and the journal is deleted as the very last step. A journal on
// disk therefore always means an unfinished transaction, and `journal::recover` settles it:
// forward to the new build when every file operation was done (phase applied or
// committed), back to the old build otherwise. Every step can be repeated after a crash.
// Renames are made durable by flushing the folders a phase touched (once per folder)
// before the journal records the next phase.
//
// Nothing here follows a link inside the install folder: every path is resolved afresh from
// a descriptor of the root, refusing a link at every component, and each rename, removal
// and write acts relative to its folder's descriptor (fsx::RootDir). A path that reaches
// through a link fails with UnsafeLocation "{} is a symbolic link or junction" (a managed
// file that is itself a link too), a file where a folder must be created with Conflicts.
//
// How the engine uses it (under the install lock, on a blocking worker):
//
//   // open step: settle an interrupted transaction first
//   auto outcome = journal::recover(layout);                       // none: no journal
//   auto state = read_installed_state(layout.root());              // none: nothing installed
//
//   // commit step
//   auto digest = journal::write_next_state(layout, manifest_bytes, signature, new_state);
//   Journal j{.txn = journal::new_txn_id(), .game_id = ..., .from_build = ...,
//             .to_build = build_id, .staging = internal_paths::staging(build_id),
//             .new_installed_sha256 = *digest, .ops = plan};
//   EngineResult<void> done = journal::commit(layout, std::move(j));
//
// `CrashHook` exists only for tests: every checkpoint of commit, roll-forward, clean-up and
// rollback can be made to stop the operation exactly as a crash there would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-core/json/json.hpp"
#include "ravn-core/manifest/manifest.hpp"
#include "ravn-core/semver/semver.hpp"
#include "ravn-core/sign/sign.hpp"
#include "ravn-core/time/time.hpp"
#include "ravn-engine/error/engine_error.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

// ---------------------------------------------------------------------------------------
// Reading limits

// The most bytes installed.json, manifest.json and manifest.json.sig may hold: the limit of
// a signed document, which the stored manifest is (installed.json lists the same files, one
// line each, and the commit refuses to write a larger one). A larger file is refused before
// anything of it is read, so a sparse file claiming any size costs nothing.
inline constexpr std::uint64_t kMaxStateFileBytes = MAX_DOCUMENT_SIZE;
// The most bytes journal.json may hold. The journal names every file of an update up to
// four times (its path, staged place, backup place and new folders), with the files the
// old build drops: 200,000 files of 58-character paths, within every release limit, make
// 82 MiB. Sixteen document limits stay far above any journal a release within the limits
// produces, and the commit refuses to write a larger one, so recovery can read every journal
// a commit left.
inline constexpr std::uint64_t kMaxJournalBytes = 16 * MAX_DOCUMENT_SIZE;

// ---------------------------------------------------------------------------------------
// Installed state

// What is installed in a folder: `installed.json` (and `installed.next.json`). The fields
// are in file order.
struct InstalledState {
  std::uint32_t schema = 1;  // always written as 1; any value is read
  std::string game_id;
  std::string build_id;
  Version version;
  std::string channel;
  std::uint64_t generation = 0;  // absent in the file: 0
  Sha256Hex manifest_sha256;     // of the exact bytes of manifest.json
  std::string executable;        // relative, '/'-separated
  std::vector<std::string> launch_args;
  std::vector<FileEntry> files;  // every file of the build, in manifest order
  DateTime installed_at;         // written YYYY-MM-DDTHH:MM:SS[.fraction]Z

  friend bool operator==(const InstalledState&, const InstalledState&) = default;
};

// The exact bytes of the file: pretty JSON, two-space indent, no final line end.
std::string installed_state_bytes(const InstalledState& state);
// Reads the file's bytes: one object (or the array of the field values); unknown members
// are skipped, each file entry is read strictly (all three members, nothing else).
json::Result<InstalledState> parse_installed_state(std::string_view bytes);

// The record of `root`/.ravn/installed.json; none when the file (or the state folder, or
// the root) does not exist. The file is reached from the root's descriptor and never
// through a link, and only a regular file of at most kMaxStateFileBytes is read (a FIFO is
// never opened, so nothing waits). Every refusal and read failure is Io at the file: a link
// at the root, at the state folder or at the file (kind Other, "{} is a symbolic link or
// junction"), anything else that is not a regular file (kind Other "not a regular file"),
// a larger file (kind invalid data, "{} bytes, more than the {} bytes allowed"), the
// system's error otherwise, and content that does not parse (kind invalid data, the
// reader's message naming what is wrong).
EngineResult<std::optional<InstalledState>> read_installed_state(const std::filesystem::path& root);

// The stored manifest of the installed build: its exact bytes and its signature.
struct InstalledManifest {
  std::string bytes;
  Signature signature;
};
// Both files are read as read_installed_state reads its file (from the root's descriptor,
// never through a link, only regular files of at most kMaxStateFileBytes). None when
// manifest.json or manifest.json.sig cannot be read (for any reason, those refusals
// included); a signature file that does not parse is the core error as Core. The bytes are
// not verified here.
EngineResult<std::optional<InstalledManifest>> read_installed_manifest(const std::filesystem::path& root);

// ---------------------------------------------------------------------------------------
// Journal record

enum class OpKind : std::uint8_t {
  Displace,  // move a foreign item at `path` aside into displaced/{txn}/ (kept for the user)
  Remove,    // move a managed file the new build drops into backup/{txn}/
  Replace,   // move the old file into backup/{txn}/, then the staged new file to `path`
  Add,       // move the staged new file to `path`
};
// "displace", "remove", "replace", "add".
std::string_view op_kind_name(OpKind kind);

enum class JournalPhase : std::uint8_t {
  Prepared,   // journal written, nothing touched yet
  Applying,   // file operations under way
  Applied,    // all file operations done; the state files are not swapped yet
  Committed,  // the new state files are in place; only clean-up is left
};
// "prepared", "applying", "applied", "committed".
std::string_view phase_name(JournalPhase phase);
// "Prepared", "Applying", "Applied", "Committed" (log fields).
std::string_view phase_debug_name(JournalPhase phase);

// One file operation. `staged` and `backup` are '/'-separated paths relative to `.ravn`;
// `path` and `mkdirs` are relative to the install root.
struct Op {
  std::string path;
  OpKind kind = OpKind::Add;
  std::optional<std::string> staged;  // add, replace: staging/{key}/files/{path}
  std::optional<std::string>
      backup;  // replace, remove: backup/{txn}/{path}; displace: displaced/{txn}/{path}
  std::optional<Sha256Hex> new_sha256;  // digest of the new file (add, replace)
  std::vector<std::string> mkdirs;      // folders this placement creates, outermost first

  friend bool operator==(const Op&, const Op&) = default;
};

// One install transaction, as `journal.json` holds it.
struct Journal {
  std::uint32_t schema = 1;
  std::string txn;  // transaction id (new_txn_id)
  std::string game_id;
  JournalPhase phase = JournalPhase::Prepared;
  std::optional<std::string> from_build;  // none for a first install (written as null)
  std::string to_build;
  std::string staging;             // "staging/{build id}", relative to .ravn
  Sha256Hex new_installed_sha256;  // of the exact bytes of installed.next.json
  std::vector<Op> ops;             // in the order the commit applies them

  friend bool operator==(const Journal&, const Journal&) = default;
};

// ---------------------------------------------------------------------------------------
// Crash checkpoints (tests only)

// A shared counter of checkpoints to let pass. At each checkpoint the counter is
// decremented atomically; when it was 0 the operation stops at once with InjectedCrash
// carrying the checkpoint's label, doing nothing more and undoing nothing (as if the
// process had died there). After firing, the counter wraps to its maximum, so later
// checkpoints on the same hook pass. A default-made hook is none: nothing ever fires, so
// no operation outside a test can end in InjectedCrash.
class CrashHook {
 public:
  CrashHook() = default;
  // Lets `pass` checkpoints through and fires at the next one.
  static CrashHook after(std::size_t pass);
  // Lets `pass` checkpoints through, then runs `action` at the next one and goes on: a test
  // acts there as another program would between two steps (with latches, not timing).
  static CrashHook call_at(std::size_t pass, std::function<void()> action);

  explicit operator bool() const { return counter_ != nullptr; }
  // One checkpoint: true when the operation must stop here.
  bool fire() const;
  // Checkpoints still to pass before firing (the maximum once fired); 0 for none.
  std::size_t remaining() const;

 private:
  std::shared_ptr<std::atomic<std::size_t>> counter_;
  std::shared_ptr<std::function<void()>> action_;
};

// Checkpoint labels, in the order a commit meets them (per op "op.moved_old" and/or
// "op.placed_new"; "forward.renamed" once per state file moved), then rollback's.
namespace checkpoints {
inline constexpr std::string_view kPrepared = "prepared";
inline constexpr std::string_view kApplying = "applying";
inline constexpr std::string_view kMovedOld = "op.moved_old";
inline constexpr std::string_view kPlacedNew = "op.placed_new";
inline constexpr std::string_view kApplied = "applied";
inline constexpr std::string_view kForwardRenamed = "forward.renamed";
inline constexpr std::string_view kCommitted = "committed";
inline constexpr std::string_view kCleanupBackup = "cleanup.backup";
inline constexpr std::string_view kCleanupStaging = "cleanup.staging";
inline constexpr std::string_view kUnplacedNew = "rollback.unplaced_new";
inline constexpr std::string_view kRestoredOld = "rollback.restored_old";
inline constexpr std::string_view kRollbackDone = "rollback.done";
}  // namespace checkpoints

// What recovery did with a journal it found.
enum class RecoveryOutcome : std::uint8_t { RolledBack, RolledForward };
// "RolledBack", "RolledForward".
std::string_view recovery_outcome_name(RecoveryOutcome outcome);

namespace journal {

// The JSON form: members in field order; `from_build` always (null when none); in each op
// `path` and `kind` always, `staged`, `backup` and `new_sha256` only when present and
// `mkdirs` only when not empty.
nlohmann::ordered_json to_json(const Journal& journal);
// The exact bytes written: pretty JSON, two-space indent, no final line end.
std::string to_bytes(const Journal& journal);
// Reads the bytes: an object (any member order, unknown members skipped, `from_build`
// optional) or the array of the nine values; each op an object or an array of up to six
// values (`path` and `kind` required). Digests must be 64 lowercase hex characters; `kind`
// and `phase` exactly one of their lowercase names. `schema` is not checked here.
json::Result<Journal> parse(std::string_view bytes);

// Writes journal.json atomically (flushed file and folder). Io from the writer.
EngineResult<void> write(const InstallLayout& layout, const Journal& journal);
// Reads journal.json from the root's descriptor; none when it (or the root, or the state
// folder) does not exist. UnsafeLocation "{} is a symbolic link or junction" when the state
// folder or the journal is a link (never followed). Io at the journal path: kind Other
// "not a regular file" for anything else that is not a file (never opened), kind invalid
// data "{} bytes, more than the {} bytes allowed" for a file larger than kMaxJournalBytes
// (never read), the failure's own for any other read failure, kind invalid data for
// content that does not parse. The file is never changed by a failed read.
EngineResult<std::optional<Journal>> read(const InstallLayout& layout);

// A new transaction id: a 26-character ULID (time and 80 random bits).
std::string new_txn_id();

// Writes manifest.next.json (the exact bytes), manifest.next.json.sig and
// installed.next.json, in this order, each atomically; returns the digest of the exact
// bytes written to installed.next.json (the journal's `new_installed_sha256`). A record
// whose bytes would exceed kMaxStateFileBytes is Io at installed.next.json, kind invalid
// data, before anything is written: no reader would take it.
EngineResult<Sha256Hex> write_next_state(const InstallLayout& layout, std::string_view manifest_bytes,
                                         const Signature& signature, const InstalledState& next);

// Applies a planned transaction completely: records "prepared", then "applying", applies
// the ops in order, records "applied", rolls forward (swaps the three state files, records
// "committed") and cleans up (removes the backup and staging folders and the next files,
// prunes folders emptied by remove/displace, deletes the journal). Without ops it records
// "applied" at once and cleans up after the swap without recording "committed": there is no
// file operation for the other phases to tell apart. The ops' `staged`
// (add, replace) and `backup` (replace, remove, displace) must be set: a plan without them
// is a programming error and stops the program ("staged set", "backup set").
//
// Failure: a journal whose bytes would exceed kMaxJournalBytes is Io at the journal path,
// kind invalid data, with nothing written (recovery could not read it); a failing first
// journal write returns its error with nothing changed. Any other
// failure (other than an injected crash) recovers the install at once (usually a rollback
// to the old build) and returns the first error; when that recovery fails too it is logged
// and the journal stays for the next recovery. The caller holds the install lock.
EngineResult<void> commit(const InstallLayout& layout, Journal journal, const CrashHook& hook = {});

// Completes a transaction whose file operations are all done: swaps the state files unless
// installed.json already has the new digest, records "committed", then cleans up.
// Integrity "installed.next.json missing during roll-forward" when neither file holds the
// new state (the journal stays).
EngineResult<void> roll_forward(const InstallLayout& layout, Journal& journal, const CrashHook& hook = {});

// Removes the transaction's leftovers and finally journal.json. Items moved aside into
// displaced/{txn} stay: they belong to the user. What can only be reached through a link
// (the backup or staging folder replaced by one) is left alone with a warning: a commit
// never writes through a link, so nothing behind one is the transaction's to remove.
EngineResult<void> cleanup(const InstallLayout& layout, const Journal& journal, const CrashHook& hook = {});

// Settles an interrupted transaction: none when there is no journal (the temporary files
// that writers of the state files killed mid-write left in the state folder, a first
// journal's among them, are removed then too, each as itself through the held folder; the
// caller's lock keeps every live writer out); RolledForward for
// phases applied and committed; RolledBack for prepared and applying (the new files go back
// to staging, the old items back into place; an item it cannot identify as its own is
// moved into displaced/{txn}-recovered/ and never deleted; the staging folder stays for a
// retry). An op that changed nothing (its new file still staged, nothing in its backup
// place) is not looked at in the install, so a link put in its way cannot stop the rollback;
// an op that moved something and now meets a link on its path fails with UnsafeLocation and
// the journal stays. A `mkdirs` entry that the path rules refuse is skipped rather than
// ending the rollback: the entry only ever leads to the removal of an empty folder, a
// refused path cannot name a folder the commit made, and failing on it would stop the
// rollback of every op after it and fail the same way at every later recovery, so the
// install could never be settled. An unreadable journal is Io and an unknown schema
// Integrity "unsupported journal schema {}"; in both cases nothing on disk changes. The
// caller holds the install lock.
EngineResult<std::optional<RecoveryOutcome>> recover(const InstallLayout& layout, const CrashHook& hook = {});

// The blocking body of the start-up recovery of one install (the engine runs it on its
// blocking pool): none when there is no journal, creating nothing; the temporary files of
// state writers killed mid-write are then removed under the install lock, taken only when
// there are some and left alone when another operation holds it. Otherwise takes the install
// lock (Busy when another operation or process holds it), recovers, and releases the lock
// whatever the result.
EngineResult<std::optional<RecoveryOutcome>> recover_interrupted(const std::filesystem::path& root);

}  // namespace journal
}  // namespace ravn

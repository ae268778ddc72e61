// fsx: the engine's file-system primitives and path safety, and the layout of the `.ravn`
// state folder of an install.
//
// Every state file is written with write_atomic / write_json: a temporary file beside the
// target, flushed, renamed over the target, then the folder flushed, so readers see either
// the old file or the complete new one. Renames and tree removals are retried while another
// program briefly holds a file (access denied, sharing or lock violation).
//
// Inside an install folder nothing follows a link. The install folder is written by the
// user and by other programs, so a check of a path followed by a use of the same path is a
// race. Work inside it therefore goes through a RootDir: every path is resolved from a
// descriptor of the root, refusing a link at every component, and the call then acts on an
// Entry, a name relative to its folder's descriptor. What the check saw is what the call
// uses. check_path_inside and check_not_link give only a verdict on a path, which goes stale
// the moment another program acts: never rely on one for a later use of the same path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-engine/error/engine_error.hpp"

namespace ravn {

// ---------------------------------------------------------------------------------------
// The `.ravn` state folder of an install

// Name of the state folder inside every install folder.
inline constexpr std::string_view kStateDirName = ".ravn";

// Paths inside an install's state folder, built from the root as the caller gives it.
class InstallLayout {
 public:
  explicit InstallLayout(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path state_dir() const { return root_ / kStateDirName; }
  std::filesystem::path lock_path() const { return state_dir() / "lock"; }
  std::filesystem::path journal_path() const { return state_dir() / "journal.json"; }
  std::filesystem::path installed_path() const { return state_dir() / "installed.json"; }
  std::filesystem::path installed_next_path() const { return state_dir() / "installed.next.json"; }
  std::filesystem::path manifest_path() const { return state_dir() / "manifest.json"; }
  std::filesystem::path manifest_sig_path() const { return state_dir() / "manifest.json.sig"; }
  std::filesystem::path manifest_next_path() const { return state_dir() / "manifest.next.json"; }
  std::filesystem::path manifest_sig_next_path() const { return state_dir() / "manifest.next.json.sig"; }
  std::filesystem::path staging_dir() const { return state_dir() / "staging"; }
  // The transaction id is joined unchanged and untested.
  std::filesystem::path displaced_dir(std::string_view txid) const {
    return state_dir() / "displaced" / txid;
  }

  // Resolves internal relative paths ('/'-separated, relative to the state folder, as the
  // journal stores them). The texts are one sequence of components; an empty, "." or ".."
  // component, or one holding ':', '\\' or a NUL, fails with UnsafeLocation
  // "bad internal path component {}" (the component quoted).
  EngineResult<std::filesystem::path> internal_path(std::initializer_list<std::string_view> parts) const;

 private:
  std::filesystem::path root_;
};

// Internal relative paths, as the journal stores them.
namespace internal_paths {
std::string staging(std::string_view key);                                // staging/{key}
std::string staging_part(std::string_view key, std::string_view rel);     // staging/{key}/parts/{rel}
std::string staging_file(std::string_view key, std::string_view rel);     // staging/{key}/files/{rel}
std::string backup(std::string_view txid);                                // backup/{txid}
std::string backup_file(std::string_view txid, std::string_view rel);     // backup/{txid}/{rel}
std::string displaced_file(std::string_view txid, std::string_view rel);  // displaced/{txid}/{rel}
// displaced/{txid}-recovered/{rel}, or with counter > 0 displaced/{txid}-recovered-{counter}/{rel}
std::string displaced_recovered(std::string_view txid, std::string_view rel, unsigned counter = 0);
}  // namespace internal_paths

namespace fsx {

// ---------------------------------------------------------------------------------------
// Sharing retry

// The waits between attempts of a retried rename or removal: 25 ms doubling, capped at
// 1 s, ten waits (25, 50, 100, 200, 400, 800, 1000, 1000, 1000, 1000); after the last wait
// one final attempt is made.
std::vector<std::chrono::milliseconds> sharing_retry_waits();
// True for the failures worth retrying: access denied, sharing violation, lock violation.
bool is_sharing_retryable(const platform::IoError& error);

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Runs `attempt` until it succeeds, fails with a kind that is not retried, or the waits are
// used up; returns the last result. `sleep` defaults to the process's retry sleep.
platform::IoResult<void> retry_on_sharing(const std::function<platform::IoResult<void>()>& attempt,
                                          const SleepFn& sleep = {});

// Replaces the sleep used by the retries (tests record the waits instead of waiting);
// restores the previous one when it goes out of scope.
class ScopedRetrySleep {
 public:
  explicit ScopedRetrySleep(SleepFn sleep);
  ~ScopedRetrySleep();
  ScopedRetrySleep(const ScopedRetrySleep&) = delete;
  ScopedRetrySleep& operator=(const ScopedRetrySleep&) = delete;

 private:
  SleepFn previous_;
};

// ---------------------------------------------------------------------------------------
// Atomic state files

// The temporary file of an atomic write: ".{name}.{pid}.tmp" beside the target.
std::filesystem::path temp_path_for(const std::filesystem::path& target);
// What a name of that form holds: the target's name (not empty) and the writer's process
// id (decimal digits only, within 32 bits). None for any other name.
struct TempName {
  std::string_view target;
  std::uint32_t pid = 0;
};
std::optional<TempName> parse_temp_name(std::string_view name);

// Writes `bytes` to `target` atomically: creates the parent folders, writes and flushes the
// temporary file, renames it over the target (retried), then flushes the folder. Writers of
// one target inside this process are serialised. After a failure the target is as it was
// and the temporary file may stay behind (the next write replaces it). The temporary file is
// created new in the held parent folder, never opened through an existing entry: a link
// planted at its name is removed as itself, never written through. The parent folder is
// found by its path, links included (for files outside any install folder); inside an
// install folder use the Entry form.
// Failures: UnsafeLocation (no parent folder); Io at the parent, the temporary file or the
// target.
EngineResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);
struct Entry;
// The same for an entry inside an install folder (its folder already resolved). With
// `before_rename`, that check runs once the temporary file is on the disk, just before it
// is renamed over the target; its failure is the result and leaves the target as it was.
EngineResult<void> write_atomic(const Entry& target, std::string_view bytes,
                                const std::function<EngineResult<void>()>& before_rename = {});

// An atomic write whose content is written in pieces before the target is replaced, so a
// large file need not be held in memory and can be written before the moment it must
// appear: `begin` creates the temporary file of write_atomic (same name, same rules),
// `append` adds to it, and `commit` flushes it, renames it over the target and flushes the
// folder. Until commit the target is as it was; a StagedWrite dropped without a commit
// removes its temporary file. Other writes of the target in this process wait from begin
// until commit or drop. Failures as write_atomic's; after a failed append or commit drop it.
class StagedWrite {
 public:
  static EngineResult<StagedWrite> begin(const std::filesystem::path& target);
  // In a folder already held open, which must outlive the StagedWrite.
  static EngineResult<StagedWrite> begin_in(const platform::Dir& folder, const std::string& name,
                                            const std::filesystem::path& target);
  StagedWrite(StagedWrite&&) noexcept;
  StagedWrite& operator=(StagedWrite&&) noexcept;
  ~StagedWrite();

  EngineResult<void> append(std::string_view bytes);
  // Once only. `before_rename` as write_atomic's.
  EngineResult<void> commit(const std::function<EngineResult<void>()>& before_rename = {});

 private:
  struct State;
  StagedWrite();
  static EngineResult<StagedWrite> start(std::unique_ptr<State> state);
  EngineResult<void> finish();
  std::unique_ptr<State> state_;
};

// The JSON text of a state file: two-space indent, keys in record order, no final line end.
// A record that cannot be serialised stops the program with "state serialises".
std::string to_state_json(const nlohmann::ordered_json& record);
// write_atomic of to_state_json(record).
EngineResult<void> write_json(const std::filesystem::path& target, const nlohmann::ordered_json& record);

// Flushes each distinct folder once (the folders touched by a group of renames), so the
// names they hold survive a power loss. Io at the first folder that fails.
EngineResult<void> flush_dirs(std::span<const std::filesystem::path> folders);
EngineResult<void> flush_dir(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------
// Moves and removals

// One rename, replacing the destination when asked; the raw system error, no retry.
platform::IoResult<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                   bool replace);
// Retried renames; Io at the destination. The no-replace form fails when the destination
// exists (not retried).
EngineResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
EngineResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a folder and everything in it (retried). A missing path is success; a link is
// removed as itself and never followed; a plain file is an error. Io at the path.
EngineResult<void> remove_tree(const std::filesystem::path& path);
// Removes every empty folder of the tree bottom-up; folders holding a file or a link stay,
// and a link is never entered (the tree's own top included). Every failure is ignored.
void remove_empty_tree(const Entry& folder);
class RootDir;
// Removes empty folders from `start` upward, stopping at (never removing) the root, at the
// first folder that cannot be removed or reached without a link, or when `start` is not
// below the root. A folder that does not exist (or a file in a folder's place) is passed
// over and the climb goes on from its parent; only empty folders are ever removed.
void prune_empty_parents(const RootDir& root, const std::filesystem::path& start);
// Deletes one file; a missing file is success; Io at the path otherwise. No retry.
EngineResult<void> remove_file_if_exists(const std::filesystem::path& path);
// Moves `from` to `to`, both inside `root`, creating the destination's folders: both
// resolved from the root (RootDir::entry) and renamed with rename_no_replace.
EngineResult<void> move_inside(const std::filesystem::path& root, const std::filesystem::path& from,
                               const std::filesystem::path& to);

// ---------------------------------------------------------------------------------------
// Reading

// The entry's own metadata (links not followed), or none when it does not exist.
EngineResult<std::optional<platform::FileInfo>> metadata_if_exists(const std::filesystem::path& path);

struct FileDigest {
  Sha256Hex sha256;
  std::uint64_t size = 0;
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};
// Streams the file through a 1 MiB buffer; Io at the path. The path form follows links but
// opens only a regular file, without waiting (platform::File::open_regular: a FIFO, device
// or folder there is refused, never read).
EngineResult<FileDigest> sha256_file(const std::filesystem::path& path);
// The same read with the computation left unfinished, so that more bytes can follow (a
// resumed download continues the hash of its part file): the state after every byte of
// the file and the count of bytes read. Io at the path.
struct HashedFile {
  Sha256State state;
  std::uint64_t size = 0;
};
EngineResult<HashedFile> hash_file(const std::filesystem::path& path);
// The SHA-256 of a file, or none when it does not exist; Io at the path otherwise.
EngineResult<std::optional<Sha256Hex>> file_digest_if_exists(const std::filesystem::path& path);
// The names of a folder's entries in the system's order; Io at the folder.
EngineResult<std::vector<std::string>> list_dir_names(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------
// Inside an install folder: every path resolved from a descriptor of the root
//
//   auto root = fsx::RootDir::open(layout.root());
//   auto from = root->entry(root->path() / "data/a.pak");              // folder must exist
//   auto to = root->entry(layout.state_dir() / "backup/T/data/a.pak", true);  // folders made
//   if (from && to) fsx::rename_no_replace(*from, *to);
//
// A link at any component of a path (between the root and the entry's folder) fails the
// resolution with UnsafeLocation "{} is a symbolic link or junction", naming the first link;
// the entry itself may be a link, and the calls on an entry never follow it.

// An entry reached through its folder's descriptor: the folder (shared with the other
// entries a FolderCache hands out in it), the entry's name in it, and its full path (for
// messages and fault matching only).
struct Entry {
  std::shared_ptr<const platform::Dir> folder;
  std::string name;
  std::filesystem::path path;
};

// An install folder held open.
class RootDir {
 public:
  // Opens the root. UnsafeLocation "{} is a symbolic link or junction" when the root itself
  // is a link; Io at the root otherwise (kind NotFound when it does not exist).
  static EngineResult<RootDir> open(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return dir_.path(); }
  const platform::Dir& dir() const { return dir_; }

  // Opens `folder` (the root or a path below it, as the root's path joined with relative
  // components). Failures: UnsafeLocation "{} is outside {}", "unexpected path component in
  // {}" and "{} is a symbolic link or junction"; Io at the folder otherwise (kind NotFound
  // when it or a parent is missing, or a parent is a file).
  EngineResult<platform::Dir> open_folder(const std::filesystem::path& folder) const;
  // The same, creating the missing folders one level at a time; a file in the way is
  // Conflicts with its path.
  EngineResult<platform::Dir> create_folder(const std::filesystem::path& folder) const;
  // The entry at `path` (strictly below the root) through its folder, opened with
  // open_folder, or with create_folder when `create_parent` is set. The root itself is
  // UnsafeLocation "unexpected path component in {}".
  EngineResult<Entry> entry(const std::filesystem::path& path, bool create_parent = false) const;

 private:
  explicit RootDir(platform::Dir dir) : dir_(std::move(dir)) {}
  friend class FolderCache;
  // The components of `path` below the root; UnsafeLocation when it is not below it.
  EngineResult<std::vector<std::string>> below(const std::filesystem::path& path) const;
  // After a resolution that met a link: the first component that is one.
  EngineError link_error(const std::filesystem::path& folder, const std::vector<std::string>& parts) const;
  platform::Dir dir_;
};

// The folders of an install held open for one stretch of work (one phase of a
// transaction, one download phase), so that work on many files opens each folder once:
//
//   fsx::FolderCache folders(*root);
//   for (...) {
//     auto from = folders.entry(staged);        // the staged file's folder, opened once
//     auto to = folders.entry(target, true);    // the target's, created when missing
//     if (from && to) fsx::rename_no_replace(*from, *to);
//   }
//
// A folder is opened, at its first use, one level at a time below its held parent (the root
// at the top), never through a link, and held with every folder above it. Only descriptors
// are kept, never a verdict on a path: an entry handed out names its name relative to the
// folder's descriptor, so the folder it acts in is the one that was resolved. Each later use
// of a held folder first makes sure that it is still the one its path leads to, one look at
// its name in each held folder from the root down (no path resolution), so a folder that
// another program moved out of the install, or swapped for a link, is refused at the next
// use instead of receiving that use. (Between that look and the call that follows, the folder
// can still be moved: the look narrows the window to the call itself.) Keep a cache for no
// longer than one phase. Safe to use from several threads at once.
class FolderCache {
 public:
  explicit FolderCache(const RootDir& root) : root_(root) {}
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

  const RootDir& root() const { return root_; }

  // The folder (the root or a path below it), opened at its first use as by
  // RootDir::open_folder, or created as by create_folder when `create` is set, with the
  // failures and texts of those. A held folder is handed out again only while it is still
  // the one its path leads to: UnsafeLocation "{} is a symbolic link or junction" when a link
  // now stands on its path, "{} was moved or replaced while in use" when the path now leads
  // to another folder or to none while the held one still exists elsewhere (each naming the
  // first folder from the root that is not where it was); Io at that folder when it cannot be
  // told. A held folder that was removed is let go of and its path resolved again. A failure
  // is not kept: the next call tries again.
  EngineResult<std::shared_ptr<const platform::Dir>> folder(const std::filesystem::path& folder,
                                                            bool create = false);
  // The entry at `path` through its folder, as RootDir::entry but with the folder held.
  EngineResult<Entry> entry(const std::filesystem::path& path, bool create_parent = false);
  // The same; none when the folder does not exist (or a parent is a file).
  EngineResult<std::optional<Entry>> existing_entry(const std::filesystem::path& path);
  // Whether the folder of an entry this cache handed out is still the one its path leads
  // to (as `folder` confirms a held folder), just before a change through it: the failures
  // of `folder`, and "{} was moved or replaced while in use" when the path now leads to
  // another folder held in its place.
  EngineResult<void> confirm(const Entry& entry);
  // Lets go of the folder and of every folder held below it (call it after removing one).
  void forget(const std::filesystem::path& folder);
  // Resolves every held folder from the root again and compares (at the end of a stretch, so
  // that a folder moved after its last use is found too): UnsafeLocation
  // "{} is a symbolic link or junction" when a link now stands on its path, "{} was moved
  // or replaced while in use" when its path now leads to another folder (or to none while
  // the held folder still exists elsewhere); Io when it cannot be told. Held folders that
  // were removed are skipped.
  EngineResult<void> check_unchanged();

 private:
  struct Held {
    std::shared_ptr<const platform::Dir> dir;
    platform::Dir::Identity identity;  // as opened
  };
  // The folder `parts` names below the root: each level held is confirmed in its parent, the
  // first one that is not held is opened (or created) there, and so on down.
  EngineResult<std::shared_ptr<const platform::Dir>> descend(const std::filesystem::path& folder,
                                                             const std::vector<std::string>& parts,
                                                             bool create);
  void forget_key(const std::string& key);

  const RootDir& root_;
  mutable std::mutex mutex_;
  // By the folder's components below the root, '/'-joined ("" for the root). Every folder
  // held has the folders above it held too.
  std::map<std::string, Held, std::less<>> held_;
};

// True for an Io failure of kind NotFound: the item, or a folder on its way, does not exist.
bool is_not_found(const EngineError& error);
// True for an Io failure of kind DiskFull: the volume, or the user's quota, has no room left
// (for bytes or for another file).
bool is_out_of_space(const EngineError& error);

// The entry's own metadata (a link is Link), or none when it does not exist; Io at the path.
EngineResult<std::optional<platform::FileInfo>> metadata_if_exists(const Entry& entry);
// Renames, retried while another program holds the file; Io at the destination. The
// no-replace form fails when the destination exists (not retried).
EngineResult<void> rename_replace(const Entry& from, const Entry& to);
EngineResult<void> rename_no_replace(const Entry& from, const Entry& to);
// Removes a folder and everything in it (retried); missing is success; a link is removed as
// itself; a plain file is an error. Io at the path.
EngineResult<void> remove_tree(const Entry& entry);
// Removes one file or link; missing is success; Io at the path otherwise.
EngineResult<void> remove_file_if_exists(const Entry& entry);
// Removes one empty folder; false when it cannot (missing, not empty, a link, ...).
bool remove_empty_dir(const Entry& entry);
// The digest of the file; a link there is refused (Io at the path), never followed, and so
// is anything else but a regular file (a FIFO or a device is never opened to wait on).
EngineResult<FileDigest> sha256_file(const Entry& entry);
// The same read left unfinished, as hash_file of a path.
EngineResult<HashedFile> hash_file(const Entry& entry);
// The same reads of a file already open, from its position to its end, for a caller that
// has checked what the descriptor holds and goes on using it; Io at `path`.
EngineResult<HashedFile> hash_file(platform::File& file, const std::filesystem::path& path);
EngineResult<FileDigest> sha256_file(platform::File& file, const std::filesystem::path& path);
// The whole content of the regular file at the entry, of at most `max_bytes` bytes.
// UnsafeLocation "{} is a symbolic link or junction" for a link; Io at the path of kind
// Other "not a regular file" for anything else that is not a file (never opened: a pipe
// would wait for a writer); Io at the path of kind InvalidData "{} bytes, more than the
// {} bytes allowed" for a larger file, refused before anything is read (a sparse file
// may claim any size); Io at the path otherwise (kind NotFound when it does not exist).
EngineResult<std::string> read_file(const Entry& entry, std::uint64_t max_bytes);
// The digest, or none when it does not exist; Io at the path otherwise.
EngineResult<std::optional<Sha256Hex>> file_digest_if_exists(const Entry& entry);

// Makes a set of staged files durable in one step, before a journal may rely on them:
// one syncfs of the file system that holds the install folder (every file written to it,
// whatever their number), then one flush of each given folder (the names created in it),
// each resolved from the root without links. Folders given more than once are flushed
// once. Failures: UnsafeLocation as RootDir; Io at the root for the sync, at a folder for
// its flush.
EngineResult<void> make_durable(const std::filesystem::path& root,
                                std::span<const std::filesystem::path> folders);

// ---------------------------------------------------------------------------------------
// Path safety

// Joins a release path ('/'-separated) onto the root after the core relative-path rules
// accept it; a refusal is that core error as Core.
EngineResult<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view rel);
// The path must start with the root, and no existing component from the root down may be a
// link. UnsafeLocation "{} is outside {}", "{} is a symbolic link or junction",
// "unexpected path component in {}"; Io from the link tests.
EngineResult<void> check_path_inside(const std::filesystem::path& root, const std::filesystem::path& path);
// True when the path exists and is no link; false when it does not exist; UnsafeLocation
// "{} is a symbolic link or junction" for a link; Io otherwise.
EngineResult<bool> check_not_link(const std::filesystem::path& path);
// Creates `folder` below `root` one level at a time, never through a link
// (RootDir::create_folder). A file in the way is Conflicts with its absolute path.
EngineResult<void> create_dirs_inside(const std::filesystem::path& root, const std::filesystem::path& folder);

// The comparison key: '\\' as '/', trailing separators removed, full Unicode lower case.
std::string compare_key(const std::filesystem::path& path);
// True when `path` is `base` or lies inside it (by comparison key).
bool path_within(const std::filesystem::path& base, const std::filesystem::path& path);
// True when `path` lies inside `base` and is not `base`.
bool path_strictly_inside(const std::filesystem::path& base, const std::filesystem::path& path);

// The canonical form of the longest existing ancestor with the missing tail appended as
// given. UnsafeLocation "{} has no existing ancestor".
EngineResult<std::filesystem::path> canonicalize_lenient(const std::filesystem::path& path);
// Walks the existing components: a link fails "{} is a symbolic link or junction", a file
// "{} is a file"; the walk stops at the first component that cannot be read.
EngineResult<void> check_existing_ancestors(const std::filesystem::path& path);
// Bytes available to this user on the volume of the path or its nearest existing ancestor.
// UnsafeLocation "no existing ancestor for {}"; Io at the ancestor when the query fails.
EngineResult<std::uint64_t> available_space(const std::filesystem::path& path);

}  // namespace fsx
}  // namespace ravn

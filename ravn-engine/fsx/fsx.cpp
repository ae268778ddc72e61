#include "ravn-engine/fsx/fsx.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-core/paths/paths.hpp"
#include "ravn-core/unicode/unicode.hpp"

namespace ravn {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;

// ---------------------------------------------------------------------------------------
// InstallLayout

namespace {

// Splits every text at '/' and appends each component to `out`, refusing components that
// could leave the state folder (a NUL too: the system would stop reading the name there,
// so "..\0" would reach it as "..").
EngineResult<void> append_internal(fs::path& out, std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    std::string_view comp =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == ".." || comp.find(':') != std::string_view::npos ||
        comp.find('\\') != std::string_view::npos || comp.find('\0') != std::string_view::npos) {
      return std::unexpected(
          EngineError::unsafe_location(fmt::format("bad internal path component {}", quote_untrusted(comp))));
    }
    out /= comp;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

}  // namespace

EngineResult<fs::path> InstallLayout::internal_path(std::initializer_list<std::string_view> parts) const {
  fs::path out = state_dir();
  for (std::string_view part : parts) {
    if (auto r = append_internal(out, part); !r) return std::unexpected(r.error());
  }
  return out;
}

namespace internal_paths {
std::string staging(std::string_view key) { return fmt::format("staging/{}", key); }
std::string staging_part(std::string_view key, std::string_view rel) {
  return fmt::format("staging/{}/parts/{}", key, rel);
}
std::string staging_file(std::string_view key, std::string_view rel) {
  return fmt::format("staging/{}/files/{}", key, rel);
}
std::string backup(std::string_view txid) { return fmt::format("backup/{}", txid); }
std::string backup_file(std::string_view txid, std::string_view rel) {
  return fmt::format("backup/{}/{}", txid, rel);
}
std::string displaced_file(std::string_view txid, std::string_view rel) {
  return fmt::format("displaced/{}/{}", txid, rel);
}
std::string displaced_recovered(std::string_view txid, std::string_view rel, unsigned counter) {
  if (counter == 0) return fmt::format("displaced/{}-recovered/{}", txid, rel);
  return fmt::format("displaced/{}-recovered-{}/{}", txid, counter, rel);
}
}  // namespace internal_paths

namespace fsx {

namespace {

// The components of a path that carry meaning: the root, then each name; empty names
// (a trailing separator) and "." are left out.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

std::unexpected<EngineError> io_at(const fs::path& path, IoError error) {
  return std::unexpected(EngineError::io(path, std::move(error)));
}

std::unexpected<EngineError> unsafe(std::string text) {
  return std::unexpected(EngineError::unsafe_location(std::move(text)));
}

// The components of `path` after `root`, or none when the path does not start with it.
std::optional<std::vector<fs::path>> strip_root(const fs::path& root, const fs::path& path) {
  auto root_parts = components(root);
  auto parts = components(path);
  if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    return std::nullopt;
  }
  return std::vector<fs::path>(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end());
}

// ---- retry sleep ----
std::mutex g_sleep_mutex;
SleepFn g_sleep;  // empty: real sleep

void sleep_default(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

SleepFn current_sleep() {
  std::lock_guard lock(g_sleep_mutex);
  return g_sleep ? g_sleep : SleepFn(sleep_default);
}

// ---- writers of one target inside this process ----
class TargetLocks {
 public:
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };

  Entry* acquire(const std::string& key) {
    Entry* e;
    {
      std::lock_guard lock(mutex_);
      e = &entries_[key];
      ++e->users;
    }
    e->mutex.lock();
    return e;
  }

  void release(const std::string& key, Entry* e) {
    e->mutex.unlock();
    std::lock_guard lock(mutex_);
    if (--e->users == 0) entries_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // node-based: entries keep their address
};

TargetLocks& target_locks() {
  static TargetLocks locks;
  return locks;
}

class TargetGuard {
 public:
  explicit TargetGuard(const fs::path& target) {
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    key_ = (ec ? target : abs).lexically_normal().native();
    entry_ = target_locks().acquire(key_);
  }
  ~TargetGuard() { target_locks().release(key_, entry_); }
  TargetGuard(const TargetGuard&) = delete;
  TargetGuard& operator=(const TargetGuard&) = delete;

 private:
  std::string key_;
  TargetLocks::Entry* entry_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Sharing retry

std::vector<std::chrono::milliseconds> sharing_retry_waits() {
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds wait{25};
  for (int i = 0; i < 10; ++i) {
    waits.push_back(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds{1000});
  }
  return waits;
}

bool is_sharing_retryable(const IoError& error) {
  return error.kind == IoErrorKind::AccessDenied || error.kind == IoErrorKind::SharingViolation ||
         error.kind == IoErrorKind::LockViolation;
}

platform::IoResult<void> retry_on_sharing(const std::function<platform::IoResult<void>()>& attempt,
                                          const SleepFn& sleep) {
  static const std::vector<std::chrono::milliseconds> waits = sharing_retry_waits();
  SleepFn do_sleep = sleep;  // looked up only once a wait is needed
  for (std::size_t i = 0;; ++i) {
    auto result = attempt();
    if (result || !is_sharing_retryable(result.error()) || i == waits.size()) return result;
    if (!do_sleep) do_sleep = current_sleep();
    do_sleep(waits[i]);
  }
}

ScopedRetrySleep::ScopedRetrySleep(SleepFn sleep) {
  std::lock_guard lock(g_sleep_mutex);
  previous_ = std::move(g_sleep);
  g_sleep = std::move(sleep);
}

ScopedRetrySleep::~ScopedRetrySleep() {
  std::lock_guard lock(g_sleep_mutex);
  g_sleep = std::move(previous_);
}

// ---------------------------------------------------------------------------------------
// Atomic state files

namespace {

std::string temp_name(std::string_view target_name) {
  return fmt::format(".{}.{}.tmp", target_name, platform::current_process_id());
}

}  // namespace

struct StagedWrite::State {
  std::optional<platform::Dir> owned;  // the parent folder when the write opened it itself
  const platform::Dir& folder;
  std::string name;
  fs::path target;
  std::string tmp_name;
  fs::path tmp;
  TargetGuard serialise;
  platform::File file;
  bool written = false;  // the temporary file is complete and flushed

  State(std::optional<platform::Dir> o, const platform::Dir* f, std::string n, fs::path t)
      : owned(std::move(o)),
        folder(owned ? *owned : *f),
        name(std::move(n)),
        target(std::move(t)),
        tmp_name(temp_name(name)),
        tmp(folder.path() / tmp_name),
        serialise(target) {}
};

EngineResult<StagedWrite> StagedWrite::begin(const fs::path& target) {
  if (target.empty() || !target.has_relative_path() || !target.has_filename()) return unsafe(target.string());
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (auto r = platform::create_dirs(parent); !r) return io_at(parent, r.error());
  auto folder = platform::Dir::open_followed(parent);
  if (!folder) return io_at(parent, folder.error());
  return start(std::make_unique<State>(std::move(*folder), nullptr, target.filename().native(), target));
}

EngineResult<StagedWrite> StagedWrite::begin_in(const platform::Dir& folder, const std::string& name,
                                                const fs::path& target) {
  return start(std::make_unique<State>(std::nullopt, &folder, name, target));
}

EngineResult<StagedWrite> StagedWrite::start(std::unique_ptr<State> state) {
  // A temporary file left by a failed write, or anything planted at its name (a link
  // included), goes first, as itself; the file is then created new, so nothing that was at
  // the name before can be written through.
  if (state->folder.stat_at(state->tmp_name)) {
    if (auto r = state->folder.remove_file_at(state->tmp_name); !r && r.error().kind != IoErrorKind::NotFound)
      return io_at(state->tmp, r.error());
  }
  auto file = state->folder.create_file_at(state->tmp_name);
  if (!file) return io_at(state->tmp, file.error());
  state->file = std::move(*file);
  StagedWrite out;
  out.state_ = std::move(state);
  return out;
}

StagedWrite::StagedWrite() = default;
StagedWrite::StagedWrite(StagedWrite&&) noexcept = default;
StagedWrite& StagedWrite::operator=(StagedWrite&&) noexcept = default;

StagedWrite::~StagedWrite() {
  if (!state_) return;
  (void)state_->file.close();
  (void)state_->folder.remove_file_at(state_->tmp_name);
}

EngineResult<void> StagedWrite::append(std::string_view bytes) {
  if (!state_ || state_->written) fatal("staged write: append after commit");
  if (auto r = state_->file.write_all(bytes); !r) return io_at(state_->tmp, r.error());
  return {};
}

EngineResult<void> StagedWrite::finish() {
  if (!state_) fatal("staged write: finish after commit");
  if (state_->written) return {};
  if (auto r = state_->file.flush(); !r) return io_at(state_->tmp, r.error());
  if (auto r = state_->file.close(); !r) return io_at(state_->tmp, r.error());
  state_->written = true;
  return {};
}

EngineResult<void> StagedWrite::commit(const std::function<EngineResult<void>()>& before_rename) {
  if (auto r = finish(); !r) return r;
  if (before_rename) {
    if (auto r = before_rename(); !r) return r;
  }
  std::unique_ptr<State> state = std::move(state_);
  auto renamed = retry_on_sharing(
      [&] { return state->folder.rename_at(state->tmp_name, state->folder, state->name, true); });
  if (!renamed) return io_at(state->target, renamed.error());
  // The rename is only durable once the folder's entries are on the disk.
  if (auto r = state->folder.flush(); !r) return io_at(state->folder.path(), r.error());
  return {};
}

fs::path temp_path_for(const fs::path& target) {
  return target.parent_path() / temp_name(target.filename().native());
}

std::optional<TempName> parse_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  // The leading dot and the suffix must not overlap (".tmp" alone is no temporary).
  if (name.size() <= kSuffix.size() + 1 || !name.starts_with('.') || !name.ends_with(kSuffix))
    return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kSuffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    if (pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return TempName{name.substr(0, dot), static_cast<std::uint32_t>(pid)};
}

EngineResult<void> write_atomic(const fs::path& target, std::string_view bytes) {
  auto staged = StagedWrite::begin(target);
  if (!staged) return std::unexpected(staged.error());
  if (auto r = staged->append(bytes); !r) return r;
  return staged->commit();
}

EngineResult<void> write_atomic(const Entry& target, std::string_view bytes,
                                const std::function<EngineResult<void>()>& before_rename) {
  auto staged = StagedWrite::begin_in(*target.folder, target.name, target.path);
  if (!staged) return std::unexpected(staged.error());
  if (auto r = staged->append(bytes); !r) return r;
  return staged->commit(before_rename);
}

std::string to_state_json(const nlohmann::ordered_json& record) {
  try {
    return record.dump(2);
  } catch (const std::exception& e) {
    fatal(std::string("state serialises: ") + e.what());
  }
}

EngineResult<void> write_json(const fs::path& target, const nlohmann::ordered_json& record) {
  return write_atomic(target, to_state_json(record));
}

EngineResult<void> flush_dir(const fs::path& folder) {
  if (auto r = platform::flush_dir(folder); !r) return io_at(folder, r.error());
  return {};
}

EngineResult<void> flush_dirs(std::span<const fs::path> folders) {
  std::set<std::string> done;
  for (const auto& folder : folders) {
    fs::path key = folder.lexically_normal();
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();  // "a/" is "a"
    if (!done.insert(key.native()).second) continue;
    if (auto r = flush_dir(folder); !r) return r;
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Moves and removals

platform::IoResult<void> move_file(const fs::path& from, const fs::path& to, bool replace) {
  return replace ? platform::rename_replace(from, to) : platform::rename_no_replace(from, to);
}

EngineResult<void> rename_replace(const fs::path& from, const fs::path& to) {
  auto r = retry_on_sharing([&] { return move_file(from, to, true); });
  if (!r) return io_at(to, r.error());
  return {};
}

EngineResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  auto r = retry_on_sharing([&] { return move_file(from, to, false); });
  if (!r) return io_at(to, r.error());
  return {};
}

EngineResult<void> remove_tree(const fs::path& path) {
  auto info = platform::link_status(path);
  if (!info) {
    if (info.error().kind == IoErrorKind::NotFound) return {};
    return io_at(path, info.error());
  }
  if (info->is_link()) {
    // Remove the link itself, never what it points to.
    if (platform::remove_dir(path)) return {};
    if (auto r = platform::remove_file(path); !r) return io_at(path, r.error());
    return {};
  }
  auto r = retry_on_sharing([&] { return platform::remove_tree(path); });
  if (!r) return io_at(path, r.error());
  return {};
}

namespace {

// Removes the empty folders inside `folder` bottom-up; true when it is empty afterwards.
bool empty_out(const platform::Dir& folder, int depth) {
  auto names = folder.list();
  if (!names) return false;
  bool empty = true;
  for (const auto& name : *names) {
    auto child = folder.open_child(name);  // a link or a file is no folder to enter
    if (child && depth < 256 && empty_out(*child, depth + 1) && folder.remove_dir_at(name)) continue;
    empty = false;
  }
  return empty;
}

}  // namespace

void remove_empty_tree(const Entry& folder) {
  auto dir = folder.folder->open_child(folder.name);
  if (!dir) return;
  if (empty_out(*dir, 0)) (void)folder.folder->remove_dir_at(folder.name);
}

void prune_empty_parents(const RootDir& root, const fs::path& start) {
  const auto root_parts = components(root.path());
  fs::path current = start;
  // "a/b/" names the folder b; its parent is a, not "a/b".
  while (current.has_relative_path() && !current.has_filename()) current = current.parent_path();
  for (;;) {
    const auto parts = components(current);
    if (parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
      return;
    // A folder already gone is passed over: its parent may have been left empty by it.
    // Anything else that stops a removal (content, a link on the way) ends the climb.
    auto entry = root.entry(current);
    if (entry) {
      auto removed = entry->folder->remove_dir_at(entry->name);
      if (!removed && removed.error().kind != IoErrorKind::NotFound) return;
    } else if (!is_not_found(entry.error())) {
      return;
    }
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return;
    current = parent;
  }
}

EngineResult<void> remove_file_if_exists(const fs::path& path) {
  auto r = platform::remove_file(path);
  if (!r && r.error().kind != IoErrorKind::NotFound) return io_at(path, r.error());
  return {};
}

EngineResult<void> move_inside(const fs::path& root, const fs::path& from, const fs::path& to) {
  auto held = RootDir::open(root);
  if (!held) return std::unexpected(held.error());
  auto source = held->entry(from);
  if (!source) return std::unexpected(source.error());
  auto destination = held->entry(to, true);
  if (!destination) return std::unexpected(destination.error());
  return rename_no_replace(*source, *destination);
}

// ---------------------------------------------------------------------------------------
// Reading

EngineResult<std::optional<platform::FileInfo>> metadata_if_exists(const fs::path& path) {
  auto info = platform::link_status(path);
  if (info) return std::optional<platform::FileInfo>(*info);
  if (info.error().kind == IoErrorKind::NotFound) return std::optional<platform::FileInfo>();
  return io_at(path, info.error());
}

namespace {
EngineResult<HashedFile> hash_open_file(platform::File& file, const fs::path& path) {
  HashedFile out;
  auto size = sha256_update_stream(
      out.state, [&](std::span<std::uint8_t> block) { return file.read(block.data(), block.size()); });
  if (!size) return io_at(path, size.error());
  out.size = *size;
  return out;
}

EngineResult<FileDigest> finish_digest(EngineResult<HashedFile> hashed) {
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return FileDigest{sha256_finish(std::move(hashed->state)), hashed->size};
}
}  // namespace

EngineResult<HashedFile> hash_file(const fs::path& path) {
  auto file = platform::File::open_regular(path);
  if (!file) return io_at(path, file.error());
  return hash_open_file(*file, path);
}

EngineResult<FileDigest> sha256_file(const fs::path& path) { return finish_digest(hash_file(path)); }

namespace {
EngineResult<std::optional<Sha256Hex>> digest_unless_missing(EngineResult<FileDigest> digest) {
  if (digest) return std::optional<Sha256Hex>(digest->sha256);
  const IoError* cause = digest.error().cause();
  if (cause != nullptr && cause->kind == IoErrorKind::NotFound) return std::optional<Sha256Hex>();
  return std::unexpected(std::move(digest.error()));
}
}  // namespace

EngineResult<std::optional<Sha256Hex>> file_digest_if_exists(const fs::path& path) {
  return digest_unless_missing(sha256_file(path));
}

EngineResult<std::vector<std::string>> list_dir_names(const fs::path& folder) {
  auto names = platform::list_dir(folder);
  if (!names) return io_at(folder, names.error());
  return std::move(*names);
}

// ---------------------------------------------------------------------------------------
// Inside an install folder

namespace {

std::string link_text(const fs::path& path) {
  return fmt::format("{} is a symbolic link or junction", path.string());
}

// The relative path of the components, '/'-joined.
std::string joined_parts(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace

EngineResult<RootDir> RootDir::open(const fs::path& root) {
  auto dir = platform::Dir::open(root);
  if (!dir) {
    if (platform::is_link_refusal(dir.error())) return unsafe(link_text(root));
    return io_at(root, dir.error());
  }
  return RootDir(std::move(*dir));
}

namespace {

// The components of `target` below `root` when the text is plainly the root's, a '/' and
// single '/'-separated names that are neither "." nor ".." (the form the engine builds its
// paths in); none for any other form, which the full comparison then handles.
std::optional<std::vector<std::string>> plain_below(const std::string& root, const std::string& target) {
  if (root.empty() || !target.starts_with(root)) return std::nullopt;
  std::size_t at = root.size();
  if (root.back() != '/') {
    if (target.size() == at) return std::vector<std::string>();
    if (target[at] != '/') return std::nullopt;
    ++at;
  }
  std::vector<std::string> parts;
  while (at < target.size()) {
    std::size_t slash = target.find('/', at);
    if (slash == std::string::npos) slash = target.size();
    const std::string_view name(target.data() + at, slash - at);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    parts.emplace_back(name);
    at = slash + 1;
  }
  if (target.back() == '/' && target.size() > root.size()) return std::nullopt;
  return parts;
}

}  // namespace

EngineResult<std::vector<std::string>> RootDir::below(const fs::path& target) const {
  if (auto plain = plain_below(path().native(), target.native())) return std::move(*plain);
  auto rest = strip_root(path(), target);
  if (!rest) return unsafe(fmt::format("{} is outside {}", target.string(), path().string()));
  std::vector<std::string> parts;
  parts.reserve(rest->size());
  for (const auto& comp : *rest) {
    if (comp == ".." || comp.has_root_path()) {
      return unsafe(fmt::format("unexpected path component in {}", target.string()));
    }
    parts.push_back(comp.native());
  }
  return parts;
}

EngineError RootDir::link_error(const fs::path& folder, const std::vector<std::string>& parts) const {
  // Walk again one component at a time to name the link (only on this failure path).
  fs::path current = path();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current /= parts[i];
    auto parent = dir_.open_beneath(joined_parts(parts, i));
    if (!parent) break;
    auto info = parent->stat_at(parts[i]);
    if (info && info->is_link()) return EngineError::unsafe_location(link_text(current));
  }
  // Gone again before the second look: name the folder that was asked for.
  return EngineError::unsafe_location(link_text(folder));
}

EngineResult<platform::Dir> RootDir::open_folder(const fs::path& folder) const {
  auto parts = below(folder);
  if (!parts) return std::unexpected(parts.error());
  auto dir = dir_.open_beneath(joined_parts(*parts, parts->size()));
  if (dir) return std::move(*dir);
  if (platform::is_link_refusal(dir.error())) return std::unexpected(link_error(folder, *parts));
  return io_at(folder, dir.error());
}

EngineResult<platform::Dir> RootDir::create_folder(const fs::path& folder) const {
  auto parts = below(folder);
  if (!parts) return std::unexpected(parts.error());
  auto whole = dir_.open_beneath(joined_parts(*parts, parts->size()));
  if (whole) return std::move(*whole);
  if (platform::is_link_refusal(whole.error())) return std::unexpected(link_error(folder, *parts));
  if (whole.error().kind != IoErrorKind::NotFound) return io_at(folder, whole.error());

  // Something is missing: go down one level at a time, creating what is not there.
  fs::path current = path();
  auto at = dir_.open_beneath("");
  if (!at) return io_at(current, at.error());
  platform::Dir dir = std::move(*at);
  for (const std::string& name : *parts) {
    current /= name;
    auto child = dir.open_child(name);
    if (!child && child.error().kind == IoErrorKind::NotFound && child.error().os_code == ENOENT) {
      auto made = dir.create_dir_at(name);
      // Another thread or process may have created it first: fine if it is a real folder.
      if (!made && made.error().kind != IoErrorKind::AlreadyExists) return io_at(current, made.error());
      child = dir.open_child(name);
    }
    if (!child) {
      if (platform::is_link_refusal(child.error())) return unsafe(link_text(current));
      if (child.error().os_code == ENOTDIR)
        return std::unexpected(EngineError::Conflicts{{current.string()}});
      return io_at(current, child.error());
    }
    dir = std::move(*child);
  }
  return dir;
}

EngineResult<Entry> RootDir::entry(const fs::path& path, bool create_parent) const {
  auto parts = below(path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return unsafe(fmt::format("unexpected path component in {}", path.string()));
  // The parent from the components, so that "a/b/" names b in a, as "a/b" does.
  fs::path parent = this->path();
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) parent /= (*parts)[i];
  auto folder = create_parent ? create_folder(parent) : open_folder(parent);
  if (!folder) return std::unexpected(folder.error());
  return Entry{std::make_shared<const platform::Dir>(std::move(*folder)), parts->back(), path};
}

// ---------------------------------------------------------------------------------------
// FolderCache

namespace {

bool same_folder(const platform::Dir::Identity& a, const platform::Dir::Identity& b) {
  return a.device == b.device && a.inode == b.inode;
}

std::string moved_text(const fs::path& path) {
  return fmt::format("{} was moved or replaced while in use", path.string());
}

// Opens (or creates) the folder `name` in `in`, never through a link: the failures and texts
// of RootDir::open_folder and create_folder for `folder`, whose level `current` is.
EngineResult<platform::Dir> open_level(const platform::Dir& in, const std::string& name,
                                       const fs::path& current, const fs::path& folder, bool create) {
  auto child = in.open_child(name);
  if (!child && create && child.error().kind == IoErrorKind::NotFound && child.error().os_code == ENOENT) {
    auto made = in.create_dir_at(name);
    // Another thread or process may have created it first: fine if it is a real folder.
    if (!made && made.error().kind != IoErrorKind::AlreadyExists) return io_at(current, made.error());
    child = in.open_child(name);
  }
  if (child) return std::move(*child);
  if (platform::is_link_refusal(child.error())) return unsafe(link_text(current));
  if (create && child.error().os_code == ENOTDIR)
    return std::unexpected(EngineError::Conflicts{{current.string()}});
  return io_at(folder, child.error());
}

}  // namespace

EngineResult<std::shared_ptr<const platform::Dir>> FolderCache::folder(const fs::path& folder, bool create) {
  auto parts = root_.below(folder);
  if (!parts) return std::unexpected(parts.error());
  if (!parts->empty()) return descend(folder, *parts, create);
  {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(""); it != held_.end()) return it->second.dir;
  }
  auto opened = root_.open_folder(folder);
  if (!opened) return std::unexpected(opened.error());
  auto dir = std::make_shared<const platform::Dir>(std::move(*opened));
  std::lock_guard lock(mutex_);
  return held_.try_emplace("", Held{std::move(dir), {}}).first->second.dir;
}

EngineResult<std::shared_ptr<const platform::Dir>> FolderCache::descend(const fs::path& folder,
                                                                        const std::vector<std::string>& parts,
                                                                        bool create) {
  // Level i's key is the first ends[i] characters of the folder's.
  const std::string key = joined_parts(parts, parts.size());
  std::vector<std::size_t> ends(parts.size());
  for (std::size_t i = 0, at = 0; i < parts.size(); at += parts[i].size() + 1, ++i)
    ends[i] = at + parts[i].size();
  auto key_of = [&](std::size_t i) { return std::string_view(key).substr(0, ends[i]); };
  std::vector<std::optional<Held>> chain(parts.size());
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto it = held_.find(key_of(i));
      if (it == held_.end()) break;
      chain[i] = it->second;
    }
  }
  // Opened outside the lock: other threads go on meanwhile; two that open the same folder
  // at once keep whichever was held first.
  std::shared_ptr<const platform::Dir> parent;  // none: the root
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const platform::Dir& in = parent ? *parent : root_.dir();
    const std::string& name = parts[i];
    const auto current = [&] { return root_.path() / fs::path(key_of(i)); };  // for messages only
    if (chain[i]) {
      auto is = in.identity_at(name);
      if (is && same_folder(*is, chain[i]->identity)) {
        parent = chain[i]->dir;
        continue;
      }
      if (!is && is.error().kind != IoErrorKind::NotFound) return io_at(current(), is.error());
      // Not where it was. Removed, it is simply gone (and what is at its path now is resolved
      // like any folder not held); still there elsewhere, everything done through it would
      // land outside its path.
      auto was = chain[i]->dir->identity();
      if (!was) return io_at(current(), was.error());
      if (was->links != 0) {
        auto info = in.stat_at(name);
        if (info && info->is_link()) return unsafe(link_text(current()));
        return unsafe(moved_text(current()));
      }
      forget_key(std::string(key_of(i)));
      for (std::size_t j = i + 1; j < parts.size(); ++j) chain[j].reset();
    }
    auto opened = open_level(in, name, current(), folder, create);
    if (!opened) return std::unexpected(opened.error());
    auto id = opened->identity();
    if (!id) return io_at(current(), id.error());
    auto dir = std::make_shared<const platform::Dir>(std::move(*opened));
    {
      std::lock_guard lock(mutex_);
      parent = held_.try_emplace(std::string(key_of(i)), Held{std::move(dir), *id}).first->second.dir;
    }
    // Levels below one opened now were held under whatever stood here before.
    for (std::size_t j = i + 1; j < parts.size(); ++j) chain[j].reset();
  }
  return parent;
}

EngineResult<Entry> FolderCache::entry(const fs::path& path, bool create_parent) {
  auto parts = root_.below(path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return unsafe(fmt::format("unexpected path component in {}", path.string()));
  // The parent from the components, so that "a/b/" names b in a, as "a/b" does.
  fs::path parent = root_.path();
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) parent /= (*parts)[i];
  auto dir = folder(parent, create_parent);
  if (!dir) return std::unexpected(dir.error());
  return Entry{std::move(*dir), std::move(parts->back()), path};
}

EngineResult<std::optional<Entry>> FolderCache::existing_entry(const fs::path& path) {
  auto found = entry(path);
  if (found) return std::optional<Entry>(std::move(*found));
  const IoError* cause = found.error().cause();
  if (cause != nullptr && cause->kind == IoErrorKind::NotFound) return std::optional<Entry>();
  return std::unexpected(found.error());
}

EngineResult<void> FolderCache::confirm(const Entry& entry) {
  auto parts = root_.below(entry.path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return unsafe(fmt::format("unexpected path component in {}", entry.path.string()));
  fs::path parent = root_.path();
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) parent /= (*parts)[i];
  auto now = folder(parent);
  if (!now) return std::unexpected(now.error());
  if (*now != entry.folder) return unsafe(moved_text(parent));
  return {};
}

void FolderCache::forget(const fs::path& folder) {
  auto parts = root_.below(folder);
  if (!parts) return;
  forget_key(joined_parts(*parts, parts->size()));
}

void FolderCache::forget_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (key.empty()) {
    held_.clear();
    return;
  }
  held_.erase(key);
  const std::string below = key + '/';
  for (auto it = held_.lower_bound(below); it != held_.end() && it->first.starts_with(below);)
    it = held_.erase(it);
}

EngineResult<void> FolderCache::check_unchanged() {
  std::map<std::string, Held, std::less<>> held;
  {
    std::lock_guard lock(mutex_);
    held = held_;
  }
  for (const auto& [key, item] : held) {
    const std::shared_ptr<const platform::Dir>& dir = item.dir;
    const fs::path path = key.empty() ? root_.path() : root_.path() / key;
    auto was = dir->identity();
    if (!was) return io_at(path, was.error());
    auto now = root_.open_folder(path);
    if (!now) {
      const IoError* cause = now.error().cause();
      const bool missing = cause != nullptr && cause->kind == IoErrorKind::NotFound;
      if (missing && was->links == 0) continue;  // removed, not moved: nothing is held astray
      if (!missing) return std::unexpected(now.error());
      return unsafe(moved_text(path));
    }
    auto is = now->identity();
    if (!is) return io_at(path, is.error());
    if (!same_folder(*is, *was)) return unsafe(moved_text(path));
  }
  return {};
}

bool is_not_found(const EngineError& error) {
  const IoError* cause = error.cause();
  return cause != nullptr && cause->kind == IoErrorKind::NotFound;
}

bool is_out_of_space(const EngineError& error) {
  const IoError* cause = error.cause();
  return cause != nullptr && cause->kind == IoErrorKind::DiskFull;
}

EngineResult<std::optional<platform::FileInfo>> metadata_if_exists(const Entry& entry) {
  auto info = entry.folder->stat_at(entry.name);
  if (info) return std::optional<platform::FileInfo>(*info);
  if (info.error().kind == IoErrorKind::NotFound) return std::optional<platform::FileInfo>();
  return io_at(entry.path, info.error());
}

EngineResult<void> rename_replace(const Entry& from, const Entry& to) {
  auto r = retry_on_sharing([&] { return from.folder->rename_at(from.name, *to.folder, to.name, true); });
  if (!r) return io_at(to.path, r.error());
  return {};
}

EngineResult<void> rename_no_replace(const Entry& from, const Entry& to) {
  auto r = retry_on_sharing([&] { return from.folder->rename_at(from.name, *to.folder, to.name, false); });
  if (!r) return io_at(to.path, r.error());
  return {};
}

EngineResult<void> remove_tree(const Entry& entry) {
  auto info = entry.folder->stat_at(entry.name);
  if (!info) {
    if (info.error().kind == IoErrorKind::NotFound) return {};
    return io_at(entry.path, info.error());
  }
  if (info->is_link()) {
    if (auto r = entry.folder->remove_file_at(entry.name); !r) return io_at(entry.path, r.error());
    return {};
  }
  auto r = retry_on_sharing([&] { return entry.folder->remove_tree_at(entry.name); });
  if (!r) return io_at(entry.path, r.error());
  return {};
}

EngineResult<void> remove_file_if_exists(const Entry& entry) {
  auto r = entry.folder->remove_file_at(entry.name);
  if (!r && r.error().kind != IoErrorKind::NotFound) return io_at(entry.path, r.error());
  return {};
}

bool remove_empty_dir(const Entry& entry) { return entry.folder->remove_dir_at(entry.name).has_value(); }

EngineResult<std::string> read_file(const Entry& entry, std::uint64_t max_bytes) {
  auto info = entry.folder->stat_at(entry.name);
  if (!info) return io_at(entry.path, info.error());
  if (info->is_link()) return unsafe(link_text(entry.path));
  if (!info->is_file()) return io_at(entry.path, IoError{IoErrorKind::Other, "not a regular file"});
  auto file = entry.folder->open_file_at(entry.name, platform::File::Mode::Read);
  if (!file) {
    if (platform::is_link_refusal(file.error())) return unsafe(link_text(entry.path));
    return io_at(entry.path, file.error());
  }
  // The size of what was opened, not of what the look above saw.
  auto bytes = platform::read_capped(*file, max_bytes);
  if (!bytes) return io_at(entry.path, bytes.error());
  return std::move(*bytes);
}

EngineResult<HashedFile> hash_file(const Entry& entry) {
  auto file = entry.folder->open_file_at(entry.name, platform::File::Mode::Read);
  if (!file) return io_at(entry.path, file.error());
  return hash_open_file(*file, entry.path);
}

EngineResult<FileDigest> sha256_file(const Entry& entry) { return finish_digest(hash_file(entry)); }

EngineResult<HashedFile> hash_file(platform::File& file, const fs::path& path) {
  return hash_open_file(file, path);
}

EngineResult<FileDigest> sha256_file(platform::File& file, const fs::path& path) {
  return finish_digest(hash_open_file(file, path));
}

EngineResult<std::optional<Sha256Hex>> file_digest_if_exists(const Entry& entry) {
  return digest_unless_missing(sha256_file(entry));
}

EngineResult<void> make_durable(const fs::path& root, std::span<const fs::path> folders) {
  auto dir = RootDir::open(root);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = dir->dir().sync_filesystem(); !r) return io_at(root, r.error());
  std::set<std::string> done;
  for (const fs::path& folder : folders) {
    fs::path key = folder.lexically_normal();
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    if (!done.insert(key.native()).second) continue;
    auto held = dir->open_folder(key);
    if (!held) return std::unexpected(held.error());
    if (auto r = held->flush(); !r) return io_at(key, r.error());
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Path safety

EngineResult<fs::path> safe_join(const fs::path& root, std::string_view rel) {
  if (auto ok = validate_relative_path(rel); !ok) return std::unexpected(EngineError(ok.error()));
  fs::path out = root;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    out /= rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

EngineResult<bool> check_not_link(const fs::path& path) {
  auto info = platform::link_status(path);
  if (!info) {
    if (info.error().kind == IoErrorKind::NotFound) return false;
    return io_at(path, info.error());
  }
  if (info->is_link()) return unsafe(fmt::format("{} is a symbolic link or junction", path.string()));
  return true;
}

EngineResult<void> check_path_inside(const fs::path& root, const fs::path& path) {
  auto rest = strip_root(root, path);
  if (!rest) return unsafe(fmt::format("{} is outside {}", path.string(), root.string()));
  if (auto r = check_not_link(root); !r) return std::unexpected(r.error());
  fs::path current = root;
  for (const auto& comp : *rest) {
    if (comp == ".." || comp.has_root_path()) {
      return unsafe(fmt::format("unexpected path component in {}", path.string()));
    }
    current /= comp;
    auto exists = check_not_link(current);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};  // nothing below a missing entry can be a link
  }
  return {};
}

EngineResult<void> create_dirs_inside(const fs::path& root, const fs::path& folder) {
  auto held = RootDir::open(root);
  if (!held) return std::unexpected(held.error());
  auto made = held->create_folder(folder);
  if (!made) return std::unexpected(made.error());
  return {};
}

std::string compare_key(const fs::path& path) {
  std::string text = path.string();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.starts_with("//?/")) text.erase(0, 4);
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::string key;
  key.reserve(text.size());
  unicode::for_each_scalar(text, [&](unicode::Scalar sc, std::size_t offset) {
    if (sc.valid) {
      unicode::append_full_lower(key, sc.cp);
    } else {
      key.push_back(text[offset]);
    }
  });
  return key;
}

bool path_within(const fs::path& base, const fs::path& path) {
  const std::string kb = compare_key(base);
  const std::string kp = compare_key(path);
  if (kp == kb) return true;
  return kp.size() > kb.size() && kp.starts_with(kb) && kp[kb.size()] == '/';
}

bool path_strictly_inside(const fs::path& base, const fs::path& path) {
  return path_within(base, path) && !path_within(path, base);
}

EngineResult<fs::path> canonicalize_lenient(const fs::path& path) {
  auto r = platform::canonical_lenient(path);
  if (!r) return unsafe(fmt::format("{} has no existing ancestor", path.string()));
  return std::move(*r);
}

EngineResult<void> check_existing_ancestors(const fs::path& path) {
  fs::path current;
  for (const auto& comp : path) {
    if (comp.empty()) continue;
    current /= comp;
    if (comp.has_root_path()) continue;  // the root is appended without a test
    auto info = platform::link_status(current);
    if (!info) return {};
    if (info->is_link()) return unsafe(fmt::format("{} is a symbolic link or junction", current.string()));
    if (info->is_dir()) continue;
    return unsafe(fmt::format("{} is a file", current.string()));
  }
  return {};
}

EngineResult<std::uint64_t> available_space(const fs::path& path) {
  fs::path current = path;
  while (!platform::status(current)) {
    fs::path parent = current.parent_path();
    if (current.empty() || parent == current)
      return unsafe(fmt::format("no existing ancestor for {}", path.string()));
    current = parent;
  }
  auto free = platform::free_space(current);
  if (!free) return io_at(current, free.error());
  return *free;
}

}  // namespace fsx
}  // namespace ravn

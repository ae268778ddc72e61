#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-core/fatal/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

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
// could leave the state folder.
EngineResult<void> append_internal(fs::path& out, std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    std::string_view comp = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == ".." || comp.find(':') != std::string_view::npos ||
        comp.find('\\') != std::string_view::npos) {
      return std::unexpected(EngineError::unsafe_location(fmt::format("bad internal path component {}", quote_untrusted(comp))));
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

EngineResult<fs::path> InstallLayout::internal_path(std::span<const std::string> parts) const {
  fs::path out = state_dir();
  for (const std::string& part : parts) {
    if (auto r = append_internal(out, part); !r) return std::unexpected(r.error());
  }
  return out;
}

EngineError InstallLayout::io_error_at_state_dir(platform::IoError error) const {
  return EngineError::io(state_dir(), std::move(error));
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
std::string backup_file(std::string_view txid, std::string_view rel) { return fmt::format("backup/{}/{}", txid, rel); }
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

fs::path temp_path_for(const fs::path& target) {
  return target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), platform::current_process_id());
}

EngineResult<void> write_atomic(const fs::path& target, std::string_view bytes) {
  if (target.empty() || !target.has_relative_path()) return unsafe(target.string());
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";

  TargetGuard serialise(target);

  if (auto r = platform::create_dirs(parent); !r) return io_at(parent, r.error());
  const fs::path tmp = parent / fmt::format(".{}.{}.tmp", target.filename().string(), platform::current_process_id());
  {
    auto file = platform::File::open(tmp, platform::File::Mode::WriteTruncate);
    if (!file) return io_at(tmp, file.error());
    if (auto r = file->write_all(bytes); !r) return io_at(tmp, r.error());
    if (auto r = file->flush(); !r) return io_at(tmp, r.error());
    if (auto r = file->close(); !r) return io_at(tmp, r.error());
  }
  if (auto r = rename_replace(tmp, target); !r) return r;
  // The rename is only durable once the folder's entries are on the disk.
  if (auto r = platform::flush_dir(parent); !r) return io_at(parent, r.error());
  return {};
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

void remove_empty_tree(const fs::path& folder) {
  auto names = platform::list_dir(folder);
  if (!names) return;
  for (const auto& name : *names) {
    fs::path child = folder / name;
    auto info = platform::link_status(child);
    if (info && info->is_dir()) remove_empty_tree(child);
  }
  (void)platform::remove_dir(folder);
}

void prune_empty_parents(const fs::path& root, const fs::path& start) {
  const auto root_parts = components(root);
  fs::path current = start;
  // "a/b/" names the folder b; its parent is a, not "a/b".
  while (current.has_relative_path() && !current.has_filename()) current = current.parent_path();
  for (;;) {
    const auto parts = components(current);
    if (parts == root_parts) return;
    if (parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) return;
    if (!platform::remove_dir(current)) return;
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
  fs::path parent = to.parent_path();
  if (!parent.empty()) {
    if (auto r = create_dirs_inside(root, parent); !r) return r;
    if (auto r = check_path_inside(root, parent); !r) return r;
  }
  return rename_no_replace(from, to);
}

// ---------------------------------------------------------------------------------------
// Reading

EngineResult<std::optional<platform::FileInfo>> metadata_if_exists(const fs::path& path) {
  auto info = platform::link_status(path);
  if (info) return std::optional<platform::FileInfo>(*info);
  if (info.error().kind == IoErrorKind::NotFound) return std::optional<platform::FileInfo>();
  return io_at(path, info.error());
}

EngineResult<FileDigest> sha256_file(const fs::path& path) {
  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file) return io_at(path, file.error());
  Sha256State state;
  constexpr std::size_t kBuffer = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  std::uint64_t total = 0;
  for (;;) {
    auto n = file->read(buf.get(), kBuffer);
    if (!n) return io_at(path, n.error());
    if (*n == 0) break;
    state.update(std::string_view(buf.get(), *n));
    total += *n;
  }
  return FileDigest{sha256_finish_hex(std::move(state)), total};
}

EngineResult<std::optional<std::string>> file_digest_if_exists(const fs::path& path) {
  auto digest = sha256_file(path);
  if (digest) return std::optional<std::string>(std::move(digest->sha256));
  const IoError* cause = digest.error().cause();
  if (cause != nullptr && cause->kind == IoErrorKind::NotFound) return std::optional<std::string>();
  return std::unexpected(std::move(digest.error()));
}

EngineResult<std::vector<std::string>> list_dir_names(const fs::path& folder) {
  auto names = platform::list_dir(folder);
  if (!names) return io_at(folder, names.error());
  return std::move(*names);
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

namespace {
// The components of `path` after `root`, or none when the path does not start with it.
std::optional<std::vector<fs::path>> strip_root(const fs::path& root, const fs::path& path) {
  auto root_parts = components(root);
  auto parts = components(path);
  if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    return std::nullopt;
  }
  return std::vector<fs::path>(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end());
}
}  // namespace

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
  if (auto r = check_path_inside(root, folder); !r) return r;
  auto rest = strip_root(root, folder);
  fs::path current = root;
  for (const auto& comp : *rest) {
    current /= comp;
    auto info = platform::link_status(current);
    if (info) {
      if (info->is_link()) return unsafe(fmt::format("{} is a link", current.string()));
      if (info->is_dir()) continue;
      return std::unexpected(EngineError::Conflicts{{current.string()}});
    }
    if (info.error().kind != IoErrorKind::NotFound) return io_at(current, info.error());
    auto made = platform::create_dir(current);
    if (made) continue;
    if (made.error().kind != IoErrorKind::AlreadyExists) return io_at(current, made.error());
    // Another thread or process created it first: fine only when it is a real folder.
    auto again = platform::link_status(current);
    if (!again) return io_at(current, again.error());
    if (!again->is_dir()) return unsafe(current.string());
  }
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

bool path_strictly_inside(const fs::path& path, const fs::path& base) {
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
    if (current.empty() || parent == current) return unsafe(fmt::format("no existing ancestor for {}", path.string()));
    current = parent;
  }
  auto free = platform::free_space(current);
  if (!free) return io_at(current, free.error());
  return *free;
}


}  // namespace fsx
}  // namespace ravn

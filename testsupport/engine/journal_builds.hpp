// Test and benchmark helpers of the journal module: small builds installed straight into
// a folder, a new build staged over them with the plan of operations a commit needs, and a
// snapshot of a folder to compare states byte for byte.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-core/paths/paths.hpp"
#include "ravn-core/ulid/ulid.hpp"
#include "ravn-engine/journal/journal.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::journal_test {

struct BuildFile {
  std::string path;
  std::string content;
};

struct Build {
  std::string build_id;
  std::string version;
  std::vector<BuildFile> files;
};

inline Signature test_signature() {
  // 64 zero bytes in base64: the shape of a signature; nothing here verifies it.
  return Signature{
      "ed25519", "0123456789abcdef",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="};
}

// Some manifest text per build: the journal stores it byte for byte and never parses it.
inline std::string manifest_bytes_for(const Build& build) {
  return "{\"build_id\": \"" + build.build_id + "\", \"version\": \"" + build.version + "\"}\n";
}

inline InstalledState state_for(const Build& build, std::string_view game_id = "test-game") {
  InstalledState state;
  state.game_id = std::string(game_id);
  state.build_id = build.build_id;
  state.version = *Version::parse(build.version);
  state.channel = "stable";
  state.generation = 3;
  state.manifest_sha256 = sha256_of(manifest_bytes_for(build));
  state.executable = build.files.empty() ? std::string("game.exe") : build.files.front().path;
  for (const auto& f : build.files)
    state.files.push_back(FileEntry{f.path, f.content.size(), sha256_of(f.content)});
  state.installed_at = *DateTime::from_utc(UtcInstant{1765000000, 120000000});
  return state;
}

inline void write_at(const std::filesystem::path& root, std::string_view rel, std::string_view content) {
  test::write_file(root / std::filesystem::path(rel), content);
}

// Puts a build into `root` as a finished commit leaves it: its files and the three state
// files.
inline void install_build(const std::filesystem::path& root, const Build& build) {
  const InstallLayout layout(root);
  for (const auto& f : build.files) write_at(root, f.path, f.content);
  test::write_file(layout.manifest_path(), manifest_bytes_for(build));
  test::write_file(layout.manifest_sig_path(), test_signature().to_json());
  test::write_file(layout.installed_path(), installed_state_bytes(state_for(build)));
}

// Stages `next` over the build `prev` installed in `root` (none for a first install):
// writes the staged files and the next-state files and plans the operations as the engine
// would: displace each accepted path, remove files `next` drops, replace changed files,
// add new ones (with the folders they need). Returns the journal to commit.
inline Journal stage_update(const std::filesystem::path& root, const Build* prev, const Build& next,
                            const std::vector<std::string>& displace = {}) {
  const InstallLayout layout(root);
  Journal journal;
  journal.txn = new_ulid();
  journal.game_id = "test-game";
  journal.from_build = prev ? std::optional<std::string>(prev->build_id) : std::nullopt;
  journal.to_build = next.build_id;
  journal.staging = internal_paths::staging(next.build_id);
  journal.new_installed_sha256 =
      *journal::write_next_state(layout, manifest_bytes_for(next), test_signature(), state_for(next));

  std::map<std::string, const BuildFile*> old_files;
  if (prev)
    for (const auto& f : prev->files) old_files[path_key(f.path)] = &f;
  std::set<std::string> new_keys;
  for (const auto& f : next.files) new_keys.insert(path_key(f.path));

  std::set<std::string> moved_away;
  std::vector<Op> replaces;
  std::vector<Op> adds;
  for (const auto& p : displace) {
    journal.ops.push_back(
        Op{.path = p, .kind = OpKind::Displace, .backup = internal_paths::displaced_file(journal.txn, p)});
    moved_away.insert(path_key(p));
  }
  if (prev) {
    for (const auto& f : prev->files) {
      if (new_keys.count(path_key(f.path))) continue;
      journal.ops.push_back(Op{.path = f.path,
                               .kind = OpKind::Remove,
                               .backup = internal_paths::backup_file(journal.txn, f.path)});
      moved_away.insert(path_key(f.path));
    }
  }
  std::set<std::string> made;
  for (const auto& f : next.files) {
    const std::string key = path_key(f.path);
    auto old = old_files.find(key);
    if (old != old_files.end() && old->second->content == f.content && !moved_away.count(key)) continue;
    write_at(layout.state_dir(), internal_paths::staging_file(next.build_id, f.path), f.content);
    Op op{.path = f.path,
          .staged = internal_paths::staging_file(next.build_id, f.path),
          .new_sha256 = sha256_of(f.content)};
    if (old != old_files.end() && !moved_away.count(key)) {
      op.kind = OpKind::Replace;
      op.backup = internal_paths::backup_file(journal.txn, f.path);
      replaces.push_back(std::move(op));
      continue;
    }
    op.kind = OpKind::Add;
    for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      const std::string prefix = f.path.substr(0, slash);
      const auto at = root / std::filesystem::path(prefix);
      std::error_code ec;
      const bool is_dir = std::filesystem::is_directory(std::filesystem::symlink_status(at, ec));
      if ((is_dir && !moved_away.count(path_key(prefix))) || !made.insert(path_key(prefix)).second) continue;
      op.mkdirs.push_back(prefix);
    }
    adds.push_back(std::move(op));
  }
  for (auto& op : replaces) journal.ops.push_back(std::move(op));
  for (auto& op : adds) journal.ops.push_back(std::move(op));
  return journal;
}

// Everything under `root` by relative path: file contents, and "<dir>" for folders of the
// install itself. Inside .ravn only files count (empty leftover folders there do not), and
// the staging and displaced folders and the lock are left out: downloads kept for a retry
// and items moved aside for the user are not part of either build.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const bool in_state = rel == ".ravn" || rel.starts_with(".ravn/");
    if (rel == ".ravn/staging" || rel == ".ravn/displaced") {
      it.disable_recursion_pending();
      continue;
    }
    if (rel == ".ravn/lock") continue;
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_directory()) {
      if (!in_state) out[rel] = "<dir>";
    } else {
      out[rel] = test::read_file(it->path());
    }
  }
  return out;
}

// An update of `count` files, file i at `path_of(i)` holding "old {i}" in the installed
// build and "new {i}" in the staged one, under `root`. Returns the journal to commit.
inline Journal stage_numbered_update(const std::filesystem::path& root, int count,
                                     const std::function<std::string(int)>& path_of) {
  Build old_build{"01J0000000000000000000NUM1", "1.0.0", {}};
  Build new_build{"01J0000000000000000000NUM2", "2.0.0", {}};
  for (int i = 0; i < count; ++i) {
    old_build.files.push_back({path_of(i), "old " + std::to_string(i)});
    new_build.files.push_back({path_of(i), "new " + std::to_string(i)});
  }
  install_build(root, old_build);
  return stage_update(root, &old_build, new_build);
}

}  // namespace ravn::journal_test

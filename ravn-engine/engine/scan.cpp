#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

#include "ravn-core/paths/paths.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/engine/folder_view.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {
namespace {

EngineError link_error(std::string_view rel) {
  return EngineError::unsafe_location(fmt::format("{} is a symbolic link or junction", rel));
}

// The path rules of fsx::safe_join, with its error, without building the joined path.
EngineResult<void> check_release_path(std::string_view rel) {
  if (auto ok = validate_relative_path(rel); !ok) return std::unexpected(EngineError(ok.error()));
  return {};
}

// Whether the file `rel` hashes to `sha256`.
EngineResult<bool> has_digest(FolderView& view, std::string_view rel, const Sha256Hex& sha256) {
  auto digest = view.digest(rel);
  if (!digest) return std::unexpected(digest.error());
  return digest->sha256 == sha256;
}

}  // namespace

EngineResult<FolderScan> scan_install_folder(const std::filesystem::path& root,
                                             const std::optional<InstalledState>& installed,
                                             const ReleaseManifest& release, OperationKind kind) {
  // Every path's key is computed once: an update usually lists the installed files again
  // at the same places, and such an entry borrows the release's key instead of folding
  // its text a second time. The indexes hold views of these keys.
  std::vector<std::string> release_keys;
  release_keys.reserve(release.files.size());
  for (const auto& f : release.files) release_keys.push_back(path_key(f.path));
  std::unordered_map<std::string_view, const FileEntry*> release_index;
  release_index.reserve(release.files.size());
  bool unique_keys = true;
  for (std::size_t i = 0; i < release.files.size(); ++i)
    unique_keys = release_index.insert_or_assign(release_keys[i], &release.files[i]).second && unique_keys;

  // An installed state that lists exactly the release's paths in its order (an update that
  // moves nothing, a re-check) needs no index of its own: installed entry i is release file
  // i's managed entry, and every installed file is one the release keeps.
  const bool aligned =
      installed && unique_keys && installed->files.size() == release.files.size() &&
      std::ranges::equal(installed->files, release.files, {}, &FileEntry::path, &FileEntry::path);
  std::vector<std::string_view> installed_keys;
  std::deque<std::string> own_keys;  // keys of installed entries the release does not list in place
  std::unordered_map<std::string_view, const FileEntry*> installed_index;
  if (installed && !aligned) {
    const auto& files = installed->files;
    installed_keys.reserve(files.size());
    installed_index.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i < release.files.size() && files[i].path == release.files[i].path) {
        installed_keys.push_back(release_keys[i]);
      } else {
        installed_keys.push_back(own_keys.emplace_back(path_key(files[i].path)));
      }
      // The later of two entries with one key wins, as in case_folded_index.
      installed_index.insert_or_assign(installed_keys.back(), &files[i]);
    }
  }
  auto managed_entry = [&](std::size_t i, std::string_view key) -> const FileEntry* {
    if (aligned) return &installed->files[i];
    auto found = installed_index.find(key);
    return found == installed_index.end() ? nullptr : found->second;
  };

  auto opened = FolderView::open(root);
  if (!opened) return std::unexpected(opened.error());
  FolderView& view = *opened;
  FolderScan scan;
  std::map<std::string, std::string> conflicts;  // key -> the letters first seen
  auto add_conflict = [&](std::string key, std::string_view text) {
    conflicts.try_emplace(std::move(key), text);
  };

  for (std::size_t i = 0; i < release.files.size(); ++i) {
    const FileEntry& f = release.files[i];
    const std::string& key = release_keys[i];
    // The path rules, before anything is looked up.
    if (auto ok = check_release_path(f.path); !ok) return std::unexpected(ok.error());

    // Ancestor walk, shortest prefix first; a folder the view already holds was reached
    // through real folders only, so its ancestors need no second look.
    bool blocked = false;
    const std::size_t last_slash = f.path.rfind('/');
    const bool parent_held =
        last_slash == std::string::npos || view.holds_folder(std::string_view(f.path).substr(0, last_slash));
    for (std::size_t slash = parent_held ? std::string::npos : f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      std::string_view prefix(f.path.data(), slash);
      if (view.holds_folder(prefix)) continue;
      auto info = view.metadata(prefix);
      if (!info) return std::unexpected(info.error());
      if (!*info) break;  // nothing below a missing folder can exist
      if ((*info)->is_link()) return std::unexpected(link_error(prefix));
      if ((*info)->is_dir()) continue;
      // A file where the release needs a folder: fine when it is a managed file this
      // release drops (the transaction removes it first), a conflict otherwise.
      std::string prefix_key = path_key(prefix);
      if (!aligned && installed_index.contains(prefix_key) && !release_index.contains(prefix_key)) break;
      add_conflict(std::move(prefix_key), prefix);
      scan.to_fetch.push_back(f);
      blocked = true;
      break;
    }
    if (blocked) continue;

    auto info = view.metadata(f.path);
    if (!info) return std::unexpected(info.error());
    if (!*info) {
      scan.to_fetch.push_back(f);
      continue;
    }
    if ((*info)->is_link()) return std::unexpected(link_error(f.path));
    if ((*info)->is_dir()) {
      add_conflict(key, f.path);
      scan.to_fetch.push_back(f);
      continue;
    }
    // A FIFO, socket or device can hold no release content, and opening one to hash it
    // could wait for ever: it counts as a file with other content, never opened.
    const bool special = !(*info)->is_file();
    const std::uint64_t size = (*info)->size;
    if (const FileEntry* managed = managed_entry(i, key)) {
      if (special) {
        scan.to_fetch.push_back(f);
      } else if (kind != OperationKind::Repair && managed->sha256 == f.sha256 && size == f.size) {
        scan.unchanged.push_back(f.path);
      } else if (size != f.size) {
        scan.to_fetch.push_back(f);
      } else {
        auto same = has_digest(view, f.path, f.sha256);
        if (!same) return std::unexpected(same.error());
        if (*same) {
          scan.unchanged.push_back(f.path);
        } else {
          scan.to_fetch.push_back(f);
        }
      }
      continue;
    }
    bool adopt = false;
    if (!special && size == f.size) {
      auto same = has_digest(view, f.path, f.sha256);
      if (!same) return std::unexpected(same.error());
      adopt = *same;
    }
    if (adopt) {
      scan.adopted.push_back(f.path);
    } else {
      add_conflict(key, f.path);
      scan.to_fetch.push_back(f);
    }
  }

  if (installed && !aligned) {
    for (std::size_t i = 0; i < installed->files.size(); ++i) {
      const FileEntry& e = installed->files[i];
      if (release_index.contains(installed_keys[i])) continue;
      if (auto ok = check_release_path(e.path); !ok) return std::unexpected(ok.error());
      auto info = view.metadata(e.path);
      if (!info) return std::unexpected(info.error());
      if (!*info || (*info)->is_dir()) continue;
      if ((*info)->is_link()) return std::unexpected(link_error(e.path));
      bool as_installed = false;
      if ((*info)->is_file() && (*info)->size == e.size) {
        auto same = has_digest(view, e.path, e.sha256);
        if (!same) return std::unexpected(same.error());
        as_installed = *same;
      }
      (as_installed ? scan.obsolete : scan.obsolete_modified).push_back(e.path);
    }
  }

  scan.conflicts.reserve(conflicts.size());
  for (auto& [key, text] : conflicts) scan.conflicts.push_back(std::move(text));
  std::unordered_set<std::string_view> digests;
  for (const auto& f : scan.to_fetch) {
    if (digests.insert(f.sha256.view()).second) scan.fetch_bytes += f.size;
  }
  scan.total_bytes = release.total_size;
  return scan;
}

}  // namespace ravn

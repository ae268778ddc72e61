#include <unordered_set>

#include "ravn-core/paths/paths.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/engine/folder_view.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

std::optional<std::string> next_unaccepted_conflict(std::span<const std::string> conflicts,
                                                    std::size_t& position,
                                                    const std::unordered_set<std::string>& accepted_keys) {
  while (position < conflicts.size()) {
    const std::string& path = conflicts[position++];
    if (!accepted_keys.contains(path_key(path))) return path;
  }
  return std::nullopt;
}

EngineResult<std::vector<Op>> plan_transaction(const std::filesystem::path& root, const FolderScan& scan,
                                               std::span<const std::string> accepted, std::string_view txn,
                                               std::string_view staging_key) {
  std::vector<Op> moves;
  moves.reserve(accepted.size() + scan.obsolete_modified.size() + scan.obsolete.size());
  auto displace = [&](const std::string& path) {
    moves.push_back(
        Op{.path = path, .kind = OpKind::Displace, .backup = internal_paths::displaced_file(txn, path)});
  };
  for (const auto& path : accepted) displace(path);
  for (const auto& path : scan.obsolete_modified) displace(path);
  for (const auto& path : scan.obsolete) {
    moves.push_back(
        Op{.path = path, .kind = OpKind::Remove, .backup = internal_paths::backup_file(txn, path)});
  }
  std::unordered_set<std::string> moved_away;
  for (const auto& op : moves) moved_away.insert(path_key(op.path));

  auto opened = FolderView::open(root);
  if (!opened) return std::unexpected(opened.error());
  FolderView& view = *opened;
  std::vector<Op> replaces;
  std::vector<Op> adds;
  std::unordered_set<std::string> folders;  // keys of folders some add already creates
  for (const auto& f : scan.to_fetch) {
    if (auto target = fsx::safe_join(root, f.path); !target) return std::unexpected(target.error());
    bool replace = false;
    if (!moved_away.contains(path_key(f.path))) {
      auto info = view.metadata(f.path);
      if (!info) return std::unexpected(info.error());
      replace = *info && !(*info)->is_dir() && !(*info)->is_link();
    }
    Op op{.path = f.path,
          .kind = replace ? OpKind::Replace : OpKind::Add,
          .staged = internal_paths::staging_file(staging_key, f.path),
          .new_sha256 = f.sha256};
    if (replace) {
      op.backup = internal_paths::backup_file(txn, f.path);
      replaces.push_back(std::move(op));
      continue;
    }
    for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      std::string prefix = f.path.substr(0, slash);
      std::string key = path_key(prefix);
      auto info = view.metadata(prefix);
      if (!info) return std::unexpected(info.error());
      // A folder stays only when it is a real folder that nothing moves away.
      bool stays = *info && (*info)->is_dir() && !moved_away.contains(key);
      if (!stays && folders.insert(std::move(key)).second) op.mkdirs.push_back(std::move(prefix));
    }
    adds.push_back(std::move(op));
  }

  std::vector<Op> plan = std::move(moves);
  plan.reserve(plan.size() + replaces.size() + adds.size());
  for (auto& op : replaces) plan.push_back(std::move(op));
  for (auto& op : adds) plan.push_back(std::move(op));
  return plan;
}

}  // namespace ravn

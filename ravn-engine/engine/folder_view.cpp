#include "ravn-engine/engine/folder_view.hpp"

#include <fmt/format.h>

namespace ravn {
namespace {

EngineError link_error(std::string_view rel) {
  return EngineError::unsafe_location(fmt::format("{} is a symbolic link or junction", rel));
}

// The parent of a relative path and the last component ("" and the path at the top level).
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

EngineResult<FolderView> FolderView::open(const std::filesystem::path& root) {
  auto dir = fsx::RootDir::open(root);
  if (!dir) return std::unexpected(dir.error());
  return FolderView(std::move(*dir));
}

EngineResult<const platform::Dir*> FolderView::folder(std::string_view rel) {
  if (rel.empty()) return &root_.dir();
  if (auto it = folders_.find(rel); it != folders_.end()) {
    return it->second ? &*it->second : nullptr;
  }
  auto [parent_rel, name] = split_last(rel);
  auto parent = folder(parent_rel);
  if (!parent) return std::unexpected(parent.error());
  std::optional<platform::Dir> held;
  if (*parent) {
    auto opened = (*parent)->open_child(name);
    if (opened) {
      held = std::move(*opened);
    } else if (platform::is_link_refusal(opened.error())) {
      return std::unexpected(link_error(rel));
    } else if (opened.error().kind != IoErrorKind::NotFound && opened.error().os_code != ENOTDIR) {
      return std::unexpected(EngineError::io(path_of(rel), opened.error()));
    }
  }
  auto [it, inserted] = folders_.emplace(std::string(rel), std::move(held));
  return it->second ? &*it->second : nullptr;
}

EngineResult<std::optional<platform::FileInfo>> FolderView::metadata(std::string_view rel) {
  auto [parent_rel, name] = split_last(rel);
  auto parent = folder(parent_rel);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return std::optional<platform::FileInfo>();
  auto info = (*parent)->stat_at(name);
  if (info) return std::optional<platform::FileInfo>(*info);
  if (info.error().kind == IoErrorKind::NotFound) return std::optional<platform::FileInfo>();
  return std::unexpected(EngineError::io(path_of(rel), info.error()));
}

EngineResult<fsx::FileDigest> FolderView::digest(std::string_view rel) {
  auto [parent_rel, name] = split_last(rel);
  auto parent = folder(parent_rel);
  if (!parent) return std::unexpected(parent.error());
  const auto path = path_of(rel);
  if (!*parent)
    return std::unexpected(EngineError::io(path, IoErrorKind::NotFound, "No such file or directory"));
  auto file = (*parent)->open_file_at(name, platform::File::Mode::Read);
  if (!file) return std::unexpected(EngineError::io(path, file.error()));
  auto digest =
      sha256_of_stream([&](std::span<std::uint8_t> block) { return file->read(block.data(), block.size()); });
  if (!digest) return std::unexpected(EngineError::io(path, digest.error()));
  return fsx::FileDigest{digest->sha256, digest->size};
}

}  // namespace ravn

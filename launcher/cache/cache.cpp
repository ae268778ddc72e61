#include "launcher/cache/cache.hpp"

#include "platform/fs/fs.hpp"
#include "ravn-core/unicode/unicode.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn::launcher {

std::uint64_t dir_size(const std::filesystem::path& folder) {
  auto names = platform::list_dir(folder);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const auto& name : *names) {
    const auto entry = folder / name;
    auto info = platform::link_status(entry);
    if (!info) continue;
    total += info->is_dir() ? dir_size(entry) : info->size;
  }
  return total;
}

std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string raw = path.string();
  std::string out;
  unicode::for_each_scalar(
      raw, [&](unicode::Scalar s, std::size_t) { unicode::append_utf8(out, s.valid ? s.cp : U'\uFFFD'); });
  return out;
}

CacheInfo cache_info(const Launcher& launcher) {
  const auto dir = launcher.config().local_dir / "cache";
  return CacheInfo{dir_size(dir), lossy_path_text(dir)};
}

std::expected<void, CommandError> clear_cache(Launcher& launcher) {
  if (auto removed = fsx::remove_tree(launcher.config().assets_dir()); !removed) {
    // Some images may be gone: the views must offer only those left.
    launcher.look_at_artwork();
    return std::unexpected(CommandError::from_engine(std::move(removed.error())));
  }
  launcher.with_state([](LauncherState& s) { s.artwork.cleared(); });
  launcher.emit_snapshot();
  return {};
}

}  // namespace ravn::launcher

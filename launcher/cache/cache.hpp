// The launcher's cache folder `<local>/cache` (the catalog cache and the artwork): its size
// for the Settings page, and clearing the artwork.
//
//   CacheInfo info = cache_info(*launcher);      // {"bytes": 1000, "path":
//   "/home/u/.cache/RavnLauncher/cache"} if (auto ok = clear_cache(*launcher); !ok) return
//   std::unexpected(ok.error());
//
// Only the artwork folder is cleared; catalog.json stays. A failed removal is the engine
// error's code (normally "io") and user message, and publishes nothing; success publishes
// the snapshot (the views then carry no artwork addresses until images are fetched again).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "launcher/core/launcher.hpp"

namespace ravn::launcher {

struct CacheInfo {
  std::uint64_t bytes = 0;
  std::string path;  // lossy display form
};

// The bytes below `folder` by the entries' own sizes: links are counted as themselves and
// never followed, an entry or folder that cannot be read counts 0. Never fails.
std::uint64_t dir_size(const std::filesystem::path& folder);

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

CacheInfo cache_info(const Launcher& launcher);
std::expected<void, CommandError> clear_cache(Launcher& launcher);

}  // namespace ravn::launcher

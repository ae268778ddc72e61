// Where a file lives while it is staged: its part file and its staged file.
#include "ravn-engine/download/download.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

EngineResult<std::filesystem::path> part_path(const std::filesystem::path& root, std::string_view staging_key,
                                              std::string_view path_key) {
  return InstallLayout(root).internal_path({internal_paths::staging_part(staging_key, path_key)});
}

EngineResult<std::filesystem::path> staged_file_path(const std::filesystem::path& root,
                                                     std::string_view staging_key,
                                                     std::string_view path_key) {
  return InstallLayout(root).internal_path({internal_paths::staging_file(staging_key, path_key)});
}

}  // namespace ravn

// Verify: every managed file against its recorded size and digest.
#include <limits>

#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/engine/managed_files.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

EngineResult<VerifyReport> verify_folder(const fs::path& root, std::string_view game_id,
                                         const VerifyProgress& progress) {
  auto opened = engine_detail::lock_installed(root, game_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const InstalledState& state = opened->state;

  std::uint64_t total = 0;
  for (const auto& f : state.files) total = saturating_add(total, f.size);

  VerifyReport report;
  std::uint64_t done = 0;
  for (const auto& f : state.files) {
    auto place = engine_detail::look_at_managed_file(opened->root, f.path);
    if (!place) return std::unexpected(std::move(place.error()));
    if (!place->info || !place->info->is_file()) {
      // Absent, a folder, a link or anything else that is not the file itself.
      report.missing.push_back(f.path);
    } else if (place->info->size != f.size) {
      report.damaged.push_back(f.path);
    } else {
      auto digest = fsx::sha256_file(*place->entry);
      if (!digest) return std::unexpected(std::move(digest.error()));
      if (digest->size != f.size || digest->sha256 != f.sha256) report.damaged.push_back(f.path);
    }
    ++report.file_count;
    done = saturating_add(done, f.size);
    if (progress) progress(done, total);
  }
  return report;
}

}  // namespace

EngineResult<VerifyReport> Engine::verify(const fs::path& root, std::string_view game_id,
                                          VerifyProgress progress) const {
  return run_blocking([root, id = std::string(game_id), progress = std::move(progress)] {
    return verify_folder(root, id, progress);
  });
}

}  // namespace ravn

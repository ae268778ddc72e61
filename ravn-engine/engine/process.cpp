// Game-process detection: is anything running from an install folder?
#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn {

namespace fs = std::filesystem;

std::vector<std::uint32_t> Engine::find_game_processes(const fs::path& root) const {
  // The system names executables by their canonical path, so the root is compared in that
  // form too (a root given through a link, or not yet fully created, still matches).
  fs::path normal = root;
  if (auto canonical = fsx::canonicalize_lenient(root)) normal = std::move(*canonical);

  auto snapshot = process_lister_ ? process_lister_() : platform::list_processes();
  if (!snapshot) {
    runtime::log(runtime::LogLevel::Warn, "ravn_engine::process", "cannot enumerate processes",
                 {{"error", snapshot.error().message}});
    return {};
  }
  std::vector<std::uint32_t> ids;
  for (const auto& process : *snapshot) {
    if (!process.executable.empty() && fsx::path_within(normal, process.executable))
      ids.push_back(process.pid);
  }
  return ids;
}

EngineResult<void> Engine::ensure_not_running(const fs::path& root) const {
  if (!find_game_processes(root).empty()) return std::unexpected(EngineError::GameRunning{});
  return {};
}

}  // namespace ravn

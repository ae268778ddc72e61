#include "launcher/uninstall/uninstall.hpp"

#include <algorithm>

#include "launcher/cache/cache.hpp"
#include "launcher/game_choices/game_choices.hpp"
#include "platform/shortcut/shortcut.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

nlohmann::ordered_json serialize_uninstall_result(const UninstallResult& result) {
  return nlohmann::ordered_json{{"keptPaths", result.kept_paths}};
}

void remove_shortcut_files(const LauncherConfig& config, std::string_view game_id,
                           const std::vector<std::filesystem::path>& shortcuts) {
  const platform::ShortcutFolders folders{config.desktop_dir, config.start_menu_dir, false};
  for (const auto& removal : platform::remove_launch_shortcuts(folders, game_id, shortcuts)) {
    using Outcome = platform::ShortcutRemoval::Outcome;
    if (removal.outcome == Outcome::LeftAlone) {
      runtime::log(runtime::LogLevel::Info, kShortcutLogTarget, "leaving shortcut that no longer matches",
                   nlohmann::ordered_json{{"path", lossy_path_text(removal.path)}});
    } else if (removal.outcome == Outcome::RemoveFailed) {
      runtime::log(runtime::LogLevel::Warn, kShortcutLogTarget, "could not remove shortcut",
                   nlohmann::ordered_json{{"path", lossy_path_text(removal.path)}, {"error", removal.error}});
    }
  }
}

ShortcutRemover shortcut_remover(LauncherConfig config) {
  return [config = std::move(config)](std::string_view game_id,
                                      const std::vector<std::filesystem::path>& paths) {
    remove_shortcut_files(config, game_id, paths);
  };
}

std::expected<UninstallResult, CommandError> uninstall_game(Launcher& launcher, std::string_view game_id,
                                                            const ShortcutRemover& remove_shortcuts) {
  auto root =
      launcher.with_state([&](const LauncherState& s) -> std::expected<std::filesystem::path, CommandError> {
        if (const Operation* op = s.operation(game_id); op != nullptr && (op->started || op->verifying)) {
          return std::unexpected(CommandError::of(Refusal::WaitForOperation));
        }
        if (s.running.contains(game_id)) {
          return std::unexpected(CommandError::from_engine(EngineError::GameRunning{}));
        }
        const Registration* reg = s.registrations.find(game_id);
        if (reg == nullptr) return std::unexpected(CommandError::of(Refusal::NotInstalled));
        return reg->root;
      });
  if (!root) return std::unexpected(root.error());

  auto report = launcher.engine().uninstall(*root, game_id);
  if (!report) return std::unexpected(CommandError::from_engine(std::move(report.error())));

  auto shortcuts = launcher.with_state([&](LauncherState& s) {
    s.installed.erase(std::string(game_id));
    s.operations.erase(std::string(game_id));
    std::erase(s.queue, std::string(game_id));
    std::vector<std::filesystem::path> paths;
    if (const Registration* reg = s.registrations.find(game_id)) paths = reg->shortcuts;
    (void)remove_registration(s.registrations, game_id);
    return paths;
  });
  if (remove_shortcuts) remove_shortcuts(game_id, shortcuts);
  launcher.emit_snapshot();

  UninstallResult result;
  result.kept_paths = std::move(report->kept);
  for (const auto& name : report->remaining) result.kept_paths.push_back(lossy_path_text(*root / name));
  return result;
}

}  // namespace ravn::launcher

#include "launcher/uninstall/uninstall.hpp"

#include <algorithm>
#include <optional>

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
  // Where a queued operation stood in the queue, when the first pass took it out.
  std::optional<std::size_t> queued_at;
  auto root =
      launcher.with_state([&](LauncherState& s) -> std::expected<std::filesystem::path, CommandError> {
        if (const Operation* op = s.operation(game_id); op != nullptr && (op->started || op->verifying)) {
          return std::unexpected(CommandError::of(Refusal::WaitForOperation));
        }
        if (s.running.contains(game_id)) {
          return std::unexpected(CommandError::from_engine(EngineError::GameRunning{}));
        }
        const Registration* reg = s.registrations.find(game_id);
        if (reg == nullptr) return std::unexpected(CommandError::of(Refusal::NotInstalled));
        // Out of the pump's reach before the lock is released: an operation it started now
        // would bring the title back once the removal is done.
        if (auto at = std::find(s.queue.begin(), s.queue.end(), game_id); at != s.queue.end()) {
          queued_at = static_cast<std::size_t>(at - s.queue.begin());
          s.remove_from_queue(game_id);
        }
        return reg->root;
      });
  if (!root) return std::unexpected(root.error());

  auto report = launcher.engine().uninstall(*root, game_id);
  if (!report) {
    if (queued_at) {
      // Nothing was removed: the operation goes back to its place in the queue, unless it
      // was paused, cancelled or queued again meanwhile.
      const bool requeued = launcher.with_state([&](LauncherState& s) {
        const Operation* op = s.operation(game_id);
        if (op == nullptr || !op->runnable() || s.in_queue(game_id)) return false;
        s.queue.insert(s.queue.begin() + static_cast<std::ptrdiff_t>(std::min(*queued_at, s.queue.size())),
                       std::string(game_id));
        return true;
      });
      if (requeued) launcher.wake_worker();
    }
    return std::unexpected(CommandError::from_engine(std::move(report.error())));
  }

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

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

namespace {
// Ends this request's hold on the title's operations (another uninstall of it may still
// hold them).
void release_uninstall_hold(LauncherState& s, std::string_view game_id) {
  if (auto at = s.uninstalling.find(game_id); at != s.uninstalling.end()) s.uninstalling.erase(at);
}
}  // namespace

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
        // Operations admitted from now on (an update a refresh queues, say) wait for the
        // outcome instead of starting.
        s.uninstalling.insert(std::string(game_id));
        return reg->root;
      });
  if (!root) return std::unexpected(root.error());
  // Whatever ends the request, even an exception, must not hold the title's operations
  // for ever.
  struct ReleaseHold {
    Launcher& launcher;
    std::string_view game_id;
    bool armed = true;
    ~ReleaseHold() {
      if (!armed) return;
      launcher.with_state([&](LauncherState& s) { release_uninstall_hold(s, game_id); });
      launcher.wake_worker();
    }
  } release_hold{launcher, game_id};

  auto report = guard_engine_call([&] { return launcher.engine().uninstall(*root, game_id); });
  if (!report) {
    // Nothing was removed: the operation goes back to its place in the queue, unless it was
    // paused, cancelled or queued again meanwhile; one admitted meanwhile may start now.
    launcher.with_state([&](LauncherState& s) {
      release_uninstall_hold(s, game_id);
      const Operation* op = s.operation(game_id);
      if (!queued_at || op == nullptr || !op->runnable() || s.in_queue(game_id)) return;
      s.queue.insert(s.queue.begin() + static_cast<std::ptrdiff_t>(std::min(*queued_at, s.queue.size())),
                     std::string(game_id));
    });
    release_hold.armed = false;
    launcher.wake_worker();
    return std::unexpected(CommandError::from_engine(std::move(report.error())));
  }

  auto shortcuts = launcher.with_state([&](LauncherState& s) {
    // The title's operations, those admitted during the removal included, go with it.
    release_uninstall_hold(s, game_id);
    release_hold.armed = false;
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

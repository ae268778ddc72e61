#include "launcher/launch/launch.hpp"

#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

std::expected<void, CommandError> launch_game(Launcher& launcher, std::string_view game_id) {
  auto root =
      launcher.with_state([&](LauncherState& s) -> std::expected<std::filesystem::path, CommandError> {
        if (const Operation* op = s.operation(game_id); op != nullptr && (op->started || op->verifying)) {
          return std::unexpected(CommandError::of(Refusal::WaitForOperation));
        }
        if (s.running.contains(game_id) || s.launching.contains(game_id)) {
          return std::unexpected(CommandError::of(Refusal::AlreadyRunning));
        }
        const Registration* reg = s.registrations.find(game_id);
        if (reg == nullptr) return std::unexpected(CommandError::of(Refusal::NotInstalled));
        s.launching.emplace(game_id);
        return reg->root;
      });
  if (!root) return std::unexpected(root.error());

  auto started = launcher.engine().launch(*root, game_id);
  if (!started) {
    launcher.with_state([&](LauncherState& s) { s.launching.erase(std::string(game_id)); });
    // The page shows the user sentence only; the log keeps the system's own text.
    runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "could not start game",
                 nlohmann::ordered_json{{"game", game_id}, {"error", started.error().display()}});
    return std::unexpected(CommandError::from_engine(std::move(started.error())));
  }
  runtime::log(runtime::LogLevel::Info, kLauncherLogTarget, "game started",
               nlohmann::ordered_json{{"game", game_id}, {"pid", started->pid}});
  // Running before no longer launching, in one hold, so no second launch slips between.
  launcher.with_state([&](LauncherState& s) {
    s.running.insert_or_assign(std::string(game_id), started->pid);
    s.launching.erase(std::string(game_id));
  });
  // Marks the title running, emits its view and watches for the end on a thread of its own.
  launcher.start_exit_watcher(std::string(game_id), started->pid, std::move(started->wait));
  return {};
}

}  // namespace ravn::launcher

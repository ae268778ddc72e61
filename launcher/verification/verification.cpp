#include "launcher/verification/verification.hpp"

#include <thread>

#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

namespace {
using J = nlohmann::ordered_json;
}

std::expected<void, CommandError> verify_game(const std::shared_ptr<Launcher>& launcher,
                                              std::string_view game_id) {
  auto root =
      launcher->with_state([&](LauncherState& s) -> std::expected<std::filesystem::path, CommandError> {
        const Registration* reg = s.registrations.find(game_id);
        if (reg == nullptr) return std::unexpected(CommandError::of(Refusal::NotInstalled));
        if (const Operation* op = s.operation(game_id); op != nullptr && (op->started || op->verifying)) {
          return std::unexpected(CommandError::of(Refusal::OperationRunning));
        }
        // The engine is removing the files: a check admitted now would end after the removal
        // and leave a record (an error) for a title that is gone.
        if (s.uninstalling.contains(game_id))
          return std::unexpected(CommandError::of(Refusal::OperationRunning));
        Operation& op = s.operations[std::string(game_id)];
        op.verifying = true;
        op.error.reset();
        return reg->root;
      });
  if (!root) return std::unexpected(root.error());
  launcher->emit_game(game_id);
  std::thread([launcher, id = std::string(game_id), dir = std::move(*root)] {
    verify_task(*launcher, id, dir);
  }).detach();
  return {};
}

void verify_task(Launcher& launcher, const std::string& game_id, const std::filesystem::path& root) {
  VerifyProgress progress = launcher.verify_progress_sink(game_id);
  // The engine runs the check on its blocking pool itself; a job of that pool must not wait
  // for it there.
  EngineResult<VerifyFindings> result =
      guard_engine_call([&] { return launcher.engine().verify(root, game_id, progress); });

  const bool damaged = launcher.with_state([&](LauncherState& s) {
    // A cancel during the check removed the record; the outcome is recorded all the same.
    Operation& op = s.operations[game_id];
    op.verifying = false;
    op.progress.reset();
    if (!result) {
      op.error = OperationError::from_error(std::move(result.error()));
      return false;
    }
    if (result->missing.empty() && result->modified.empty()) {
      if (!op.request) s.operations.erase(game_id);
      return false;
    }
    runtime::log(
        runtime::LogLevel::Warn, kLauncherLogTarget, "verification found damaged files",
        J{{"game", game_id}, {"missing", result->missing.size()}, {"modified", result->modified.size()}});
    return true;
  });
  if (damaged) (void)launcher.enqueue(game_id, OperationKind::Repair);
  launcher.wake_worker();
  launcher.emit_game(game_id);
}

}  // namespace ravn::launcher

// Starting an installed game.
//
//   if (auto ok = launch_game(*launcher, "sample"); !ok) return std::unexpected(ok.error());
//
// The engine checks the install (the executable must still match its record) and starts
// the game with its recorded arguments in the executable's folder; the title is then
// running until its exit watcher sees the process end. The title is marked as launching
// under the state lock before the engine is asked, so of two launches at once only one
// starts the game; the other is refused as running.
//
// Refusals (nothing changes, nothing is published):
//   an operation or a verification of the title runs   busy "Wait for the current operation to finish."
//   the title runs or is being started                 running "The game is already running."
//   no registration                                    not_installed "This game isn't installed."
//   the engine's check or the start fails              the engine error's code and user message
// A started game logs INFO "game started" (fields game, pid). An engine failure logs WARN
// "could not start game" (fields game, error: the failure's display text, which holds the
// system's text when the system refused the start, e.g. "I/O error at /games/g/game.exe: No
// such file or directory (os error 2)").
#pragma once

#include <expected>
#include <string_view>

#include "launcher/core/launcher.hpp"

namespace ravn::launcher {

std::expected<void, CommandError> launch_game(Launcher& launcher, std::string_view game_id);

}  // namespace ravn::launcher

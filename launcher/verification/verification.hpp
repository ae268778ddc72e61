// Verification of an installed title's files, and the repair it queues.
//
//   if (auto ok = verify_game(launcher, "sample"); !ok) return std::unexpected(ok.error());
//
// `verify_game` marks the title as verifying and starts the check on a thread of its own;
// it does not wait. The check (`verify_task`) has the engine compare every recorded file
// by size and digest under the folder's install lock, showing byte-based progress on the
// title's view. Afterwards:
//   clean, no queued request     the title's record is removed
//   clean, a request waits       the record is left as it was
//   missing or modified files    WARN "verification found damaged files" (fields game,
//                                missing, modified) and a repair is queued through
//                                Launcher::enqueue (a refusal is ignored)
//   the check failed             the record's error shows the failure (an exception from
//                                the engine: Integrity "worker panicked: {what}")
// The title's view is emitted at the start, after every file and at the end; the queue
// worker is woken at the end, since the pump passes over a title while it is verified.
//
// Refusals of verify_game (nothing changes):
//   no registration                              not_installed "This game isn't installed."
//   an operation or a verification of it runs,  busy "An operation is already running for this game."
//   or an uninstall of it is removing its files
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/core/launcher.hpp"

namespace ravn::launcher {

std::expected<void, CommandError> verify_game(const std::shared_ptr<Launcher>& launcher,
                                              std::string_view game_id);

// The check itself, on the calling thread (verify_game runs it on its own thread).
void verify_task(Launcher& launcher, const std::string& game_id, const std::filesystem::path& root);

}  // namespace ravn::launcher

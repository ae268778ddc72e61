// Uninstalling a title: the engine removes what the launcher installed (the user's own and
// changed files stay), then the title is forgotten: installed state, operation record,
// queue entries, registration and its file, and its shortcut files.
//
//   auto kept = uninstall_game(*launcher, "sample", remove_shortcuts);   // {"keptPaths": [...]}
//
// Refusals (nothing changes, nothing is published):
//   an operation of the title has started or is verifying   busy "Wait for the current operation to finish."
//   the title runs                                          game_running "the game is running; close it
//   first" no registration                                         not_installed "This game isn't installed."
//   the engine's removal fails                              the engine error's code and user message
//     (an exception escaping the engine is its Integrity failure "worker panicked: {what}")
// After the engine succeeded, a failed registration delete or shortcut removal does not fail
// the request. Success publishes the snapshot (the queue worker is not woken).
//
// A queued (not started) operation of the title leaves the queue in the same hold of the
// state lock as the checks, so the worker cannot start it while the engine removes the
// files (it would install the title again). When the engine fails, it goes back to its
// place in the queue, unless it was paused, cancelled or queued again meanwhile, and the
// worker is woken; nothing is published. Until the engine is done, no operation of the
// title starts (LauncherState::uninstalling): one admitted meanwhile, such as an update a
// refresh queues, waits; it is removed with the title when the engine succeeds and may
// start when it fails. A verification asked for meanwhile is refused as busy (verify_game).
//
// Shortcut removal (`remove_shortcut_files`, the remover the shell hands the commands) trusts
// the registration only so far: a recorded path goes only when its parent is the desktop or
// the Start-menu folder of the config and the file there is still this title's shortcut,
// launching exactly "--launch <game id>" (platform/shortcut). Each path left in place logs
// INFO "leaving shortcut that no longer matches" (field path), each failed deletion WARN
// "could not remove shortcut" (fields path, error), target ravn_launcher_lib::shortcut. On
// this system the Start-menu folder is the applications folder that every program shares,
// so it is never removed, even when empty.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/launcher.hpp"

namespace ravn::launcher {

// Removes the title's recorded shortcut files; its outcome is not used.
using ShortcutRemover =
    std::function<void(std::string_view game_id, const std::vector<std::filesystem::path>&)>;

struct UninstallResult {
  // The changed files kept (relative, as recorded), then each name left in the install
  // folder joined onto it.
  std::vector<std::string> kept_paths;
};
// {"keptPaths": [...]}
nlohmann::ordered_json serialize_uninstall_result(const UninstallResult& result);

// Removes the title's recorded shortcut files that are still its own (above). Never fails.
void remove_shortcut_files(const LauncherConfig& config, std::string_view game_id,
                           const std::vector<std::filesystem::path>& shortcuts);
// `remove_shortcut_files` over these folders.
ShortcutRemover shortcut_remover(LauncherConfig config);

std::expected<UninstallResult, CommandError> uninstall_game(Launcher& launcher, std::string_view game_id,
                                                            const ShortcutRemover& remove_shortcuts = {});

}  // namespace ravn::launcher

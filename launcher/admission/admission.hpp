// Install admission: whether a title may be installed from a channel into a folder. An
// admitted install writes the title's registration at once and queues an install request;
// the download and the transaction run later in the queue worker.
//
//   if (auto ok = install(*launcher, "sample", "stable", "/home/u/Games/sample",
//   {ShortcutLocation::Desktop}); !ok)
//     return std::unexpected(ok.error());
//
// Refusals, in the order they are tested (each leaves the state as it was and publishes
// nothing):
//   the title's operation runs                      busy "An operation is already running for this game."
//   game or channel not in the accepted catalog     not_found "This channel isn't available."
//   the folder is not UTF-8                         invalid "The folder name isn't valid text."
//   the folder breaks an install-folder rule        unsafe_location "unsafe install location: {rule}"
//   the folder cannot be examined                   the engine error's code and user message
//   the title is installed in another folder        invalid "This game is already installed in another
//   folder. Uninstall it first." the channel has no current release              no_release "Nothing has been
//   released on this channel yet." the registration file cannot be written         the engine error's code
//   (normally io)
//
// Install-folder rules: the launcher's own folders (data, local, the program's folder) and
// every other registered title's folder are reserved; below the library folder
// `<local>/Library` install folders are allowed, one title per branch. The whole admission,
// folder check and registration write included, runs under the state lock, so two
// admissions never interleave.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "launcher/core/launcher.hpp"
#include "ravn-engine/folders/install_root_rules.hpp"

namespace ravn::launcher {

// Admits an install of `game_id` from `channel` into `root` (the folder of the page's
// install plan) and publishes the title (wake, game view, snapshot). A repeated shortcut
// location is kept once.
std::expected<void, CommandError> install(Launcher& launcher, std::string_view game_id,
                                          std::string_view channel, std::string_view root,
                                          const std::vector<ShortcutLocation>& shortcuts);

// The install-folder rules for `game_id`, with the state locked by the caller.
InstallRootRules validate_install_root(const Launcher& launcher, const LauncherState& state,
                                       std::string_view game_id);
// not_found when the game or channel is not accepted; no_release when the channel has no
// current release. State locked by the caller.
std::expected<void, CommandError> find_channel(const LauncherState& state, std::string_view game_id,
                                               std::string_view channel);
// The folders of every registered title but `game_id`, in game-id order.
std::vector<std::filesystem::path> other_install_roots(const RegistrationStore& registrations,
                                                       std::string_view game_id);
// "invalid" "The folder name isn't valid text." for a folder text that is not UTF-8.
std::expected<void, CommandError> check_folder_text(std::string_view folder);

}  // namespace ravn::launcher

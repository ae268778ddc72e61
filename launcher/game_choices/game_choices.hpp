// A title's own choices: its channel, its automatic updates, its shortcuts; and the two
// things the page may open for it: its install folder and one of its listed links.
//
// Refusals:
//   set_game_channel     not_found "This channel isn't available." (game or channel not
//                        accepted); not_installed; the registration write's error; then
//                        Launcher::enqueue's refusals (busy: the new channel stays recorded)
//   set_game_auto_update not_installed; the registration write's error
//   shortcut_target      not_installed without a registration or an installed state
//   create_shortcut      as shortcut_target; os "Couldn't create the shortcut: {}"
//   open_install_folder  not_installed without a registration, or when the registered
//                        folder is not an existing folder (a state file never makes the
//                        shell open a file)
//   check_link           forbidden "That link isn't part of this game's information." unless
//                        the text equals one of the title's catalog links byte for byte and
//                        begins with "https://"
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/launcher.hpp"

namespace ravn::launcher {

std::expected<void, CommandError> set_game_channel(Launcher& launcher, std::string_view game_id,
                                                   std::string_view channel);
// `value` none: follow the launcher setting again. Emits the title's view; queues nothing.
std::expected<void, CommandError> set_game_auto_update(Launcher& launcher, std::string_view game_id,
                                                       std::optional<bool> value);
// The title's shortcut: its catalog name (else the registration's) and its executable.
std::expected<ShortcutRequest, CommandError> shortcut_target(const Launcher& launcher,
                                                             std::string_view game_id,
                                                             ShortcutLocation location);
// Writes the shortcut through the launcher's writer (which records its path once).
std::expected<std::filesystem::path, CommandError> create_shortcut(Launcher& launcher,
                                                                   std::string_view game_id,
                                                                   ShortcutLocation location);
std::expected<std::filesystem::path, CommandError> open_install_folder(const Launcher& launcher,
                                                                       std::string_view game_id);
std::expected<std::string, CommandError> check_link(const Launcher& launcher, std::string_view game_id,
                                                    std::string_view url);

}  // namespace ravn::launcher

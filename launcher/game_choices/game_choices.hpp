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
//
// Shortcut files. `shortcut_writer(config)` is the writer the shell gives the launcher: it
// writes the title's shortcut with `create_shortcut_file`, which places a desktop entry that
// starts this program with "--launch <game id>" (platform/shortcut: naming, no-overwrite
// and quoting rules):
//   desktop     config.desktop_dir, start_menu  config.start_menu_dir; none: "this
//               shortcut folder isn't available"; created with its parents first when
//               missing (failure: the system's text)
// then: the running program's path unreadable ("the program's path is unknown"), a program
// path the entry cannot hold (a control character, not UTF-8: "the program's path cannot be
// written into an entry", and nothing is written), the file unwritable: the system's text.
// The icon of a desktop entry is the title's cached icon artwork (`ShortcutRequest::icon`)
// when that file exists, else the launcher's own icon file when it exists, else none; a
// shell link's is the title's executable when that file exists. Success logs INFO "shortcut
// created" (fields game, path; target ravn_launcher_lib::shortcut).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/launcher.hpp"
#include "platform/shortcut/shortcut.hpp"

namespace ravn::launcher {

std::expected<void, CommandError> set_game_channel(Launcher& launcher, std::string_view game_id,
                                                   std::string_view channel);
// `value` none: follow the launcher setting again. Emits the title's view; queues nothing.
std::expected<void, CommandError> set_game_auto_update(Launcher& launcher, std::string_view game_id,
                                                       std::optional<bool> value);
// The title's shortcut: its catalog name (else the registration's), its executable and its
// icon artwork when the artwork cache holds it.
std::expected<ShortcutRequest, CommandError> shortcut_target(const Launcher& launcher,
                                                             std::string_view game_id,
                                                             ShortcutLocation location);
// Writes the shortcut through the launcher's writer (which records its path once).
std::expected<std::filesystem::path, CommandError> create_shortcut(Launcher& launcher,
                                                                   std::string_view game_id,
                                                                   ShortcutLocation location);
// The target of the shortcut module's log records.
inline constexpr std::string_view kShortcutLogTarget = "ravn_launcher_lib::shortcut";

// The file-name stem for a title's shortcut: the display name without control characters
// (U+0000-U+001F, U+007F-U+009F) and < > : " / \ | ? *, trimmed of white space, then of
// trailing dots and blanks; `fallback` when that leaves nothing or a name that is not a
// safe single path component (not NFC, over 240 characters, a reserved device name, ...).
std::string shortcut_file_name(std::string_view display_name, std::string_view fallback);
// Writes one shortcut file (rules above); its full path or the failure's text. The shortcut
// starts `program`, by default the running program (the shell's case).
std::expected<std::filesystem::path, std::string> create_shortcut_file(
    const LauncherConfig& config, const ShortcutRequest& request,
    platform::ShortcutFormat format = platform::native_shortcut_format(),
    const std::optional<std::filesystem::path>& launcher_icon = std::nullopt,
    const std::optional<std::filesystem::path>& program = std::nullopt);
// `create_shortcut_file` over these folders, the launcher's own icon file and `program`, for
// `Launcher::set_shortcut_writer`.
ShortcutWriter shortcut_writer(LauncherConfig config,
                               std::optional<std::filesystem::path> launcher_icon = std::nullopt,
                               std::optional<std::filesystem::path> program = std::nullopt);

std::expected<std::filesystem::path, CommandError> open_install_folder(const Launcher& launcher,
                                                                       std::string_view game_id);
std::expected<std::string, CommandError> check_link(const Launcher& launcher, std::string_view game_id,
                                                    std::string_view url);

}  // namespace ravn::launcher

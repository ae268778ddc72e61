// The page's commands: the launcher's end of the window's command bridge.
//
//   CommandDispatcher commands(CommandContext{.launcher = launcher, .page_origin = "ravn://app", ...});
//   // for every request the shell receives from a page:
//   if (!commands.dispatch(name, args_text, sender, responder))
//     responder->reject_text(command_not_found_text(name));
//
// Every request is answered exactly once through its responder: `resolve` with the reply as
// compact JSON text ("null" for a command that only acts), `reject` with a CommandError
// ({"code", "message"}), or `reject_text` with a plain text for what is refused before a
// command's own code runs.
//
// Threads. The 15 sync commands (snapshot, install_game, update_game, pause_operation,
// resume_operation, set_game_channel, set_game_auto_update, open_install_folder,
// create_shortcut, open_link, update_settings, cache_info, clear_cache, open_logs,
// launcher_update) run and answer on the calling thread before `dispatch` returns. The 11
// async ones (refresh_catalog, plan_install, cancel_operation, resolve_conflicts,
// verify_game, uninstall_game, launch_game, release_notes, choose_folder,
// check_launcher_update, install_launcher_update) are handed to the dispatcher's own task
// pool; their arguments are decoded and their answer given there. The dispatcher's
// destructor waits for the tasks that run; a task still queued then is dropped unanswered.
//
// Plain-text refusals (reject_text), in the order they are checked:
//   a sender that is not the main window's top-level page at `page_origin`
//       "Command {name} refused: the request did not come from the launcher's page"
//   an arguments text over 1 MiB, not JSON, not an object, or with a key repeated at any depth
//       "invalid args `{key}` for command `{name}`: duplicate field `{key}`" (repeat), or
//       "invalid args for command `{name}`: {why}" (the others)
//   an argument missing, null where required, of the wrong type, not an accepted string
//       "invalid args `{key}` for command `{name}`: {explanation}", the explanation being
//       "command {name} missing required key {key}" for a missing key and e.g.
//       "invalid type: number, expected a string" or
//       "unknown variant `x`, expected `desktop` or `start_menu`" otherwise; a patch key
//       outside the eight is "unknown field `x`"
//   shared state the command needs but the context lacks
//       "state not managed for command `{name}`: {what}"
// An unknown name (exact, case-sensitive match against the 26) is not handled: `dispatch`
// returns false and the shell answers with `command_not_found_text`.
//
// update_settings switches start at login after settings.json was saved, whenever the patch
// carries launchOnStartup; a failure there logs WARN "could not change launch-at-startup"
// (field `error`, target ravn_launcher_lib::commands) and the command still succeeds.
//
// CommandErrors come unchanged from the launcher, the self-update (update_failed and its
// kin) and the shell's opener ("os" with its text). This layer's own: invalid from the
// identifier check, "Too many shortcuts." (three or more), "unknown action"; "os" with the
// task's failure text when the folder dialog's job fails.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/launcher.hpp"
#include "launcher/errors/errors.hpp"
#include "launcher/settings_change/settings_change.hpp"
#include "launcher/uninstall/uninstall.hpp"
#include "launcher/updater/update_state.hpp"
#include "launcher/updater/updater.hpp"
#include "platform/desktop/desktop.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher::commands {

// The log target of this layer's own record (the start-at-login WARN).
inline constexpr std::string_view kCommandsTarget = "ravn_launcher_lib::commands";
// The largest arguments text accepted from the page.
inline constexpr std::size_t kMaxArgsBytes = 1 << 20;
// The folder dialog's title.
inline constexpr std::string_view kFolderDialogTitle = "Choose a folder";

// Answers one request, exactly once, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string value_json) = 0;
  virtual void reject(const CommandError& error) = 0;
  virtual void reject_text(std::string_view text) = 0;
};

// The shell's facilities the commands use, declared by the platform layer (no GTK there): the
// opener, the folder dialog (it blocks its thread until it closes) and start at login (its
// entry starts the launcher with --minimized).
using Opener = platform::desktop::Opener;
using FolderDialog = platform::desktop::FolderDialog;
using Autostart = platform::desktop::Autostart;

// Who sent a request, as the shell saw it.
struct Sender {
  bool main_window = false;  // the launcher's main window, not another window or view
  bool top_level = false;    // the window's top-level page, not a frame inside it
  std::string origin;        // the page's origin, e.g. "ravn://app"
};

// The settings a page asks to change (the settings module's record).
using SettingsPatch = SettingsChange;

// What the commands work on. Facilities left empty make the commands that need them
// refuse with the missing-state text.
struct CommandContext {
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<LauncherUpdateState> update_state;
  std::shared_ptr<LauncherUpdater> updater;
  std::shared_ptr<UpdateHost> update_host;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<FolderDialog> folder_dialog;
  std::shared_ptr<Autostart> autostart;
  ArtworkStarter start_artwork;      // handed to refresh_catalog; may be empty
  ShortcutRemover remove_shortcuts;  // handed to uninstall_game; may be empty
  std::filesystem::path log_dir;     // what open_logs opens (created first)
  std::string page_origin;           // the only origin whose requests are accepted
  std::size_t async_threads = 8;     // the task pool of the async commands
};

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandContext context);
  // Waits for the async tasks that run (see above).
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Handles one request (see above); false for a name that is none of the 26.
  bool dispatch(std::string_view name, std::string_view args_json, const Sender& sender,
                std::shared_ptr<Responder> responder);

 private:
  struct Request;
  void run(const Request& request) const;

  CommandContext context_;
  std::unique_ptr<runtime::BlockingPool> pool_;
};

// True for one of the 26 names (exact match).
bool is_command(std::string_view name);
// "Command {name} not found".
std::string command_not_found_text(std::string_view name);
// The check the page's game and channel ids pass: "invalid" with the identifier rule's text.
std::expected<void, CommandError> validate_id(std::string_view label, std::string_view value);
// Whether the dialog may start in `initial`: an absolute path (on this system, one that
// begins with "/").
bool usable_start_folder(std::string_view initial);
// Decodes a settings patch; failure: the explanation (see above).
std::expected<SettingsPatch, std::string> decode_settings_patch(const nlohmann::json& value);

}  // namespace ravn::launcher::commands

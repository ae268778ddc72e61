// Where the page's commands meet the launcher, and the launcher tasks the shell starts.
//
//   auto handle = make_command_handler(context);
//   if (!handle("snapshot", args, responder)) responder->reject_text("Command snapshot not found");
//
// A handler answers through the responder exactly once, from any thread (the responder
// marshals to the page). It returns false for a name it does not know.
//
// The commands answered here are the ones the shell can serve from the launcher and the
// self-update directly (snapshot, refresh_catalog, launch_game, launcher_update,
// check_launcher_update, install_launcher_update, open_logs, choose_folder); the launcher's
// command table takes over once it is linked in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/launcher.hpp"
#include "launcher/errors/errors.hpp"
#include "launcher/updater/launcher_host.hpp"
#include "launcher/updater/update_state.hpp"
#include "launcher/updater/updater.hpp"
#include "platform/desktop/desktop.hpp"

namespace ravn::launcher::shell {

class Responder {
 public:
  virtual ~Responder() = default;
  // The reply as JSON text ("null" for a command that only acts).
  virtual void resolve(std::string value_json) = 0;
  virtual void reject(const CommandError& error) = 0;
  // The shell's own plain-text refusal (arguments, unknown command).
  virtual void reject_text(std::string_view text) = 0;
};

using CommandHandler =
    std::function<bool(std::string_view name, const nlohmann::json& args, std::shared_ptr<Responder> responder)>;

struct CommandContext {
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<LauncherUpdateState> update_state;
  std::shared_ptr<LauncherUpdater> updater;
  std::shared_ptr<LauncherUpdateHost> update_host;
  platform::desktop::Opener* opener = nullptr;
  platform::desktop::FolderDialog* folder_dialog = nullptr;
  platform::desktop::Notifier* notifier = nullptr;
  std::string app_id;
};

CommandHandler make_command_handler(CommandContext context);

// The start-up task: recovery and reload, the queue worker, then the catalog refreshes.
std::unique_ptr<StartupTask> start_launcher(const std::shared_ptr<Launcher>& launcher);

// A launch asked for by "--launch"; a failure logs WARN "launch from shortcut failed" with
// `game` and `code` (target ravn_launcher_lib).
void launch_from_shortcut(const std::shared_ptr<Launcher>& launcher, const std::string& game_id);

}  // namespace ravn::launcher::shell

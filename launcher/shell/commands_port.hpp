// The launcher tasks the desktop program starts.
#pragma once

#include <memory>
#include <string>

#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/launcher.hpp"

namespace ravn::launcher::shell {

// The start-up task: recovery and reload, the queue worker, then the catalog refreshes.
std::unique_ptr<StartupTask> start_launcher(const std::shared_ptr<Launcher>& launcher);

// A launch asked for by "--launch"; a failure logs WARN "launch from shortcut failed" with
// `game` and `code` (target ravn_launcher_lib).
void launch_from_shortcut(const std::shared_ptr<Launcher>& launcher, const std::string& game_id);

}  // namespace ravn::launcher::shell

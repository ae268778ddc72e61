#include "launcher/shell/commands_port.hpp"

#include <thread>

#include "launcher/artwork/artwork.hpp"
#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/launch/launch.hpp"
#include "launcher/logging/logging.hpp"
#include "launcher/records/records.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher::shell {

std::unique_ptr<StartupTask> start_launcher(const std::shared_ptr<Launcher>& launcher) {
  return StartupTask::start(launcher, artwork_starter(launcher));
}

void launch_from_shortcut(const std::shared_ptr<Launcher>& launcher, const std::string& game_id) {
  if (auto ok = launch_game(*launcher, game_id); !ok) {
    runtime::log(runtime::LogLevel::Warn, kLauncherTarget, "launch from shortcut failed",
                 {{"game", game_id}, {"code", ok.error().code}});
  }
}

}  // namespace ravn::launcher::shell

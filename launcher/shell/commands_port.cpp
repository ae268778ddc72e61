#include "launcher/shell/commands_port.hpp"

#include <thread>

#include "launcher/artwork/artwork.hpp"
#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/launch/launch.hpp"
#include "launcher/logging/logging.hpp"
#include "launcher/records/records.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher::shell {
namespace {

using Json = nlohmann::json;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs `body` on a thread of its own; the responder travels with it.
template <class F>
void async(F body) {
  std::thread(std::move(body)).detach();
}

}  // namespace

CommandHandler make_command_handler(CommandContext c) {
  auto ctx = std::make_shared<CommandContext>(std::move(c));
  return [ctx](std::string_view name, const Json& args, std::shared_ptr<Responder> r) -> bool {
    if (name == "snapshot") {
      r->resolve(snapshot_text(ctx->launcher->snapshot()));
    } else if (name == "refresh_catalog") {
      async([ctx, r] {
        refresh_catalog(*ctx->launcher, artwork_starter(ctx->launcher));
        r->resolve("null");
      });
    } else if (name == "launch_game") {
      auto id = args.find("gameId");
      if (id == args.end() || !id->is_string()) {
        r->reject_text("invalid args `gameId` for command `launch_game`: expected a string");
        return true;
      }
      async([ctx, r, game = id->get<std::string>()] {
        auto ok = launch_game(*ctx->launcher, game);
        if (ok) {
          r->resolve("null");
        } else {
          r->reject(ok.error());
        }
      });
    } else if (name == "launcher_update") {
      r->resolve(launcher_update_json(ctx->update_state->current()));
    } else if (name == "check_launcher_update") {
      async([ctx, r] {
        auto result = ctx->updater->check_for_update();
        if (result) {
          r->resolve(launcher_update_json(*result));
        } else {
          r->reject(result.error());
        }
      });
    } else if (name == "install_launcher_update") {
      async([ctx, r] {
        auto result = ctx->updater->install_launcher_update(*ctx->update_host);
        if (result) {
          r->resolve("null");
        } else {
          r->reject(result.error());
        }
      });
    } else if (name == "open_logs") {
      auto folder = log_folder(ctx->launcher->config());
      if (!folder) {
        r->reject(opener_error("the log folder is unknown"));
        return true;
      }
      std::error_code ec;
      std::filesystem::create_directories(*folder, ec);
      auto opened = ctx->opener->open(folder->string());
      if (opened) {
        r->resolve("null");
      } else {
        r->reject(opener_error(opened.error()));
      }
    } else if (name == "choose_folder") {
      std::optional<std::filesystem::path> initial;
      if (auto it = args.find("initial"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) {
          r->reject_text("invalid args `initial` for command `choose_folder`: expected a string");
          return true;
        }
        std::filesystem::path p(it->get<std::string>());
        if (p.is_absolute()) initial = p;
      }
      async([ctx, r, initial] {
        auto chosen = ctx->folder_dialog->choose("Choose a folder", initial);
        r->resolve(chosen ? dump(Json(chosen->string())) : "null");
      });
    } else {
      return false;
    }
    return true;
  };
}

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

// Feeds arbitrary bytes to the bridge's page message reader, as the view hands them over
// (with the process's token in front, and without), and every invoke request it accepts
// to the command dispatcher the way the shell does: the page's own arguments text. Checks:
// - a message without the token line is refused;
// - a known command is answered exactly once, an unknown one is left to the shell;
// - a settings patch decodes or is refused with its explanation, never anything else.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "launcher/commands/commands.hpp"
#include "launcher/shell/bridge.hpp"

namespace {

using namespace ravn::launcher;

using ravn::fuzz::check;

constexpr std::string_view kToken = ravn::fuzz::kBridgeToken;

// The commands answered on the calling thread; the others go to the dispatcher's pool,
// whose timing would make runs differ.
bool is_sync(std::string_view name) {
  for (std::string_view s :
       {"snapshot", "install_game", "update_game", "pause_operation", "resume_operation", "set_game_channel",
        "set_game_auto_update", "open_install_folder", "create_shortcut", "open_link", "update_settings",
        "cache_info", "clear_cache", "open_logs", "launcher_update"}) {
    if (s == name) return true;
  }
  return false;
}

class CountingResponder final : public commands::Responder {
 public:
  void resolve(std::string) override { ++answers; }
  void reject(const CommandError&) override { ++answers; }
  void reject_text(std::string_view) override { ++answers; }
  int answers = 0;
};

commands::CommandDispatcher& dispatcher() {
  // No launcher and no facilities: each command decodes its arguments and then refuses
  // with the missing-state text, touching nothing outside.
  static commands::CommandDispatcher d(
      commands::CommandContext{.page_origin = std::string(shell::kAppOrigin), .async_threads = 1});
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (!raw.starts_with(kToken)) check(!shell::parse_page_message(raw, kToken));
  const std::string with_token = std::string(kToken) + "\n" + std::string(raw);
  const auto msg = shell::parse_page_message(with_token, kToken);
  if (!msg) return 0;
  const auto* req = std::get_if<shell::InvokeRequest>(&*msg);
  if (!req) return 0;

  const auto args = nlohmann::json::parse(req->args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_object()) {
    if (auto patch = args.find("patch"); patch != args.end()) (void)commands::decode_settings_patch(*patch);
  }
  if (!commands::is_command(req->cmd) || is_sync(req->cmd)) {
    auto responder = std::make_shared<CountingResponder>();
    const commands::Sender sender{
        .main_window = true, .top_level = true, .origin = std::string(shell::kAppOrigin)};
    const bool handled = dispatcher().dispatch(req->cmd, req->args_json, sender, responder);
    check(handled == commands::is_command(req->cmd));
    check(responder->answers == (handled ? 1 : 0));
  }
  return 0;
}

#include "launcher/shell/bridge.hpp"

#include <fmt/format.h>

#include <random>

namespace ravn::launcher::shell {
namespace {

using Json = nlohmann::json;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string start_uri() { return std::string(kAppOrigin) + "/index.html"; }

bool trusted_page(std::string_view page_uri) {
  if (page_uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  std::string_view rest = page_uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::optional<PageMessage> parse_page_message(std::string_view raw, std::string_view token) {
  if (raw.size() > kMaxPageMessage || token.empty()) return std::nullopt;
  if (raw.size() <= token.size() || raw.substr(0, token.size()) != token || raw[token.size()] != '\n') {
    return std::nullopt;
  }
  Json msg = Json::parse(raw.substr(token.size() + 1), nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return std::nullopt;
  if (*type == "invoke") {
    auto id = msg.find("id");
    auto cmd = msg.find("cmd");
    if (id == msg.end() || !id->is_number_unsigned() || cmd == msg.end() || !cmd->is_string())
      return std::nullopt;
    InvokeRequest req{id->get<std::uint64_t>(), cmd->get<std::string>(), Json::object()};
    if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
      if (!args->is_object()) return std::nullopt;
      req.args = std::move(*args);
    }
    return req;
  }
  if (*type == "window") {
    auto op = msg.find("op");
    if (op == msg.end() || !op->is_string()) return std::nullopt;
    if (*op == "minimize") return WindowOp::Minimize;
    if (*op == "toggle_maximize") return WindowOp::ToggleMaximize;
    if (*op == "close") return WindowOp::Close;
    if (*op == "start_drag") return WindowOp::StartDrag;
  }
  return std::nullopt;
}

std::string reply_ok_text(std::uint64_t id, std::string_view value_json) {
  return fmt::format(R"({{"type":"reply","id":{},"ok":true,"value":{}}})", id,
                     value_json.empty() ? "null" : value_json);
}

std::string reply_error_text(std::uint64_t id, const CommandError& error) {
  return fmt::format(R"({{"type":"reply","id":{},"ok":false,"error":{}}})", id,
                     dump(serialize_command_error(error)));
}

std::string reply_plain_error_text(std::uint64_t id, std::string_view text) {
  return fmt::format(R"({{"type":"reply","id":{},"ok":false,"error":{}}})", id,
                     dump(Json(std::string(text))));
}

std::string event_text(std::string_view event, std::string_view payload_json) {
  return fmt::format(R"({{"type":"event","event":{},"payload":{}}})", dump(Json(std::string(event))),
                     payload_json.empty() ? "null" : payload_json);
}

std::string bridge_script(std::string_view token, std::string_view handler_name) {
  // The token and the handler name are our own hex and identifier texts; JSON quoting keeps
  // them literal all the same.
  return fmt::format(R"JS((() => {{
  if (window.top !== window || !String(location.href).startsWith({origin} + "/")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[{handler}];
  if (!handler) return;
  const token = {token};
  const bridge = {{ platform: {platform}, postMessage(text) {{ handler.postMessage(token + "\n" + String(text)); }}, onmessage: null }};
  Object.defineProperty(window, "__RAVN_IPC__", {{ value: bridge, writable: false, configurable: false }});
}})();)JS",
                     fmt::arg("origin", dump(Json(std::string(kAppOrigin)))),
                     fmt::arg("handler", dump(Json(std::string(handler_name)))),
                     fmt::arg("token", dump(Json(std::string(token)))),
                     fmt::arg("platform", dump(Json(std::string(kPagePlatform)))));
}

std::string new_bridge_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

std::string content_security_policy() {
  return fmt::format(
      "default-src 'self'; script-src 'self'; img-src 'self' data: {0}: {1}; style-src 'self' "
      "'unsafe-inline'; "
      "font-src 'self' data:; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-src 'none'; frame-ancestors 'none'",
      kAssetScheme, kAssetBase.substr(0, kAssetBase.size() - 1));
}

}  // namespace ravn::launcher::shell

#include "launcher/shell/bridge.hpp"

#include <fmt/format.h>

#include <limits>
#include <random>
#include <set>

#include "ravn-core/json/json.hpp"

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

std::expected<PageMessage, PageMessageRefusal> parse_page_message(std::string_view raw,
                                                                  std::string_view token) {
  auto dropped = [](std::string why) {
    return std::unexpected(PageMessageRefusal{std::nullopt, std::move(why)});
  };
  if (raw.size() > kMaxPageMessage) return dropped("page message too large");
  if (token.empty() || raw.size() <= token.size() || raw.substr(0, token.size()) != token ||
      raw[token.size()] != '\n') {
    return dropped("page message without the bridge's token");
  }
  // Read with the core reader: its depth limit keeps a deeply nested message from reaching
  // anything recursive, it refuses a repeated member, and it gives the page's own text of
  // `args` for the dispatcher to read.
  const std::string_view text = raw.substr(token.size() + 1);
  json::Reader r(text);
  std::optional<std::string> type;
  std::optional<std::string> cmd;
  std::optional<std::string> op;
  std::optional<std::uint64_t> id;
  std::optional<std::string_view> args;
  std::set<std::string, std::less<>> seen;
  if (json::begin_document(r) && r.enter_object("a map")) {
    bool has = false;
    std::string_view key;
    while (r.object_next(has, key) && has) {
      if (!seen.emplace(key).second) {
        r.fail_at_key(json::detail::duplicate_field(key));
        break;
      }
      std::string name(key);
      bool ok = true;
      auto read_text = [&](std::optional<std::string>& out) {
        std::string v;
        if (!r.read_string(v)) return false;
        out = std::move(v);
        return true;
      };
      if (name == "type") {
        ok = read_text(type);
      } else if (name == "cmd") {
        ok = read_text(cmd);
      } else if (name == "op") {
        ok = read_text(op);
      } else if (name == "id") {
        std::uint64_t v = 0;
        ok = r.read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (ok) id = v;
      } else if (name == "args") {
        json::Type next = r.peek();
        if (next == json::Type::null) {
          ok = r.read_null();
        } else if (next == json::Type::object) {
          const std::size_t from = r.offset();
          ok = r.skip_value();
          if (ok) args = text.substr(from, r.offset() - from);
        } else {
          ok = r.invalid_type("a map");
        }
      } else {
        ok = r.skip_value();
      }
      if (!ok) break;
    }
    if (!r.failed()) r.finish();
  }
  auto refuse = [&](std::string why) {
    return std::unexpected(PageMessageRefusal{id, fmt::format("invalid page message: {}", why)});
  };
  if (r.failed()) return refuse(r.error().full());
  if (type == "invoke") {
    if (!id) return refuse("missing field `id`");
    if (!cmd) return refuse("missing field `cmd`");
    return InvokeRequest{*id, std::move(*cmd), args ? std::string(*args) : std::string("{}")};
  }
  if (type == "window" && op) {
    if (*op == "minimize") return WindowOp::Minimize;
    if (*op == "toggle_maximize") return WindowOp::ToggleMaximize;
    if (*op == "close") return WindowOp::Close;
    if (*op == "start_drag") return WindowOp::StartDrag;
  }
  return dropped("page message of no known form");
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

// The command bridge between the page and the launcher: what the page may send, who may send
// it, and the texts the shell hands back.
//
//   page:  window.__RAVN_IPC__.postMessage('{"type":"invoke","id":7,"cmd":"snapshot","args":{}}')
//   view:  the bridge script prefixes the process's token: "<token>\n<text>"
//   shell: auto msg = parse_page_message(raw, token);        // only when trusted_page(page uri)
//          ... answer with reply_ok_text(7, snapshot_text(s)) through the page receiver
//
// Who may send: only the main window's top-level page at the program's own origin
// (`kAppOrigin`). The bridge script is injected into the top frame only and keeps the token
// in a closure; a frame or another page that reaches the view's message handler has no
// token, and a message that arrives while the view shows any other address is refused.
// Messages without the token are dropped without an answer (there is nobody trusted to
// answer). A message with the token that cannot be read (not JSON, nested deeper than the
// core reader's limit, a member repeated, a member of the wrong type) is refused: with the
// token's page it is answered with a plain text when its id was read before the fault, and
// dropped otherwise.
//
// What the shell sends (always as a function argument, never as script source):
//   {"type":"reply","id":7,"ok":true,"value":<reply JSON>}
//   {"type":"reply","id":7,"ok":false,"error":{"code":"busy","message":"..."}}  a CommandError
//   {"type":"reply","id":7,"ok":false,"error":"Command foo not found"}           the shell's own text
//   {"type":"event","event":"ravn://game","payload":<record JSON>}
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "launcher/errors/errors.hpp"

namespace ravn::launcher::shell {

inline constexpr std::string_view kAppScheme = "ravn-app";
inline constexpr std::string_view kAppOrigin = "ravn-app://main";
inline constexpr std::string_view kAssetScheme = "ravn-asset";
// The asset base the launcher builds image addresses from.
inline constexpr std::string_view kAssetBase = "ravn-asset://localhost/";
// The system the program runs on, as the page reads it from `window.__RAVN_IPC__.platform`
// to word what it names ("Start with Windows" or "Start at login", the displaced folder).
#if defined(_WIN32)
inline constexpr std::string_view kPagePlatform = "windows";
#else
inline constexpr std::string_view kPagePlatform = "linux";
#endif
// The page's messages are at most this long; longer ones are dropped.
inline constexpr std::size_t kMaxPageMessage = 1024 * 1024;

// "ravn-app://main/index.html".
std::string start_uri();
// True when `page_uri` is a page of the program's own origin (exact scheme and host, then
// "/" or the end).
bool trusted_page(std::string_view page_uri);

struct InvokeRequest {
  std::uint64_t id = 0;
  std::string cmd;
  // The page's own text of `args`, as sent ("{}" when absent or null): the dispatcher reads
  // it itself, so a key the page repeated inside it is still seen there.
  std::string args_json = "{}";
};
enum class WindowOp : std::uint8_t { Minimize, ToggleMaximize, Close, StartDrag };
using PageMessage = std::variant<InvokeRequest, WindowOp>;

// Why a message was not taken. `id` is the request's id when the message carried the token
// and its id was read before the fault; only then is the refusal answered (with `text` as a
// plain-text error).
struct PageMessageRefusal {
  std::optional<std::uint64_t> id;
  std::string text;
};

// The page's message, when `raw` carries `token` and is one of the two forms above (id a
// non-negative integer, cmd a string, args an object, absent or null; other members are
// ignored). Refusal texts: "invalid page message: {why}", `why` being the core JSON reader's
// text with its position (e.g. "recursion limit exceeded at line 1 column 130",
// "duplicate field `cmd` at line 1 column 40"), or "missing field `id`" and the like;
// a message without the token, over `kMaxPageMessage` or of no known type has no id.
std::expected<PageMessage, PageMessageRefusal> parse_page_message(std::string_view raw,
                                                                  std::string_view token);

// Reply and event texts. `value_json` and `payload_json` are JSON texts from the records'
// own writers.
std::string reply_ok_text(std::uint64_t id, std::string_view value_json);
std::string reply_error_text(std::uint64_t id, const CommandError& error);
std::string reply_plain_error_text(std::uint64_t id, std::string_view text);
std::string event_text(std::string_view event, std::string_view payload_json);

// The script that defines window.__RAVN_IPC__ at document start with this token and
// `platform` (kPagePlatform).
std::string bridge_script(std::string_view token, std::string_view handler_name);
// A fresh random token (32 hex characters).
std::string new_bridge_token();

// The page set's content security policy.
std::string content_security_policy();

}  // namespace ravn::launcher::shell

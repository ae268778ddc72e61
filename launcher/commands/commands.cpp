/*
 * Answers the page's commands. `dispatch` first checks that the sender is the launcher's own page.
 * It then looks the name up in a fixed table whose entries carry a sync flag, and runs the request
 * either on the calling thread or as a task on the dispatcher's pool. `run` parses the arguments
 * text with `parse_args` (size limit, objects only, repeated keys refused) and hands the object to
 * `Bodies`. `Bodies` checks the context state each command needs, decodes the arguments through
 * `Args` in the command's order and calls the launcher modules. Each path yields a `Reply`, which
 * `run` turns into exactly one of `resolve`, `reject` or `reject_text`; a thrown exception also
 * becomes `reject_text`. The table and the branch chain in `Bodies::run` must name the same
 * commands, or a tabled name can end in `fatal`.
 */
#include "launcher/commands/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <limits>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "launcher/admission/admission.hpp"
#include "launcher/cache/cache.hpp"
#include "launcher/game_choices/game_choices.hpp"
#include "launcher/install_plan/install_plan.hpp"
#include "launcher/launch/launch.hpp"
#include "launcher/release_notes/release_notes.hpp"
#include "launcher/settings_change/settings_change.hpp"
#include "launcher/uninstall/uninstall.hpp"
#include "launcher/verification/verification.hpp"
#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/validate/validate.hpp"

namespace ravn::launcher::commands {
namespace {

using json = nlohmann::json;

// A refusal before the command's own work: the shell's plain-text form.
struct PlainText {
  // The complete message handed to `reject_text`, already formatted with the command name.
  std::string text;
};
using Failure = std::variant<CommandError, PlainText>;
// Each decoding step returns at its first failure, so only the first refusal in a command's order
// reaches the page.
template <class T>
using Decoded = std::expected<T, Failure>;
// The reply as compact JSON text.
using Reply = std::expected<std::string, Failure>;

// The reply of commands that only act: JSON null as compact text.
const std::string kNull = "null";

// `sync` true runs and answers the request inside `dispatch` on the calling thread; false submits
// it to the dispatcher's pool.
struct CommandInfo {
  std::string_view name;
  bool sync;
};

// The array size must equal the number of entries. A name added here also needs a branch in
// `Bodies::run`, or a request for it can reach the `fatal` call there.
constexpr std::array<CommandInfo, 26> kCommands{{
    {"snapshot", true},
    {"refresh_catalog", false},
    {"plan_install", false},
    {"install_game", true},
    {"update_game", true},
    {"pause_operation", true},
    {"resume_operation", true},
    {"cancel_operation", false},
    {"resolve_conflicts", false},
    {"verify_game", false},
    {"uninstall_game", false},
    {"launch_game", false},
    {"set_game_channel", true},
    {"set_game_auto_update", true},
    {"open_install_folder", true},
    {"create_shortcut", true},
    {"release_notes", false},
    {"open_link", true},
    {"update_settings", true},
    {"choose_folder", false},
    {"cache_info", true},
    {"clear_cache", true},
    {"open_logs", true},
    {"launcher_update", true},
    {"check_launcher_update", false},
    {"install_launcher_update", false},
}};

// A linear scan with exact, case-sensitive comparison; `nullptr` for any other name.
const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Integer, unsigned and floating values are all reported as "number", so `1`, `-1` and `1.5` read
// the same in messages; other types keep the library's name, e.g. "string" or "null".
std::string type_text(const json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  return v.type_name();
}

// Parses the arguments text; a key repeated in any object is refused, since the JSON
// reader would otherwise keep only the last value of it without a word.
Decoded<json> parse_args(std::string_view command, std::string_view text) {
  // Builds refusals about the arguments text as a whole, where no key can be named.
  auto whole = [&](std::string_view why) {
    return std::unexpected(
        Failure{PlainText{fmt::format("invalid args for command `{}`: {}", command, why)}});
  };
  // The size is checked in bytes before any parsing: a text of exactly `kMaxArgsBytes` passes, one
  // byte more is refused.
  if (text.size() > kMaxArgsBytes) return whole("the arguments are too large");
  // An empty or whitespace-only text stands for no arguments. Commands that take none still run,
  // and commands with required keys then report each key as missing.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();

  // One key set per object still open, innermost last, so a key repeats only within its own
  // object: `{"a":{"x":1},"b":{"x":2}}` passes, `{"a":1,"a":2}` does not.
  std::vector<std::set<std::string, std::less<>>> open;
  // The latest top-level key, so a repeat found deeper is reported under the argument that
  // contains it.
  std::string top_key;
  // Only the first repeat seen is kept; later ones do not change the message.
  std::optional<std::pair<std::string, std::string>> repeated;  // argument key, repeated key
  // The callback returns true for every event, so it only watches the parse and never drops a
  // value.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        // Depth one is the arguments object itself.
        if (open.size() == 1) top_key = key;
        if (!open.empty() && !open.back().insert(key).second && !repeated) {
          // For `{"patch":{"closeToTray":true,"closeToTray":false}}` this records ("patch",
          // "closeToTray"); at the top level both parts are the repeated key.
          repeated.emplace(open.size() == 1 ? key : top_key, key);
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return whole("not valid JSON");
  // Arrays, strings, numbers and null are refused here. This check comes before the repeat check,
  // so a non-object text is reported by its type.
  if (!value.is_object()) return whole(fmt::format("invalid type: {}, expected an object", type_text(value)));
  if (repeated) {
    return std::unexpected(
        Failure{PlainText{fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`",
                                      repeated->first, command, repeated->second)}});
  }
  return value;
}

// Only the exact lowercase strings "desktop" and "start_menu" map; any other string or type gives
// nullopt.
std::optional<ShortcutLocation> location_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "desktop") return ShortcutLocation::Desktop;
  if (s == "start_menu") return ShortcutLocation::StartMenu;
  return std::nullopt;
}

// Explains a failed `location_of`, telling a wrong type apart from an unknown string.
std::string location_explanation(const json& v) {
  if (!v.is_string())
    return fmt::format("invalid type: {}, expected `desktop` or `start_menu`", type_text(v));
  return fmt::format("unknown variant `{}`, expected `desktop` or `start_menu`",
                     v.get_ref<const std::string&>());
}

// The arguments of one request, decoded key by key in the command's order.
class Args {
 public:
  // Keeps a reference to the parsed object, which must outlive this `Args`; in `run` it is the
  // parsed value that lives through the whole call.
  Args(std::string_view command, const json& object) : command_(command), object_(object) {}

  // A required string. An absent key gives the missing text; null or any other type gives "invalid
  // type: null, expected a string" and the like.
  Decoded<std::string> text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return wrong(key, *v, "a string");
    return v->get<std::string>();
  }
  // Absent and null both give an empty optional; only a present non-string value is refused.
  Decoded<std::optional<std::string>> optional_text(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return wrong(key, *v, "a string");
    return std::optional<std::string>(v->get<std::string>());
  }
  Decoded<std::optional<bool>> optional_bool(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return wrong(key, *v, "a boolean");
    return std::optional<bool>(v->get<bool>());
  }
  Decoded<ShortcutLocation> location(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (auto l = location_of(*v)) return *l;
    return refuse(key, location_explanation(*v));
  }
  // An empty array gives an empty list. One bad element refuses the whole argument, naming the key
  // but not the element's position.
  Decoded<std::vector<ShortcutLocation>> locations(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_array()) return wrong(key, *v, "a sequence");
    std::vector<ShortcutLocation> out;
    for (const json& item : *v) {
      auto l = location_of(item);
      if (!l) return refuse(key, location_explanation(item));
      out.push_back(*l);
    }
    return out;
  }
  // The decoder's explanation is prefixed with the key and the command name by `refuse`.
  Decoded<SettingsPatch> patch(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    auto p = decode_settings_patch(*v);
    if (!p) return refuse(key, p.error());
    return *p;
  }

 private:
  // A key given as null counts as absent for a required argument too, but is refused with
  // the type the decoder expected (below); only a truly absent key is "missing".
  const json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // The single format shared by every key-level refusal, so each one names both the key and the
  // command.
  std::unexpected<Failure> refuse(std::string_view key, std::string_view explanation) const {
    return std::unexpected(Failure{
        PlainText{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, explanation)}});
  }
  std::unexpected<Failure> missing(std::string_view key) const {
    // The key appears twice in the result: once as the argument and once inside the explanation.
    return refuse(key, fmt::format("command {} missing required key {}", command_, key));
  }
  std::unexpected<Failure> wrong(std::string_view key, const json& v, std::string_view expected) const {
    return refuse(key, fmt::format("invalid type: {}, expected {}", type_text(v), expected));
  }

  std::string_view command_;
  const json& object_;
};

// A `CommandError` failure makes `run` call `reject`, not `reject_text`.
std::unexpected<Failure> fail(CommandError e) { return std::unexpected(Failure{std::move(e)}); }

// For launcher calls that return no value: success answers "null", failure passes the error
// through unchanged.
Reply null_or(std::expected<void, CommandError> r) {
  if (!r) return fail(std::move(r.error()));
  return kNull;
}

// Compact output with no indentation. The strict error handler throws on text that is not valid
// UTF-8, and `run` catches that throw and rejects with its message.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::strict); }

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

// The label and value go to `validate_identifier` unchanged; only the error is wrapped as
// `invalid_id`.
std::expected<void, CommandError> validate_id(std::string_view label, std::string_view value) {
  if (auto ok = validate_identifier(label, value); !ok)
    return std::unexpected(CommandError::invalid_id(ok.error()));
  return {};
}

// For example "/home/me/games" passes, while "games", "~/games" and "" do not.
bool usable_start_folder(std::string_view initial) { return !initial.empty() && initial.front() == '/'; }

// Keys are handled in the object's order and the first bad one ends decoding. A null value for one
// of the eight known keys leaves that field unset; an unknown key is refused even when null.
std::expected<SettingsPatch, std::string> decode_settings_patch(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct SettingsPatch", type_text(value)));
  SettingsPatch p;
  // Writes into the target optional only when the value is a boolean.
  auto boolean = [](const json& v, std::optional<bool>& out) -> std::expected<void, std::string> {
    if (!v.is_boolean())
      return std::unexpected(fmt::format("invalid type: {}, expected a boolean", type_text(v)));
    out = v.get<bool>();
    return {};
  };
  // Non-negative integers are held as unsigned, so `3` passes, `-1` gives "invalid value: integer
  // `-1`, expected u32", `1.5` gives "invalid type: number, expected u32" and `"3"` gives "invalid
  // type: string, expected u32".
  auto unsigned_int = [](const json& v, std::uint64_t max,
                         std::string_view name) -> std::expected<std::uint64_t, std::string> {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    if (v.is_number_integer() || v.is_number_unsigned()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), name));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {}", type_text(v), name));
  };
  for (const auto& [key, v] : value.items()) {
    if (v.is_null()) {
      if (key == "libraryDir" || key == "autoUpdateGames" || key == "autoUpdateLauncher" ||
          key == "downloadConcurrency" || key == "bandwidthLimitKbps" || key == "launchOnStartup" ||
          key == "closeToTray" || key == "notifications") {
        continue;
      }
      return std::unexpected(fmt::format("unknown field `{}`", key));
    }
    // Starts as success; only the boolean branches assign it, and the other branches return
    // directly on failure.
    std::expected<void, std::string> ok;
    if (key == "libraryDir") {
      if (!v.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", type_text(v)));
      p.library_dir = v.get<std::string>();
    } else if (key == "autoUpdateGames") {
      ok = boolean(v, p.auto_update_games);
    } else if (key == "autoUpdateLauncher") {
      ok = boolean(v, p.auto_update_launcher);
    } else if (key == "launchOnStartup") {
      ok = boolean(v, p.launch_on_startup);
    } else if (key == "closeToTray") {
      ok = boolean(v, p.close_to_tray);
    } else if (key == "notifications") {
      ok = boolean(v, p.notifications);
    } else if (key == "downloadConcurrency") {
      // Values above the u32 maximum, such as 4294967296, are refused by the lambda, so the cast
      // below loses no bits.
      auto n = unsigned_int(v, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!n) return std::unexpected(n.error());
      p.download_concurrency = static_cast<std::uint32_t>(*n);
    } else if (key == "bandwidthLimitKbps") {
      // With the u64 maximum as the bound, every unsigned value passes; only negative, fractional
      // or non-number values fail.
      auto n = unsigned_int(v, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return std::unexpected(n.error());
      p.bandwidth_limit_kbps = *n;
    } else {
      return std::unexpected(fmt::format("unknown field `{}`", key));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return p;
}

// Owns copies of the name and arguments, because the views given to `dispatch` need not outlive a
// queued task; the responder is shared so the task can hold it.
struct CommandDispatcher::Request {
  std::string name;
  std::string args;
  std::shared_ptr<Responder> responder;
};

// An `async_threads` of 0 becomes 1, so the pool is always built with at least one thread.
CommandDispatcher::CommandDispatcher(CommandContext context)
    : context_(std::move(context)),
      pool_(std::make_unique<runtime::BlockingPool>(context_.async_threads == 0 ? 1
                                                                                : context_.async_threads)) {}

// Tasks capture `this` and read `context_`, so the pool is torn down here in the body, while every
// member is still alive.
CommandDispatcher::~CommandDispatcher() { pool_.reset(); }

bool CommandDispatcher::dispatch(std::string_view name, std::string_view args_json, const Sender& sender,
                                 std::shared_ptr<Responder> responder) {
  // Another window, a frame or a page from elsewhere must learn nothing, not even which
  // names exist.
  if (!sender.main_window || !sender.top_level || context_.page_origin.empty() ||
      sender.origin != context_.page_origin) {
    responder->reject_text(
        fmt::format("Command {} refused: the request did not come from the launcher's page", name));
    return true;
  }
  const CommandInfo* info = find_command(name);
  // For an unknown name the responder is left untouched and the caller gives the not-found answer.
  if (!info) return false;
  Request request{std::string(name), std::string(args_json), std::move(responder)};
  if (info->sync) {
    // A sync command is answered before `dispatch` returns.
    run(request);
  } else {
    (void)pool_->submit([this, request = std::move(request)] {
      run(request);
      return true;
    });
  }
  return true;
}

namespace {

// The bodies. Each takes the state it needs first, then decodes its arguments in order.
class Bodies {
 public:
  // Built once per request inside `run`; it borrows the dispatcher's context and the request's
  // name.
  Bodies(const CommandContext& c, std::string_view name) : c_(c), name_(name) {}

  // The order matters. Self-update commands, `choose_folder` and `open_logs` run without the
  // launcher. Then the launcher is required, then come the commands without a game, and only after
  // that is `gameId` decoded. So a missing `gameId` is reported before any other key.
  Reply run(const json& object) {
    Args a(name_, object);
    const std::string_view n = name_;
    if (n == "launcher_update") {
      if (!c_.update_state) return missing_state("the self-update state");
      return launcher_update_json(c_.update_state->current());
    }
    if (n == "check_launcher_update") {
      if (!c_.updater) return missing_state("the self-updater");
      auto r = c_.updater->check_for_update();
      if (!r) return fail(std::move(r.error()));
      return launcher_update_json(*r);
    }
    if (n == "install_launcher_update") {
      if (!c_.updater || !c_.update_host) return missing_state("the self-updater");
      return null_or(c_.updater->install_launcher_update(*c_.update_host));
    }
    if (n == "choose_folder") return choose_folder(a);
    if (n == "open_logs") return open_logs();

    // From here on every command needs the launcher; without it each is refused with the
    // missing-state text before any argument is decoded.
    if (!c_.launcher) return missing_state("the launcher");
    Launcher& l = *c_.launcher;
    if (n == "snapshot") return snapshot_text(l.snapshot());
    if (n == "refresh_catalog") {
      refresh_catalog(l, c_.start_artwork);
      return kNull;
    }
    if (n == "cache_info") {
      CacheInfo info = cache_info(l);
      nlohmann::ordered_json reply;
      reply["bytes"] = info.bytes;
      reply["path"] = info.path;
      return reply.dump(-1, ' ', false, json::error_handler_t::strict);
    }
    if (n == "clear_cache") return null_or(clear_cache(l));
    if (n == "update_settings") return update_settings_body(l, a);

    // Every other command names a game first.
    auto game = a.text("gameId");
    if (!game) return std::unexpected(game.error());
    const std::string& id = *game;

    // The three commands share `gameId` and `channel`. Each decodes its extra keys before the ids
    // are validated, so a decoding refusal in plain text comes before an invalid-id
    // `CommandError`.
    if (n == "plan_install" || n == "install_game" || n == "release_notes") {
      auto channel = a.text("channel");
      if (!channel) return std::unexpected(channel.error());
      std::string root;
      std::optional<std::string> plan_root;
      std::vector<ShortcutLocation> shortcuts;
      if (n == "plan_install") {
        // Absent or null gives `plan_install` no root, and the empty optional is passed on as is.
        auto r = a.optional_text("root");
        if (!r) return std::unexpected(r.error());
        plan_root = std::move(*r);
      } else if (n == "install_game") {
        auto r = a.text("root");
        if (!r) return std::unexpected(r.error());
        root = *r;
        auto s = a.locations("shortcuts");
        if (!s) return std::unexpected(s.error());
        shortcuts = std::move(*s);
      }
      if (auto ok = validate_id("game", id); !ok) return fail(ok.error());
      if (auto ok = validate_id("channel", *channel); !ok) return fail(ok.error());
      if (n == "install_game") {
        // Only the count is checked here: two equal entries pass and are merged later.
        if (shortcuts.size() >= 3) return fail(CommandError::of(Refusal::TooManyShortcuts));
        return null_or(install(l, id, *channel, root, shortcuts));
      }
      if (n == "plan_install") {
        auto plan = plan_install(l, id, *channel, plan_root);
        if (!plan) return fail(std::move(plan.error()));
        return serialize_install_plan(*plan).dump(-1, ' ', false, json::error_handler_t::strict);
      }
      auto notes = release_notes(l, id, *channel);
      if (!notes) return fail(std::move(notes.error()));
      return serialize_release_notes(*notes).dump(-1, ' ', false, json::error_handler_t::strict);
    }
    if (n == "update_game") {
      if (auto ok = validate_id("game", id); !ok) return fail(ok.error());
      return null_or(l.enqueue(id, OperationKind::Update));
    }
    if (n == "pause_operation") return null_or(l.pause(id));
    if (n == "resume_operation") return null_or(l.resume(id));
    if (n == "cancel_operation") return null_or(l.cancel_operation(id));
    // The action must be exactly "cancel" or "move_aside". Any other string passes decoding and is
    // refused as an `UnknownAction` `CommandError`, not as plain text.
    if (n == "resolve_conflicts") {
      auto action = a.text("action");
      if (!action) return std::unexpected(action.error());
      ConflictAction act;
      if (*action == "cancel") {
        act = ConflictAction::Cancel;
      } else if (*action == "move_aside") {
        act = ConflictAction::MoveAside;
      } else {
        return fail(CommandError::of(Refusal::UnknownAction));
      }
      return null_or(l.resolve_conflicts(id, act));
    }
    // `verify_game` receives the shared pointer itself rather than the `Launcher` reference the
    // other calls get.
    if (n == "verify_game") return null_or(verify_game(c_.launcher, id));
    if (n == "launch_game") return null_or(launch_game(l, id));
    if (n == "uninstall_game") {
      auto result = uninstall_game(l, id, c_.remove_shortcuts);
      if (!result) return fail(std::move(result.error()));
      return serialize_uninstall_result(*result).dump(-1, ' ', false, json::error_handler_t::strict);
    }
    if (n == "open_install_folder") {
      auto folder = open_install_folder(l, id);
      if (!folder) return fail(std::move(folder.error()));
      // The opener is checked only after the launcher has found the folder, so a launcher error is
      // reported first.
      return open_with_opener(folder->string());
    }
    if (n == "set_game_channel") {
      auto channel = a.text("channel");
      if (!channel) return std::unexpected(channel.error());
      if (auto ok = validate_id("channel", *channel); !ok) return fail(ok.error());
      return null_or(set_game_channel(l, id, *channel));
    }
    if (n == "set_game_auto_update") {
      // Absent or null passes an empty optional on to `set_game_auto_update`.
      auto v = a.optional_bool("value");
      if (!v) return std::unexpected(v.error());
      return null_or(set_game_auto_update(l, id, *v));
    }
    if (n == "create_shortcut") {
      auto loc = a.location("location");
      if (!loc) return std::unexpected(loc.error());
      if (auto ok = validate_id("game", id); !ok) return fail(ok.error());
      auto made = create_shortcut(l, id, *loc);
      if (!made) return fail(std::move(made.error()));
      return kNull;
    }
    if (n == "open_link") {
      auto url = a.text("url");
      if (!url) return std::unexpected(url.error());
      // What gets opened is the text returned by `check_link`, not the raw `url` argument.
      auto link = check_link(l, id, *url);
      if (!link) return fail(std::move(link.error()));
      return open_with_opener(*link);
    }
    // Reached only by a name in `kCommands` that has no branch above.
    fatal(fmt::format("command table and bodies disagree on {}", n));
  }

 private:
  // Reported as plain text, so the page gets no error code for absent state.
  std::unexpected<Failure> missing_state(std::string_view what) const {
    return std::unexpected(
        Failure{PlainText{fmt::format("state not managed for command `{}`: {}", name_, what)}});
  }

  // Opener failures become `CommandError`s through `opener_error`.
  Reply open_with_opener(const std::string& target) {
    if (!c_.opener) return missing_state("the opener");
    if (auto ok = c_.opener->open(target); !ok) return fail(opener_error(ok.error()));
    return kNull;
  }

  // If saving fails, the command returns that error and start at login is left untouched.
  Reply update_settings_body(Launcher& l, const Args& a) {
    auto patch = a.patch("patch");
    if (!patch) return std::unexpected(patch.error());
    auto saved = update_settings(l, *patch);
    if (!saved) return fail(std::move(saved.error()));
    // After settings.json is written, and whenever the key is carried: the login entry may
    // have been changed or removed outside the launcher since.
    if (patch->launch_on_startup) {
      // A missing autostart facility is handled like a failed switch: it is logged and the saved
      // settings are still the reply.
      std::expected<void, std::string> switched =
          c_.autostart ? c_.autostart->set_enabled(*patch->launch_on_startup)
                       : std::unexpected(std::string("start at login is not available"));
      if (!switched) {
        runtime::log(runtime::LogLevel::Warn, kCommandsTarget, "could not change launch-at-startup",
                     {{"error", switched.error()}});
      }
    }
    // The reply is the settings as saved, not the patch that was sent.
    return settings_to_json(*saved).dump(-1, ' ', false, json::error_handler_t::strict);
  }

  // An empty or non-absolute `initial` is dropped without a refusal, and the dialog opens with no
  // start folder.
  Reply choose_folder(const Args& a) {
    if (!c_.folder_dialog) return missing_state("the folder dialog");
    auto initial = a.optional_text("initial");
    if (!initial) return std::unexpected(initial.error());
    std::optional<std::filesystem::path> start;
    if (*initial && usable_start_folder(**initial)) start = std::filesystem::path(**initial);
    // The dialog holds its thread until it closes: a blocking worker, not a task thread.
    auto dialog = c_.folder_dialog;
    auto chosen =
        runtime::run_blocking([dialog, start] { return dialog->choose(kFolderDialogTitle, start); });
    // This failure is the blocking job's own; an empty result from the dialog answers null
    // instead.
    if (!chosen) return fail(CommandError::make("os", chosen.error().description));
    if (!*chosen) return kNull;
    // The chosen path becomes a JSON string. A name that is not valid UTF-8 makes `dump` throw,
    // and `run` rejects with that text.
    return dump(json((*chosen)->string()));
  }

  Reply open_logs() {
    if (!c_.opener) return missing_state("the opener");
    if (c_.log_dir.empty()) return missing_state("the log folder");
    // A folder that cannot be made still goes to the opener: its failure is the answer.
    std::error_code ignored;
    // Errors from creating the folder are ignored; the opener's own failure then becomes the
    // answer.
    std::filesystem::create_directories(c_.log_dir, ignored);
    if (auto ok = c_.opener->open(c_.log_dir.string()); !ok) return fail(opener_error(ok.error()));
    return kNull;
  }

  const CommandContext& c_;
  std::string_view name_;
};

}  // namespace

// The same code runs on the calling thread for sync commands and on a pool thread for async ones.
void CommandDispatcher::run(const Request& request) const {
  Responder& out = *request.responder;
  try {
    auto args = parse_args(request.name, request.args);
    // When parsing fails, `Bodies` is never built and the parse refusal becomes the reply.
    Reply reply = args ? Bodies(context_, request.name).run(*args) : Reply(std::unexpected(args.error()));
    if (reply) {
      out.resolve(std::move(*reply));
    } else if (auto* e = std::get_if<CommandError>(&reply.error())) {
      out.reject(*e);
    } else {
      out.reject_text(std::get<PlainText>(reply.error()).text);
    }
  } catch (const std::exception& e) {
    // A reply that cannot be written (a folder name that is not UTF-8) or a launcher method
    // that threw: the page still gets its answer.
    out.reject_text(e.what());
  }
}

}  // namespace ravn::launcher::commands

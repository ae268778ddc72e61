#include "ravn-engine/error/engine_error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "ravn-core/overloaded/overloaded.hpp"

namespace ravn {

namespace {

// Builds "Name { a: x, b: y }" or, pretty, "Name {\n    a: x,\n    b: y,\n}".
std::string braces(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields, bool pretty) {
  std::string out(name);
  if (pretty) {
    out += " {\n";
    for (const auto& [k, val] : fields) out += fmt::format("    {}: {},\n", k, val);
    out += "}";
  } else {
    out += " { ";
    bool first = true;
    for (const auto& [k, val] : fields) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}: {}", k, val);
    }
    out += " }";
  }
  return out;
}

// Builds "Name(x)" or, pretty, "Name(\n    x,\n)".
std::string parens(std::string_view name, const std::string& payload, bool pretty) {
  if (pretty) return fmt::format("{}(\n    {},\n)", name, payload);
  return fmt::format("{}({})", name, payload);
}
}  // namespace

EngineError EngineError::io(std::filesystem::path path, IoError source) {
  return Io{std::move(path), std::move(source)};
}
EngineError EngineError::io(std::filesystem::path path, IoErrorKind kind, std::string message) {
  return Io{std::move(path), IoError{kind, std::move(message)}};
}
EngineError EngineError::unsafe_location(std::string text) { return UnsafeLocation{std::move(text)}; }

std::string EngineError::code() const {
  return std::visit(overloaded{
                        [](const Network&) -> std::string { return "network"; },
                        [](const Http& e) -> std::string { return fmt::format("http_{}", e.status); },
                        [](const NotFound&) -> std::string { return "not_found"; },
                        [](const Core& e) -> std::string { return std::string(e.error.code()); },
                        [](const Io&) -> std::string { return "io"; },
                        [](const Conflicts&) -> std::string { return "conflicts"; },
                        [](const InsufficientSpace&) -> std::string { return "insufficient_space"; },
                        [](const GameRunning&) -> std::string { return "game_running"; },
                        [](const Busy&) -> std::string { return "busy"; },
                        [](const Cancelled&) -> std::string { return "cancelled"; },
                        [](const Paused&) -> std::string { return "paused"; },
                        [](const Integrity&) -> std::string { return "integrity"; },
                        [](const UnsafeLocation&) -> std::string { return "unsafe_location"; },
                        [](const WrongGame&) -> std::string { return "wrong_game"; },
                        [](const NotInstalled&) -> std::string { return "not_installed"; },
                        [](const LauncherTooOld&) -> std::string { return "launcher_too_old"; },
                        [](const InjectedCrash&) -> std::string { return "injected_crash"; },
                    },
                    v);
}

std::string EngineError::display() const {
  return std::visit(
      overloaded{
          [](const Network& e) { return fmt::format("network error: {}", e.text); },
          [](const Http& e) {
            std::string out = fmt::format("server returned HTTP {}", e.status);
            if (e.code) out += fmt::format(" ({})", *e.code);
            return out;
          },
          [](const NotFound&) { return std::string("not found or not authorised"); },
          [](const Core& e) { return e.error.display(); },
          [](const Io& e) { return fmt::format("I/O error at {}: {}", e.path.string(), e.source.message); },
          [](const Conflicts& e) {
            return fmt::format("{} existing file(s) would be overwritten", e.paths.size());
          },
          [](const InsufficientSpace& e) {
            return fmt::format("not enough disk space: need {} bytes, {} available", e.needed, e.available);
          },
          [](const GameRunning&) { return std::string("the game is running; close it first"); },
          [](const Busy&) {
            return std::string("another operation is already in progress for this installation");
          },
          [](const Cancelled&) { return std::string("operation cancelled"); },
          [](const Paused&) { return std::string("operation paused"); },
          [](const Integrity& e) { return fmt::format("downloaded data failed verification: {}", e.text); },
          [](const UnsafeLocation& e) { return fmt::format("unsafe install location: {}", e.text); },
          [](const WrongGame& e) {
            return fmt::format("installation is for a different game ({})", e.game_id);
          },
          [](const NotInstalled&) { return std::string("not installed"); },
          [](const LauncherTooOld& e) {
            return fmt::format("this release requires RavnLauncher {} or newer", e.version);
          },
          [](const InjectedCrash& e) { return fmt::format("simulated crash at {}", e.label); },
      },
      v);
}

std::string EngineError::debug(bool pretty) const {
  auto q = [](std::string_view s) { return quote_untrusted(s); };
  return std::visit(
      overloaded{
          [&](const Network& e) { return parens("Network", q(e.text), pretty); },
          [&](const Http& e) {
            return braces("Http",
                          {{"status", fmt::format("{}", e.status)},
                           {"code", e.code ? fmt::format("Some({})", q(*e.code)) : std::string("None")}},
                          pretty);
          },
          [&](const NotFound&) { return std::string("NotFound"); },
          [&](const Core& e) { return parens("Core", e.error.debug(), pretty); },
          [&](const Io& e) {
            return braces("Io", {{"path", q(e.path.string())}, {"source", e.source.debug()}}, pretty);
          },
          [&](const Conflicts& e) {
            std::string list = "[";
            for (std::size_t i = 0; i < e.paths.size(); ++i) {
              if (i) list += ", ";
              list += q(e.paths[i]);
            }
            list += "]";
            return parens("Conflicts", list, pretty);
          },
          [&](const InsufficientSpace& e) {
            return braces(
                "InsufficientSpace",
                {{"needed", fmt::format("{}", e.needed)}, {"available", fmt::format("{}", e.available)}},
                pretty);
          },
          [&](const GameRunning&) { return std::string("GameRunning"); },
          [&](const Busy&) { return std::string("Busy"); },
          [&](const Cancelled&) { return std::string("Cancelled"); },
          [&](const Paused&) { return std::string("Paused"); },
          [&](const Integrity& e) { return parens("Integrity", q(e.text), pretty); },
          [&](const UnsafeLocation& e) { return parens("UnsafeLocation", q(e.text), pretty); },
          [&](const WrongGame& e) { return parens("WrongGame", q(e.game_id), pretty); },
          [&](const NotInstalled&) { return std::string("NotInstalled"); },
          [&](const LauncherTooOld& e) { return parens("LauncherTooOld", q(e.version), pretty); },
          [&](const InjectedCrash& e) { return parens("InjectedCrash", q(e.label), pretty); },
      },
      v);
}

bool EngineError::retryable() const {
  // A name or path too long for the system stays too long however often it is tried.
  if (const Io* e = get<Io>(); e != nullptr && e->source.os_code == ENAMETOOLONG) return false;
  return is<Network>() || is<Http>() || is<Io>() || is<InsufficientSpace>() || is<GameRunning>() ||
         is<Busy>() || is<Integrity>();
}

const IoError* EngineError::cause() const {
  if (const auto* io = get<Io>()) return &io->source;
  return nullptr;
}

}  // namespace ravn

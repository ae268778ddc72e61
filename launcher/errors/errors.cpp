#include "launcher/errors/errors.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

namespace {

struct RefusalText {
  Refusal refusal;
  std::string_view code;
  std::string_view message;
};

// Indexed by the enumeration's value; a test checks that every refusal sits at its place.
constexpr std::array<RefusalText, kRefusalCount> kRefusals{{
    {Refusal::TooManyShortcuts, "invalid", "Too many shortcuts."},
    {Refusal::UnknownAction, "invalid", "unknown action"},
    {Refusal::LibraryNotAbsolute, "invalid", "The library folder must be an absolute path."},
    {Refusal::ConcurrencyRange, "invalid", "Parallel downloads must be between 1 and 8."},
    {Refusal::BandwidthTooLarge, "invalid", "Bandwidth limit is too large."},
    {Refusal::OperationRunning, "busy", "An operation is already running for this game."},
    {Refusal::WaitForOperation, "busy", "Wait for the current operation to finish."},
    {Refusal::DownloadsActive, "busy", "Finish or pause game downloads before updating RavnLauncher."},
    {Refusal::NothingToPause, "idle", "Nothing to pause."},
    {Refusal::NothingToResume, "idle", "Nothing to resume."},
    {Refusal::NothingToResolve, "idle", "Nothing to resolve."},
    {Refusal::NotInstalled, "not_installed", "This game isn't installed."},
    {Refusal::ChannelUnavailable, "not_found", "This channel isn't available."},
    {Refusal::NoRelease, "no_release", "Nothing has been released on this channel yet."},
    {Refusal::AlreadyRunning, "running", "The game is already running."},
    {Refusal::ForeignLink, "forbidden", "That link isn't part of this game's information."},
    {Refusal::NotesNotText, "integrity", "Release notes aren't valid text."},
    {Refusal::NoLauncherUpdate, "no_update", "No launcher update is available."},
    {Refusal::UpdateFailed, "update_failed",
     "Couldn't check for or download the launcher update. Try again later."},
    {Refusal::UpdateRejected, "update_rejected",
     "The launcher update points to an unexpected location and was ignored."},
    {Refusal::NoUpdateKey, "update_failed",
     "This copy of RavnLauncher was built without an update key, so it can't update itself."},
    {Refusal::SettingsUnreadable, "settings_unreadable",
     "Your saved settings couldn't be read, so this change wasn't saved. Check that settings.json in the "
     "launcher's data folder can be read, then try again."},
}};

const RefusalText& entry(Refusal refusal) { return kRefusals[static_cast<std::size_t>(refusal)]; }

}  // namespace

std::string_view refusal_code(Refusal refusal) { return entry(refusal).code; }
std::string_view refusal_message(Refusal refusal) { return entry(refusal).message; }

CommandError CommandError::make(std::string_view code, std::string_view message) {
  return CommandError{std::string(code), std::string(message)};
}

CommandError CommandError::of(Refusal refusal) {
  return make(refusal_code(refusal), refusal_message(refusal));
}

CommandError CommandError::from_engine(EngineError error) {
  CommandError out{error.code(), user_message(error)};
  return out;
}

CommandError CommandError::invalid_id(const CoreError& error) { return make("invalid", error.display()); }

CommandError CommandError::shortcut_failed(std::string_view text) {
  return make("os", "Couldn't create the shortcut: " + std::string(text));
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // printf rounds the exact binary value to the nearest tenth, ties to even.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return std::string(buffer) + " " + std::string(kUnits[unit]);
}

std::string user_message(const EngineError& error) {
  using E = EngineError;
  if (error.is<E::Network>())
    return "Couldn't reach the download server. Check your connection and try again.";
  if (const auto* http = error.get<E::Http>()) {
    if (http->status == 429) return "The server is busy. Try again in a minute.";
    return "The download server had a problem. Try again later.";
  }
  if (error.is<E::NotFound>()) return "This game or channel isn't available to you.";
  if (const auto* core = error.get<E::Core>()) {
    if (core->error.is<CoreError::SequenceRollback>() || core->error.is<CoreError::SequenceConflict>())
      return "The server sent outdated or conflicting release information, so it was rejected.";
    if (core->error.is<CoreError::UnauthorizedDowngrade>())
      return "The offered build is older than yours and isn't an approved rollback.";
    return "Release information failed verification and was rejected.";
  }
  // Holds over the general I/O sentence, without figures: where file entries or a quota ran
  // out, the free bytes still show room.
  if (fsx::is_out_of_space(error))
    return "The disk or your disk quota is full. Free some space, then try again.";
  if (error.is<E::Io>())
    return "A file couldn't be read or written. Make sure the install folder is accessible.";
  if (const auto* c = error.get<E::Conflicts>())
    return std::to_string(c->paths.size()) + " existing item(s) are in the way.";
  if (const auto* s = error.get<E::InsufficientSpace>())
    return "Not enough disk space: " + size_text(s->needed) + " needed, " + size_text(s->available) +
           " free.";
  return error.display();
}

CommandError opener_error(std::string_view text) { return CommandError::make("os", text); }

CommandError update_error(std::string_view text) {
  runtime::log(runtime::LogLevel::Warn, "ravn_launcher_lib::updater", "launcher update failed",
               nlohmann::ordered_json{{"error", std::string(text)}});
  return CommandError::of(Refusal::UpdateFailed);
}

nlohmann::ordered_json serialize_command_error(CommandError error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = std::move(error.code);
  out["message"] = std::move(error.message);
  return out;
}

OperationError OperationError::from_error(EngineError error) {
  const bool retryable = error.retryable();
  return OperationError{error.code(), user_message(error), retryable};
}

}  // namespace ravn::launcher

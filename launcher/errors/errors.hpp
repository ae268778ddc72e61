// The launcher's failures as the page sees them.
//
// `CommandError` is the one rejection of a page command: a snake_case code word the page
// branches on and a sentence it shows. The launcher's own refusals come from one table
// (`Refusal`, below); an engine failure becomes a CommandError exactly once, where it
// arrives, through `CommandError::from_engine`:
//
//   if (auto r = engine.verify(root, cb); !r) return
//   std::unexpected(CommandError::from_engine(std::move(r.error())));
//   ...
//   return std::unexpected(CommandError::of(Refusal::NothingToPause));   // "idle" "Nothing to pause."
//
// `OperationError` is the failure a title's view carries after its last run: the engine's
// code word, the user sentence and whether retrying can help.
//
// User sentences (`user_message`), by engine failure:
//   Network                      "Couldn't reach the download server. Check your connection and try again."
//   Http 429                     "The server is busy. Try again in a minute."
//   Http other                   "The download server had a problem. Try again later."
//   NotFound                     "This game or channel isn't available to you."
//   Core sequence rollback or conflict
//                                "The server sent outdated or conflicting release information, so it was
//                                rejected."
//   Core unauthorized downgrade  "The offered build is older than yours and isn't an approved rollback."
//   Core any other kind          "Release information failed verification and was rejected."
//   Io of kind DiskFull          "The disk or your disk quota is full. Free some space, then try again."
//                                (no figures: the free bytes may show room when file entries or a quota
//                                ran out)
//   Io any other kind            "A file couldn't be read or written. Make sure the install folder is
//                                accessible."
//   Conflicts                    "{n} existing item(s) are in the way."
//   InsufficientSpace            "Not enough disk space: {needed} needed, {free} free." (sizes by size_text)
//   every other kind             the engine's own display text, unchanged
//
// Everything here is pure (no lock, any thread) except `update_error`, which logs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ravn-engine/error/engine_error.hpp"

namespace ravn::launcher {

// The launcher's own refusals. Code and message of each come from the table in errors.cpp.
enum class Refusal : std::uint8_t {
  TooManyShortcuts,    // invalid "Too many shortcuts."
  UnknownAction,       // invalid "unknown action"
  LibraryNotAbsolute,  // invalid "The library folder must be an absolute path."
  ConcurrencyRange,    // invalid "Parallel downloads must be between 1 and 8."
  BandwidthTooLarge,   // invalid "Bandwidth limit is too large."
  OperationRunning,    // busy "An operation is already running for this game."
  WaitForOperation,    // busy "Wait for the current operation to finish."
  DownloadsActive,     // busy "Finish or pause game downloads before updating RavnLauncher."
  NothingToPause,      // idle "Nothing to pause."
  NothingToResume,     // idle "Nothing to resume."
  NothingToResolve,    // idle "Nothing to resolve."
  NotInstalled,        // not_installed "This game isn't installed."
  ChannelUnavailable,  // not_found "This channel isn't available."
  NoRelease,           // no_release "Nothing has been released on this channel yet."
  AlreadyRunning,      // running "The game is already running."
  ForeignLink,         // forbidden "That link isn't part of this game's information."
  NotesNotText,        // integrity "Release notes aren't valid text."
  NoLauncherUpdate,    // no_update "No launcher update is available."
  UpdateFailed,        // update_failed "Couldn't check for or download the launcher update. Try again later."
  UpdateRejected,  // update_rejected "The launcher update points to an unexpected location and was ignored."
  NoUpdateKey,     // update_failed "This copy of RavnLauncher was built without an update key, so it can't
                   // update itself."
  SettingsUnreadable,  // settings_unreadable "Your saved settings couldn't be read, so this change
                       // wasn't saved. Check that settings.json in the launcher's data folder can be
                       // read, then try again."
};
inline constexpr std::size_t kRefusalCount = 22;

// The highest parallel-download count a user may choose (the text of ConcurrencyRange).
inline constexpr std::uint32_t kMaxDownloadConcurrencySetting = 8;

struct CommandError {
  std::string code;
  std::string message;

  // Copies both texts.
  static CommandError make(std::string_view code, std::string_view message);
  // One of the launcher's own refusals.
  static CommandError of(Refusal refusal);
  // Code `EngineError::code`, message `user_message`; the engine error is consumed.
  static CommandError from_engine(EngineError error);
  // "invalid" with the identifier rule's display text ("invalid game: ... is not a valid
  // identifier"), for a game or channel id the page sent.
  static CommandError invalid_id(const CoreError& error);
  // "os" "Couldn't create the shortcut: {text}".
  static CommandError shortcut_failed(std::string_view text);

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The code word and message of a refusal (the table itself).
std::string_view refusal_code(Refusal refusal);
std::string_view refusal_message(Refusal refusal);

// The user sentence for an engine failure (table above).
std::string user_message(const EngineError& error);

// A byte count as the user reads it: "512 B" below 1024, otherwise the value in KB, MB, GB
// or TB (at most TB) with one decimal, e.g. "1.5 GB". The unit is chosen on the exact value
// and the tenth rounds half to even, so 1,048,575 bytes are "1024.0 KB".
std::string size_text(std::uint64_t bytes);

// A failure of the window shell's opener: "os" with the opener's own text, nothing logged.
CommandError opener_error(std::string_view text);
// A failure of the launcher's self-update: logs WARN "launcher update failed" (field
// `error` = `text`, target ravn_launcher_lib::updater) and returns UpdateFailed; the user
// never sees the updater's own text.
CommandError update_error(std::string_view text);

// The rejection value of a failed command: {"code": ..., "message": ...}, nothing else.
nlohmann::ordered_json serialize_command_error(CommandError error);

// The failure of a title's last run, as its view carries it.
struct OperationError {
  std::string code;
  std::string message;
  bool retryable = false;

  // Code `EngineError::code`, message `user_message`, retryable as `EngineError::retryable`
  // (network, HTTP, I/O, space, running game, busy and integrity are, but not an I/O failure
  // for a name or path too long for the system; the rest are not).
  static OperationError from_error(EngineError error);

  friend bool operator==(const OperationError&, const OperationError&) = default;
};

}  // namespace ravn::launcher

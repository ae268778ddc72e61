// Changing the user settings: the one way settings.json changes after start.
//
//   auto saved = update_settings(*launcher, patch);   // patch: the eight fields, each optional
//
// The patch type is the command layer's (any record with the eight optional members
// library_dir, auto_update_games, auto_update_launcher, download_concurrency,
// bandwidth_limit_kbps, launch_on_startup, close_to_tray, notifications).
//
// A run whose settings.json was left unread at start (LauncherState::saved_settings_unread)
// reads it again first (load_settings, with its WARN lines): settings read from it are what
// the change applies to, and what the run holds once the change is saved; a file missing by
// now, or of bad content and so moved aside, leaves the run's settings as the base.
//
// Refusals, in this order (state and engine unchanged, settings.json not written, though
// the read again may have moved it aside; nothing published):
//   settings.json left unread again    settings_unreadable "Your saved settings couldn't be
//                                      read, so this change wasn't saved. Check that
//                                      settings.json in the launcher's data folder can be
//                                      read, then try again."
//   libraryDir not absolute            invalid "The library folder must be an absolute path."
//   libraryDir not UTF-8               invalid "The folder name isn't valid text."
//   downloadConcurrency outside 1..8   invalid "Parallel downloads must be between 1 and 8."
//   bandwidthLimitKbps > 10,000,000    invalid "Bandwidth limit is too large."
//   a new libraryDir (neither the current one nor <local>/Library) refused by the
//   install-folder rules               unsafe_location with its user message
//   settings.json cannot be written    io with its user message
// Success writes settings.json (also for an empty patch), hands the download limits to the
// engine, replaces the settings (and ends saved_settings_unread), publishes the snapshot and
// returns the saved settings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "launcher/core/launcher.hpp"

namespace ravn::launcher {

inline constexpr std::uint64_t kMaxBandwidthLimitKbps = 10'000'000;

// The settings a page asks to change; an absent or null key changes nothing.
struct SettingsChange {
  std::optional<std::string> library_dir;
  std::optional<bool> auto_update_games;
  std::optional<bool> auto_update_launcher;
  std::optional<std::uint32_t> download_concurrency;
  std::optional<std::uint64_t> bandwidth_limit_kbps;
  std::optional<bool> launch_on_startup;
  std::optional<bool> close_to_tray;
  std::optional<bool> notifications;
  friend bool operator==(const SettingsChange&, const SettingsChange&) = default;
};

// The merged settings, or the refusal (code invalid) of the first failing check.
std::expected<Settings, CommandError> validate_settings_change(const Settings& current,
                                                               const SettingsChange& change);

std::expected<Settings, CommandError> update_settings(Launcher& launcher, const SettingsChange& change);

}  // namespace ravn::launcher

// The launcher's folders and its user settings.
//
// `LauncherConfig` names the launcher's own folders; on this platform they follow the XDG
// base directories (`xdg_config`), made absolute at start:
//   data_dir   $XDG_DATA_HOME/RavnLauncher   (else ~/.local/share/RavnLauncher): settings.json,
//              games/<gameId>.json, trust/highwater.json, and the default library folder
//              Library (the local folder's data: a cache cleaner must never take games)
//   local_dir  $XDG_CACHE_HOME/RavnLauncher  (else ~/.cache/RavnLauncher): caches only,
//              cache/catalog.json and cache/assets/<sha256>
//   state_dir  $XDG_STATE_HOME/RavnLauncher  (else ~/.local/state/RavnLauncher): the logs and
//              the single-instance folder when there is no runtime folder
//   instance_dir()  $XDG_RUNTIME_DIR/RavnLauncher when that variable is absolute: the
//              single-instance guard's lock files and socket
// Earlier versions put the default library under local_dir; a library setting that names it
// is kept as it is, and install folders below it stay allowed (`library_below_own`).
//
// `Settings` are the eight user settings. Their JSON form (settings.json, the snapshot, the
// reply of update_settings) is one object with the keys in field order:
//   {"libraryDir": "/home/u/.cache/RavnLauncher/Library", "autoUpdateGames": true,
//    "autoUpdateLauncher": true, "downloadConcurrency": 4, "bandwidthLimitKbps": 0,
//    "launchOnStartup": false, "closeToTray": true, "notifications": true}
//
// Reading settings.json (`load_settings`): keys match exactly, unknown keys are skipped, a
// missing key takes its default, values are not range-tested. The launcher never destroys
// settings a user saved, so a file that gives no settings is treated by why (the run uses
// the defaults in every case; SettingsOrigin names the case):
//   - Missing: silently.
//   - Bad content, MovedAside: the file is renamed to the first free name of
//     settings.corrupt, settings.corrupt.2, ... settings.corrupt.100 (kMaxSettingsAsideCopies),
//     never replacing an earlier copy, and one WARN "settings.json unreadable; moving it
//     aside" is logged (fields `error`, and `aside`: the name taken).
//   - A read that may pass next time, or bad content that could not be moved aside,
//     LeftInPlace: the file stays where it is and one WARN "settings.json could not be read;
//     using the defaults and leaving it in place" is logged (field `error`; for bad content
//     also `aside_error`: the rename's failure, or "every name from settings.corrupt to
//     settings.corrupt.100 is taken"). A run that began so reads the file again before it
//     saves (update_settings), so that no save overwrites the user's file unseen.
// Bad content is what the open finds there, not how the read went: what the open holds is
// not a regular file (error "... Is a directory (os error 21)" for a folder, "... Not a
// regular file" for a FIFO, socket or device, never waited on), is larger than
// kMaxSettingsBytes ("... {} bytes, more than the 1048576 bytes allowed", refused before it
// is read), or is not a settings object (not JSON, a wrong type, a key twice, null for
// libraryDir, a negative or fractional number). Any other failure (access refused, an I/O
// error, no descriptor left) may pass. The file is opened once, without waiting, and a link
// there is followed (users keep their settings behind one). The WARN lines have target
// ravn_launcher_lib::launcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ravn-core/json/json.hpp"
#include "ravn-engine/error/engine_error.hpp"

namespace ravn::launcher {

// The target of the launcher core's log records.
inline constexpr std::string_view kLauncherLogTarget = "ravn_launcher_lib::launcher";

// The launcher's own version, given to the engine and shown to the page.
inline constexpr std::string_view kAppVersion = "0.1.5";

// How many names a settings.json of bad content may be moved aside to: settings.corrupt,
// then settings.corrupt.2 up to settings.corrupt.{this}.
inline constexpr std::uint32_t kMaxSettingsAsideCopies = 100;

// The largest settings.json read: the eight settings take a few hundred bytes beside the
// library folder's path.
inline constexpr std::uint64_t kMaxSettingsBytes = 1U << 20;

struct LauncherConfig {
  std::filesystem::path data_dir;
  std::filesystem::path local_dir;
  std::optional<std::filesystem::path> desktop_dir;
  std::optional<std::filesystem::path> start_menu_dir;
  std::filesystem::path state_dir;  // logs; empty when unknown

  std::filesystem::path settings_path() const { return data_dir / "settings.json"; }
  std::filesystem::path games_dir() const { return data_dir / "games"; }
  std::filesystem::path highwater_path() const { return data_dir / "trust" / "highwater.json"; }
  std::filesystem::path catalog_cache_path() const { return local_dir / "cache" / "catalog.json"; }
  std::filesystem::path assets_dir() const { return local_dir / "cache" / "assets"; }
  std::filesystem::path default_library() const { return data_dir / "Library"; }
  // The single-instance guard's folder (its lock files and socket):
  // $XDG_RUNTIME_DIR/RavnLauncher, else "instance" in state_dir, or in data_dir when the
  // state folder is unknown (platform::instance_socket_dir).
  std::filesystem::path instance_dir() const;
  // Where earlier versions put the default library.
  std::filesystem::path earlier_default_library() const { return local_dir / "Library"; }
  // The library folder inside the launcher's own folders below which install folders are
  // allowed, for the library setting `library_dir`: the earlier default while the setting
  // names it, else the default.
  std::filesystem::path library_below_own(const std::filesystem::path& library_dir) const;
};

// Environment lookup, replaceable for tests.
using GetEnv = std::optional<std::string> (*)(const char* name);
std::optional<std::string> process_env(const char* name);

// The folders from the XDG variables (a relative value is ignored, as the XDG base-directory
// rules ask) with HOME as the fallback. desktop_dir is $XDG_DESKTOP_DIR or
// ~/Desktop (the program asks the desktop's own folder list first); start_menu_dir is
// $XDG_DATA_HOME/applications. None when HOME is unknown and no variable names a folder.
std::optional<LauncherConfig> xdg_config(GetEnv env = &process_env);

struct Settings {
  std::filesystem::path library_dir;
  bool auto_update_games = true;
  bool auto_update_launcher = true;
  std::uint32_t download_concurrency = 4;
  std::uint64_t bandwidth_limit_kbps = 0;
  bool launch_on_startup = false;
  bool close_to_tray = true;
  bool notifications = true;

  friend bool operator==(const Settings&, const Settings&) = default;
};

nlohmann::ordered_json settings_to_json(const Settings& settings);
// Reads a settings object (rules above) from the whole text.
json::Result<Settings> parse_settings(std::string_view text);
// How load_settings came by its settings (rules above).
enum class SettingsOrigin : std::uint8_t {
  File,         // read from settings.json
  Missing,      // no settings.json: the defaults
  MovedAside,   // bad content, moved aside: the defaults
  LeftInPlace,  // not read, or not movable aside, and left where it is: the defaults
};

struct LoadedSettings {
  Settings settings;
  SettingsOrigin origin = SettingsOrigin::Missing;
};

// settings.json of the folder, as described above; never fails. An empty libraryDir
// becomes `default_library` (memory only).
LoadedSettings load_settings(const std::filesystem::path& settings_path,
                             const std::filesystem::path& default_library);
// Writes settings.json atomically (pretty, two-space indent). Io on failure.
EngineResult<void> save_settings(const std::filesystem::path& settings_path, const Settings& settings);

// The engine's view of two settings: the concurrency clamped into 1..=16, and the limit in
// bytes per second (0 = unlimited).
std::uint64_t engine_concurrency(std::uint32_t setting);
std::uint64_t engine_rate_bytes(std::uint64_t kbps);

}  // namespace ravn::launcher

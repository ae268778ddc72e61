/*
 * Finds the launcher's folders from environment variables, and reads, writes and converts the user
 * settings. xdg_config builds a LauncherConfig through a replaceable GetEnv lookup, and its path
 * helpers then name each file. load_settings reads settings.json into the SettingsFile mirror
 * described by its json::Record. It turns each failure into a SettingsOrigin and sends bad content
 * through move_aside. save_settings writes what settings_to_json builds, and engine_concurrency
 * and engine_rate_bytes turn two settings into the engine's units.
 */
#include "launcher/config/config.hpp"

#include <cstdlib>
#include <limits>

#include "platform/fs/fs.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "ravn-engine/folders/install_root_rules.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

namespace {

// The parsing target for settings.json. A missing key leaves the member initializer in place, so
// these must stay equal to those of Settings, or {} would no longer read as the defaults.
// library_dir is a string here and becomes a path only in parse_settings.
struct SettingsFile {
  std::string library_dir;
  bool auto_update_games = true;
  bool auto_update_launcher = true;
  std::uint32_t download_concurrency = 4;
  std::uint64_t bandwidth_limit_kbps = 0;
  bool launch_on_startup = false;
  bool close_to_tray = true;
  bool notifications = true;
};

}  // namespace
}  // namespace ravn::launcher

template <>
struct ravn::json::Record<ravn::launcher::SettingsFile> : ravn::json::Lenient {
  using S = ravn::launcher::SettingsFile;
  static constexpr std::string_view name = "Settings";
  static constexpr bool array_form = false;
  // Every key is optional, so an absent key keeps its SettingsFile initializer. The names must
  // match the keys settings_to_json writes, or a saved file would not read back.
  static constexpr auto fields = std::tuple{optional_field("libraryDir", &S::library_dir),
                                            optional_field("autoUpdateGames", &S::auto_update_games),
                                            optional_field("autoUpdateLauncher", &S::auto_update_launcher),
                                            optional_field("downloadConcurrency", &S::download_concurrency),
                                            optional_field("bandwidthLimitKbps", &S::bandwidth_limit_kbps),
                                            optional_field("launchOnStartup", &S::launch_on_startup),
                                            optional_field("closeToTray", &S::close_to_tray),
                                            optional_field("notifications", &S::notifications)};
};

namespace ravn::launcher {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at start
  // An empty value counts as unset, the same as an absent variable.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<LauncherConfig> xdg_config(GetEnv env) {
  // A variable the lookup does not give, or one whose value is relative, yields nothing.
  const auto absolute = [&](const char* name) -> std::optional<std::filesystem::path> {
    auto v = env(name);
    if (!v) return std::nullopt;
    std::filesystem::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
  };
  const auto home = absolute("HOME");
  auto data = user_base_folder(UserBase::Data, env);
  auto cache = user_base_folder(UserBase::Cache, env);
  auto state = user_base_folder(UserBase::State, env);
  // The data and cache folders are required. Without a state folder, state_dir stays empty, and
  // instance_dir then falls back to data_dir.
  if (!data || !cache) return std::nullopt;
  LauncherConfig c;
  c.data_dir = (*data / "RavnLauncher").lexically_normal();
  c.local_dir = (*cache / "RavnLauncher").lexically_normal();
  if (state) c.state_dir = (*state / "RavnLauncher").lexically_normal();
  if (auto desk = absolute("XDG_DESKTOP_DIR"))
    c.desktop_dir = *desk;
  else if (home)
    c.desktop_dir = *home / "Desktop";
  c.start_menu_dir = (*data / "applications").lexically_normal();
  return c;
}

std::filesystem::path LauncherConfig::instance_dir() const {
  return platform::instance_socket_dir(state_dir.empty() ? data_dir : state_dir);
}

std::filesystem::path LauncherConfig::library_below_own(const std::filesystem::path& library_dir) const {
  const auto earlier = earlier_default_library();
  // Both sides are compared lexically normalized, so /c/RavnLauncher/./Library matches a local_dir
  // of /c/RavnLauncher, and no link is resolved. On a match the earlier default is returned as
  // built, not in the caller's spelling.
  if (library_dir.lexically_normal() == earlier.lexically_normal()) return earlier;
  return default_library();
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["libraryDir"] = s.library_dir.string();
  j["autoUpdateGames"] = s.auto_update_games;
  j["autoUpdateLauncher"] = s.auto_update_launcher;
  j["downloadConcurrency"] = s.download_concurrency;
  j["bandwidthLimitKbps"] = s.bandwidth_limit_kbps;
  j["launchOnStartup"] = s.launch_on_startup;
  j["closeToTray"] = s.close_to_tray;
  j["notifications"] = s.notifications;
  return j;
}

json::Result<Settings> parse_settings(std::string_view text) {
  // read_document applies the Record description above. A wrong type, a duplicate key, a number
  // outside the field's range or trailing text comes back as the error.
  auto file = json::read_document<SettingsFile>(text);
  if (!file) return std::unexpected(file.error());
  Settings s;
  s.library_dir = file->library_dir;
  s.auto_update_games = file->auto_update_games;
  s.auto_update_launcher = file->auto_update_launcher;
  s.download_concurrency = file->download_concurrency;
  s.bandwidth_limit_kbps = file->bandwidth_limit_kbps;
  s.launch_on_startup = file->launch_on_startup;
  s.close_to_tray = file->close_to_tray;
  s.notifications = file->notifications;
  return s;
}

namespace {

constexpr std::string_view kSettingsLeftInPlace =
    "settings.json could not be read; using the defaults and leaving it in place";

// Failures that say what the open found there (a folder, a FIFO, socket or device, a file
// over the limit), as against a read that may pass next time (access refused, EIO, out of
// descriptors): only the former are the file's content.
bool is_content_refusal(const platform::IoError& e) {
  return e.kind == platform::IoErrorKind::InvalidData || platform::is_not_regular_refusal(e);
}

// Renames settings.json to the first free name of settings.corrupt, settings.corrupt.2, ...
// settings.corrupt.{kMaxSettingsAsideCopies}, never replacing one: each may hold settings a
// user saved. The name taken, or why none was.
std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& path) {
  auto first = path;
  // settings.json becomes settings.corrupt, and later candidates append .2, .3 and so on to that
  // name.
  first.replace_extension("corrupt");
  for (std::uint32_t n = 1; n <= kMaxSettingsAsideCopies; ++n) {
    auto aside = first;
    if (n > 1) aside += "." + std::to_string(n);
    auto renamed = platform::rename_no_replace(path, aside);
    if (renamed) return aside;
    // Only an existing target moves on to the next number. Any other rename failure ends the
    // search at once with that error, so an access refusal on settings.corrupt never tries
    // settings.corrupt.2.
    if (renamed.error().kind != platform::IoErrorKind::AlreadyExists)
      return std::unexpected(EngineError::io(aside, renamed.error()).display());
  }
  const std::string name = first.filename().string();
  return std::unexpected("every name from " + name + " to " + name + "." +
                         std::to_string(kMaxSettingsAsideCopies) + " is taken");
}

}  // namespace

LoadedSettings load_settings(const std::filesystem::path& path,
                             const std::filesystem::path& default_library) {
  LoadedSettings loaded;
  // A file over kMaxSettingsBytes is refused by the read itself and arrives here as a content
  // refusal.
  auto bytes = platform::read_file(path, kMaxSettingsBytes);
  std::optional<std::string> bad_content;
  if (!bytes) {
    const platform::IoError& e = bytes.error();
    if (e.kind == platform::IoErrorKind::NotFound) {
      loaded.origin = SettingsOrigin::Missing;
    } else if (is_content_refusal(e)) {
      bad_content = EngineError::io(path, e).display();
    } else {
      loaded.origin = SettingsOrigin::LeftInPlace;
      runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, kSettingsLeftInPlace,
                   nlohmann::ordered_json{{"error", EngineError::io(path, e).display()}});
    }
  } else if (auto parsed = parse_settings(*bytes)) {
    loaded.settings = std::move(*parsed);
    loaded.origin = SettingsOrigin::File;
  } else {
    // The parse error is wrapped as an InvalidData I/O error on the path, so the logged text names
    // the file as read failures do.
    bad_content = EngineError::io(path, platform::IoErrorKind::InvalidData, parsed.error().full()).display();
  }
  // Only content problems reach here. The settings stay at their defaults whether or not the
  // rename works, and the origin records which happened.
  if (bad_content) {
    auto aside = move_aside(path);
    if (aside) {
      loaded.origin = SettingsOrigin::MovedAside;
      runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "settings.json unreadable; moving it aside",
                   nlohmann::ordered_json{{"error", *bad_content}, {"aside", aside->string()}});
    } else {
      loaded.origin = SettingsOrigin::LeftInPlace;
      runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, kSettingsLeftInPlace,
                   nlohmann::ordered_json{{"error", *bad_content}, {"aside_error", aside.error()}});
    }
  }
  // Runs for every origin, including a file whose libraryDir is absent or empty. Only the returned
  // value changes; the file is not rewritten.
  if (loaded.settings.library_dir.empty()) loaded.settings.library_dir = default_library;
  return loaded;
}

EngineResult<void> save_settings(const std::filesystem::path& path, const Settings& settings) {
  return fsx::write_json(path, settings_to_json(settings));
}

std::uint64_t engine_concurrency(std::uint32_t setting) {
  // 0 is raised to 1 and anything above 16 is capped, so 40 gives 16.
  if (setting == 0) return 1;
  return setting > 16 ? 16 : setting;
}

std::uint64_t engine_rate_bytes(std::uint64_t kbps) {
  // Multiplying by 1024 above max/1024 would wrap, so such limits saturate at the largest value
  // instead. For example, 500 gives 512000.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 1024;
  return kbps > kMax ? std::numeric_limits<std::uint64_t>::max() : kbps * 1024;
}

}  // namespace ravn::launcher

/*
 * Validates a settings patch and applies it inside launcher.with_state. validate_settings_change
 * runs the field checks in a fixed order, stops at the first failure, and merges the present
 * fields onto a copy of the current settings. update_settings wraps this. If the file was unread
 * at start, it reads it again first. It then checks a new library folder against the
 * install-folder rules and writes the file. Only after that does it hand the download limits to
 * the engine and replace the state. The snapshot is published after with_state returns, and only
 * on success.
 */
#include "launcher/settings_change/settings_change.hpp"

#include "launcher/admission/admission.hpp"
#include "ravn-engine/folders/install_root_rules.hpp"

namespace ravn::launcher {

namespace {
// A drive path ("C:\" or "C:/"), a UNC or device path (two separators), or a rooted path of
// this platform.
bool is_absolute_text(std::string_view p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // The drive form is checked first because on a POSIX platform std::filesystem calls "C:/Games"
  // relative, yet the settings test expects it to be accepted.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && sep(p[2]))
    return true;
  // Two leading separators of either kind cover UNC and device paths such as "//server/share".
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) return true;
  // Anything else falls back to this platform's rule, so "/lib" is absolute on POSIX.
  return std::filesystem::path(std::string(p)).is_absolute();
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Appending an empty element adds a trailing separator, so "C:/Games" and "C:/Games/" compare
  // equal. lexically_normal resolves "." and ".." without touching the disk, and differences in
  // letter case still count.
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}
}  // namespace

std::expected<Settings, CommandError> validate_settings_change(const Settings& current,
                                                               const SettingsChange& c) {
  // Checks run in this order and the first failure wins: a relative library together with a
  // concurrency of 9 reports only the library.
  if (c.library_dir) {
    if (!is_absolute_text(*c.library_dir))
      return std::unexpected(CommandError::of(Refusal::LibraryNotAbsolute));
    // check_folder_text's own refusal is passed on unchanged.
    if (auto text = check_folder_text(*c.library_dir); !text) return std::unexpected(text.error());
  }
  // Inclusive range: 1 and kMaxDownloadConcurrencySetting pass, while 0 and anything above fail.
  if (c.download_concurrency &&
      (*c.download_concurrency < 1 || *c.download_concurrency > kMaxDownloadConcurrencySetting)) {
    return std::unexpected(CommandError::of(Refusal::ConcurrencyRange));
  }
  // There is only an upper bound, so 0 passes, and so does exactly kMaxBandwidthLimitKbps.
  if (c.bandwidth_limit_kbps && *c.bandwidth_limit_kbps > kMaxBandwidthLimitKbps) {
    return std::unexpected(CommandError::of(Refusal::BandwidthTooLarge));
  }
  // Fields absent from the patch keep their current values, so an empty patch returns `current`
  // unchanged.
  Settings s = current;
  if (c.library_dir) s.library_dir = *c.library_dir;
  if (c.auto_update_games) s.auto_update_games = *c.auto_update_games;
  if (c.auto_update_launcher) s.auto_update_launcher = *c.auto_update_launcher;
  if (c.download_concurrency) s.download_concurrency = *c.download_concurrency;
  if (c.bandwidth_limit_kbps) s.bandwidth_limit_kbps = *c.bandwidth_limit_kbps;
  if (c.launch_on_startup) s.launch_on_startup = *c.launch_on_startup;
  if (c.close_to_tray) s.close_to_tray = *c.close_to_tray;
  if (c.notifications) s.notifications = *c.notifications;
  return s;
}

std::expected<Settings, CommandError> update_settings(Launcher& launcher, const SettingsChange& change) {
  auto saved = launcher.with_state([&](LauncherState& state) -> std::expected<Settings, CommandError> {
    const auto library = launcher.config().default_library();
    Settings current = state.settings;
    // The change applies to what is on disk now. LeftInPlace refuses the change, a File origin
    // becomes the base, and any other origin keeps the in-memory settings.
    if (state.saved_settings_unread) {
      auto again = load_settings(launcher.config().settings_path(), library);
      if (again.origin == SettingsOrigin::LeftInPlace)
        return std::unexpected(CommandError::of(Refusal::SettingsUnreadable));
      if (again.origin == SettingsOrigin::File) current = std::move(again.settings);
    }
    auto merged = validate_settings_change(current, change);
    if (!merged) return merged;
    // Only a folder that is neither the current one nor the default library goes through the
    // install-folder rules.
    if (!same_folder(merged->library_dir, current.library_dir) &&
        !same_folder(merged->library_dir, library)) {
      auto rules = InstallRootRules::from_env(launcher.own_dirs(), library, {});
      if (auto checked = rules.check(merged->library_dir); !checked) {
        return std::unexpected(CommandError::from_engine(std::move(checked.error())));
      }
    }
    // The file is written before anything in memory or in the engine changes, so a failed write
    // leaves both as they were.
    if (auto written = save_settings(launcher.config().settings_path(), *merged); !written) {
      return std::unexpected(CommandError::from_engine(std::move(written.error())));
    }
    launcher.engine().set_download_concurrency(engine_concurrency(merged->download_concurrency));
    launcher.engine().set_bandwidth_limit(engine_rate_bytes(merged->bandwidth_limit_kbps));
    state.settings = *merged;
    // With the flag cleared, later changes skip the re-read.
    state.saved_settings_unread = false;
    return merged;
  });
  // Published outside with_state and only for a saved change; refusals publish nothing.
  if (saved) launcher.emit_snapshot();
  return saved;
}

}  // namespace ravn::launcher

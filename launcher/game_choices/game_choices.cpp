#include "launcher/game_choices/game_choices.hpp"

#include "launcher/cache/cache.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"
#include "ravn-core/paths/paths.hpp"
#include "ravn-core/unicode/unicode.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

std::expected<void, CommandError> set_game_channel(Launcher& launcher, std::string_view game_id,
                                                   std::string_view channel) {
  auto recorded = launcher.with_state([&](LauncherState& s) -> std::expected<void, CommandError> {
    auto game = s.catalog.games.find(game_id);
    if (game == s.catalog.games.end() || !game->second.channels.contains(channel)) {
      return std::unexpected(CommandError::of(Refusal::ChannelUnavailable));
    }
    const Registration* reg = s.registrations.find(game_id);
    if (reg == nullptr) return std::unexpected(CommandError::of(Refusal::NotInstalled));
    Registration changed = *reg;
    changed.channel = std::string(channel);
    if (auto w = write_registration(s.registrations, std::move(changed)); !w) {
      return std::unexpected(CommandError::from_engine(std::move(w.error())));
    }
    return {};
  });
  if (!recorded) return recorded;
  return launcher.enqueue(game_id, OperationKind::Update);
}

std::expected<void, CommandError> set_game_auto_update(Launcher& launcher, std::string_view game_id,
                                                       std::optional<bool> value) {
  auto recorded = launcher.with_state([&](LauncherState& s) -> std::expected<void, CommandError> {
    const Registration* reg = s.registrations.find(game_id);
    if (reg == nullptr) return std::unexpected(CommandError::of(Refusal::NotInstalled));
    Registration changed = *reg;
    changed.auto_update = value;
    if (auto w = write_registration(s.registrations, std::move(changed)); !w) {
      return std::unexpected(CommandError::from_engine(std::move(w.error())));
    }
    return {};
  });
  if (!recorded) return recorded;
  launcher.emit_game(game_id);
  return {};
}

std::expected<ShortcutRequest, CommandError> shortcut_target(const Launcher& launcher,
                                                             std::string_view game_id,
                                                             ShortcutLocation location) {
  return launcher.with_state([&](const LauncherState& s) -> std::expected<ShortcutRequest, CommandError> {
    const Registration* reg = s.registrations.find(game_id);
    const StoredInstall* installed = s.installed_state(game_id);
    if (reg == nullptr || installed == nullptr)
      return std::unexpected(CommandError::of(Refusal::NotInstalled));
    ShortcutRequest request;
    request.game_id = std::string(game_id);
    auto game = s.catalog.games.find(game_id);
    request.name = game != s.catalog.games.end() ? game->second.game.doc.name : reg->name;
    // The recorded executable is '/'-separated; on this platform that is the native form.
    request.target = reg->root / std::filesystem::path(installed->state.executable).relative_path();
    request.location = location;
    request.icon = cached_icon(s, launcher.assets(), game_id);
    return request;
  });
}

std::expected<std::filesystem::path, CommandError> create_shortcut(Launcher& launcher,
                                                                   std::string_view game_id,
                                                                   ShortcutLocation location) {
  auto request = shortcut_target(launcher, game_id, location);
  if (!request) return std::unexpected(request.error());
  auto made = launcher.create_shortcuts(*request);
  if (!made) return std::unexpected(CommandError::shortcut_failed(made.error()));
  return *made;
}

std::string shortcut_file_name(std::string_view display_name, std::string_view fallback) {
  static constexpr std::string_view kForbidden = "<>:\"/\\|?*";
  std::string kept;
  unicode::for_each_scalar(display_name, [&](unicode::Scalar sc, std::size_t at) {
    const bool control = sc.valid && (sc.cp <= 0x1F || (sc.cp >= 0x7F && sc.cp <= 0x9F));
    const bool forbidden =
        sc.valid && sc.cp < 0x80 && kForbidden.find(static_cast<char>(sc.cp)) != std::string_view::npos;
    if (!control && !forbidden) kept.append(display_name.substr(at, sc.len));
  });
  std::string_view name = unicode::trim_white_space(kept);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.empty() || !validate_relative_path(name)) return std::string(fallback);
  return std::string(name);
}

std::expected<std::filesystem::path, std::string> create_shortcut_file(
    const LauncherConfig& config, const ShortcutRequest& request, platform::ShortcutFormat format,
    const std::optional<std::filesystem::path>& launcher_icon,
    const std::optional<std::filesystem::path>& program) {
  const auto& folder =
      request.location == ShortcutLocation::Desktop ? config.desktop_dir : config.start_menu_dir;
  if (!folder) return std::unexpected(std::string("this shortcut folder isn't available"));
  if (auto made = platform::create_dirs(*folder); !made) return std::unexpected(made.error().message);
  auto starts = program ? std::expected<std::filesystem::path, std::string>(*program)
                        : platform::running_program_path();
  if (!starts) return std::unexpected(starts.error());
  platform::ShortcutContent content{request.game_id, request.name, *starts, std::nullopt};
  if (format == platform::ShortcutFormat::ShellLink) {
    // A shell link takes its icon out of the game's executable.
    if (platform::status(request.target)) content.icon = request.target;
  } else {
    // A desktop entry needs an image file: an executable shows no icon there.
    for (const auto& icon : {request.icon, launcher_icon}) {
      if (icon && platform::status(*icon)) {
        content.icon = *icon;
        break;
      }
    }
  }
  auto path = platform::place_shortcut(
      *folder, {shortcut_file_name(request.name, request.game_id), request.game_id}, content, format);
  if (!path) return path;
  runtime::log(runtime::LogLevel::Info, kShortcutLogTarget, "shortcut created",
               nlohmann::ordered_json{{"game", request.game_id}, {"path", lossy_path_text(*path)}});
  return path;
}

ShortcutWriter shortcut_writer(LauncherConfig config, std::optional<std::filesystem::path> launcher_icon,
                               std::optional<std::filesystem::path> program) {
  return [config = std::move(config), launcher_icon = std::move(launcher_icon),
          program = std::move(program)](const ShortcutRequest& request) {
    return create_shortcut_file(config, request, platform::native_shortcut_format(), launcher_icon, program);
  };
}

std::expected<std::filesystem::path, CommandError> open_install_folder(const Launcher& launcher,
                                                                       std::string_view game_id) {
  auto root = launcher.with_state([&](const LauncherState& s) -> std::optional<std::filesystem::path> {
    const Registration* reg = s.registrations.find(game_id);
    if (reg == nullptr) return std::nullopt;
    return reg->root;
  });
  if (!root) return std::unexpected(CommandError::of(Refusal::NotInstalled));
  auto info = platform::link_status(*root);
  if (!info || !info->is_dir()) return std::unexpected(CommandError::of(Refusal::NotInstalled));
  return *root;
}

std::expected<std::string, CommandError> check_link(const Launcher& launcher, std::string_view game_id,
                                                    std::string_view url) {
  return launcher.with_state([&](const LauncherState& s) -> std::expected<std::string, CommandError> {
    auto game = s.catalog.games.find(game_id);
    if (game != s.catalog.games.end()) {
      for (const auto& link : game->second.game.doc.links) {
        if (link.url != url) continue;
        if (url.starts_with("https://")) return std::string(url);
        break;
      }
    }
    return std::unexpected(CommandError::of(Refusal::ForeignLink));
  });
}

}  // namespace ravn::launcher

#include "launcher/game_choices/game_choices.hpp"

#include "platform/fs/fs.hpp"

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

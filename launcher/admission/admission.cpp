#include "launcher/admission/admission.hpp"

#include <algorithm>

#include "ravn-core/unicode/unicode.hpp"

namespace ravn::launcher {

std::vector<std::filesystem::path> other_install_roots(const RegistrationStore& registrations,
                                                       std::string_view game_id) {
  std::vector<std::filesystem::path> roots;
  for (const auto& [id, reg] : registrations.entries) {
    if (id != game_id) roots.push_back(reg.root);
  }
  return roots;
}

InstallRootRules validate_install_root(const Launcher& launcher, const LauncherState& state,
                                       std::string_view game_id) {
  return InstallRootRules::from_env(launcher.own_dirs(),
                                    launcher.config().library_below_own(state.settings.library_dir),
                                    other_install_roots(state.registrations, game_id));
}

namespace {
const VerifiedChannelEntry* accepted_channel(const LauncherState& state, std::string_view game_id,
                                             std::string_view channel) {
  auto game = state.catalog.games.find(game_id);
  if (game == state.catalog.games.end()) return nullptr;
  auto entry = game->second.channels.find(channel);
  if (entry == game->second.channels.end()) return nullptr;
  return &entry->second;
}
}  // namespace

std::expected<void, CommandError> find_channel(const LauncherState& state, std::string_view game_id,
                                               std::string_view channel) {
  const VerifiedChannelEntry* entry = accepted_channel(state, game_id, channel);
  if (entry == nullptr) return std::unexpected(CommandError::of(Refusal::ChannelUnavailable));
  if (!entry->pointer) return std::unexpected(CommandError::of(Refusal::NoRelease));
  return {};
}

std::expected<void, CommandError> check_folder_text(std::string_view folder) {
  if (!unicode::is_valid_utf8(folder))
    return std::unexpected(CommandError::make("invalid", "The folder name isn't valid text."));
  return {};
}

std::expected<void, CommandError> install(Launcher& launcher, std::string_view game_id,
                                          std::string_view channel, std::string_view root,
                                          const std::vector<ShortcutLocation>& shortcuts) {
  auto admitted = launcher.with_state([&](LauncherState& s) -> std::expected<void, CommandError> {
    if (const Operation* op = s.operation(game_id); op != nullptr && op->started) {
      return std::unexpected(CommandError::of(Refusal::OperationRunning));
    }
    if (accepted_channel(s, game_id, channel) == nullptr) {
      return std::unexpected(CommandError::of(Refusal::ChannelUnavailable));
    }
    if (auto text = check_folder_text(root); !text) return std::unexpected(text.error());
    auto checked =
        validate_install_root(launcher, s, game_id).check(std::filesystem::path(std::string(root)));
    if (!checked) return std::unexpected(CommandError::from_engine(std::move(checked.error())));
    const Registration* previous = s.registrations.find(game_id);
    // Moving an installed title by installing it again elsewhere would leave its files
    // behind unmanaged; the page offers Install only to titles that are not installed.
    if (previous != nullptr && s.installed_state(game_id) != nullptr && previous->root != *checked) {
      return std::unexpected(CommandError::make(
          "invalid", "This game is already installed in another folder. Uninstall it first."));
    }
    if (auto found = find_channel(s, game_id, channel); !found) return std::unexpected(found.error());

    const VerifiedGame& game = s.catalog.games.find(game_id)->second;
    Registration reg;
    reg.game_id = std::string(game_id);
    reg.root = *checked;
    reg.channel = std::string(channel);
    if (previous != nullptr) reg.shortcuts = previous->shortcuts;
    reg.name = game.game.doc.name;
    reg.artwork = game.game.doc.artwork;
    reg.category = game.game.doc.category;
    if (auto written = write_registration(s.registrations, std::move(reg)); !written) {
      return std::unexpected(CommandError::from_engine(std::move(written.error())));
    }

    OperationRequest request;
    request.channel = std::string(channel);
    request.root = *checked;
    request.kind = OperationKind::Install;
    for (ShortcutLocation location : shortcuts) {
      if (std::find(request.shortcuts.begin(), request.shortcuts.end(), location) ==
          request.shortcuts.end()) {
        request.shortcuts.push_back(location);
      }
    }
    s.insert_operation(game_id, std::move(request));
    return {};
  });
  if (!admitted) return admitted;
  launcher.wake_and_publish(game_id);
  return {};
}

}  // namespace ravn::launcher

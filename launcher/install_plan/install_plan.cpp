#include "launcher/install_plan/install_plan.hpp"

#include <utility>

#include "launcher/admission/admission.hpp"

namespace ravn::launcher {

nlohmann::ordered_json serialize_install_plan(const InstallPlan& plan) {
  nlohmann::ordered_json out;
  out["root"] = plan.root.string();
  out["requiredBytes"] = plan.required_bytes;
  out["availableBytes"] = plan.available_bytes;
  out["existingInstall"] = plan.existing_install;
  return out;
}

std::expected<InstallPlan, CommandError> plan_install(Launcher& launcher, std::string_view game_id,
                                                      std::string_view channel,
                                                      const std::optional<std::string>& root) {
  EnginePort& engine = launcher.engine();
  auto refuse = [](EngineError e) { return std::unexpected(CommandError::from_engine(std::move(e))); };

  struct Candidate {
    std::filesystem::path folder;
    InstallRootRules rules;
  };
  Candidate candidate = launcher.with_state([&](const LauncherState& s) {
    return Candidate{root ? std::filesystem::path(*root) : s.settings.library_dir / std::string(game_id),
                     validate_install_root(launcher, s, game_id)};
  });

  if (auto text = check_folder_text(candidate.folder.native()); !text) return std::unexpected(text.error());
  auto folder = candidate.rules.check(candidate.folder);
  if (!folder) return refuse(std::move(folder.error()));

  auto found = launcher.with_state([&](const LauncherState& s) { return find_channel(s, game_id, channel); });
  if (!found) return std::unexpected(found.error());

  auto installed = engine.probe_install_folder(*folder);
  if (!installed) return refuse(std::move(installed.error()));
  if (*installed && (*installed)->game_id != game_id)
    return refuse(EngineError::WrongGame{(*installed)->game_id});

  // Resolved as for a fresh install: the plan shows the channel's offer even when the folder
  // holds a newer build of the title.
  auto release = engine.resolve_release(game_id, channel, std::nullopt, nullptr);
  if (!release) return refuse(std::move(release.error()));

  auto space = engine.available_space(*folder);
  if (!space) return refuse(std::move(space.error()));

  return InstallPlan{*folder, release->total_size, *space, installed->has_value()};
}

}  // namespace ravn::launcher

#include "launcher/updater/update_state.hpp"

#include <cmath>

#include "ravn-core/json/json.hpp"

namespace ravn::launcher {

std::string_view launcher_update_stage_name(LauncherUpdateStage stage) {
  switch (stage) {
    case LauncherUpdateStage::Available:
      return "available";
    case LauncherUpdateStage::Downloading:
      return "downloading";
    case LauncherUpdateStage::Ready:
      return "ready";
    case LauncherUpdateStage::Installing:
      return "installing";
  }
  return "available";
}

nlohmann::ordered_json launcher_update_to_json(const LauncherUpdate& update) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = update.version;
  out["notes"] = update.notes;
  out["stage"] = std::string(launcher_update_stage_name(update.stage));
  if (update.progress && std::isfinite(*update.progress)) {
    out["progress"] = *update.progress;
  } else {
    out["progress"] = nullptr;
  }
  if (update.error) {
    out["error"] = *update.error;
  } else {
    out["error"] = nullptr;
  }
  return out;
}

std::string launcher_update_json(const std::optional<LauncherUpdate>& update) {
  if (!update) return "null";
  return json::compact(launcher_update_to_json(*update));
}

}  // namespace ravn::launcher

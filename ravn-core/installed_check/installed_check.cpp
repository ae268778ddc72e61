#include "ravn-core/installed_check/installed_check.hpp"

namespace ravn {

CoreResult<void> check_against_installed(const std::optional<InstalledView>& installed,
                                         const PointerDoc& pointer) {
  if (!installed) return {};
  if (pointer.generation < installed->generation)
    return std::unexpected(
        CoreError::GenerationRollback{pointer.game_id, pointer.generation, installed->generation});
  if (pointer.generation > installed->generation) return {};
  if (installed->channel != pointer.channel) return {};
  if (pointer.version < installed->version && !pointer.rollback)
    return std::unexpected(CoreError::UnauthorizedDowngrade{pointer.version.str(), installed->version.str()});
  return {};
}

}  // namespace ravn

// The installed-release check: an installed build is never replaced by one of a lower
// generation, nor, on the same channel and generation, by a lower version unless the
// pointer document marks that release as an approved rollback.
//
// It compares against what is stored with the installed build itself, so it protects the
// install also when the high-water state has been lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/error/core_error.hpp"
#include "ravn-core/semver/semver.hpp"

namespace ravn {

// What the check needs of an installed state; borrows from it.
struct InstalledView {
  std::string_view channel;  // the channel the installed build came from
  const Version& version;    // the installed build's version
  std::uint64_t generation;  // the generation of the pointer it was installed from
};

// No installed view: accepted. A lower pointer generation: GenerationRollback {game,
// got, have} on any channel, whatever `rollback` says. A higher generation, or another
// channel at the same generation: accepted. Same channel and generation: a lower version
// (the total order of Version) without `rollback`: UnauthorizedDowngrade {got, installed}
// with both version texts.
CoreResult<void> check_against_installed(const std::optional<InstalledView>& installed,
                                         const PointerDoc& pointer);

}  // namespace ravn

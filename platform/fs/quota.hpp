// Internal to the file layer: the room disk quotas leave, apart from the system call that
// reads them, so the arithmetic is tested without a quota set up.
#pragma once

#include <cstdint>
#include <span>

namespace ravn::platform::detail {

// One quota's block figures as the system reports them: limits in 1 KiB quota blocks (0: no
// limit), the space in use in bytes.
struct QuotaBlocks {
  std::uint64_t hard_limit = 0;
  std::uint64_t soft_limit = 0;
  std::uint64_t used_bytes = 0;
};

// The bytes the user may still write: `volume_free`, or less where a quota leaves less room
// under its limit (the hard one, else the soft one; none set: no limit). A quota at or over
// its limit leaves 0.
std::uint64_t free_under_quotas(std::uint64_t volume_free, std::span<const QuotaBlocks> quotas);

}  // namespace ravn::platform::detail

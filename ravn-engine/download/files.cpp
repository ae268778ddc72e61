// Verified local copies.
#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "ravn-engine/download/download.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn {

std::filesystem::path copy_temp_path(const std::filesystem::path& destination) {
  auto name = destination.filename().string();
  return destination.parent_path() / fmt::format("{}.{:016x}.copy.tmp", name, runtime::secure_random_u64());
}

EngineResult<void> copy_local_file(const std::filesystem::path& root, const std::filesystem::path& source,
                                   const std::filesystem::path& destination, const Sha256Hex& sha256,
                                   std::uint64_t size) {
  auto meta = fsx::metadata_if_exists(destination);
  if (!meta) return std::unexpected(meta.error());
  if (*meta) {
    if ((*meta)->is_file()) {
      auto digest = fsx::sha256_file(destination);
      if (!digest) return std::unexpected(digest.error());
      if (digest->sha256 == sha256 && digest->size == size) return {};
    }
    if (auto r = platform::remove_file(destination); !r)
      return std::unexpected(EngineError::io(destination, r.error()));
  }
  if (destination.has_parent_path()) {
    if (auto r = fsx::create_dirs_inside(root, destination.parent_path()); !r) return r;
  }
  const auto temp = copy_temp_path(destination);
  // Never replace: the name is fresh, and whatever holds it is not ours to overwrite.
  if (auto r = platform::copy_file(source, temp, false); !r) {
    if (r.error().kind != platform::IoErrorKind::AlreadyExists) (void)platform::remove_file(temp);
    return std::unexpected(EngineError::io(temp, r.error()));
  }
  auto digest = fsx::sha256_file(temp);
  if (!digest) {
    (void)platform::remove_file(temp);
    return std::unexpected(digest.error());
  }
  if (digest->sha256 != sha256 || digest->size != size) {
    (void)platform::remove_file(temp);
    return std::unexpected(
        EngineError::Integrity{fmt::format("copy of {} failed verification", source.string())});
  }
  if (auto r = fsx::rename_no_replace(temp, destination); !r) {
    (void)platform::remove_file(temp);
    return r;
  }
  return {};
}

}  // namespace ravn

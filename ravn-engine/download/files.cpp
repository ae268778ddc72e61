// Verified local copies.
#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "ravn-engine/download/download.hpp"
#include "ravn-engine/download/internal.hpp"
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
  auto held = fsx::RootDir::open(root);
  if (!held) return std::unexpected(held.error());
  fsx::FolderCache folders(*held);
  return download_detail::copy_local_file_in(folders, source, destination, sha256, size);
}

EngineResult<bool> download_detail::holds_content(const fsx::Entry& entry, const Sha256Hex& sha256,
                                                  std::uint64_t size) {
  auto meta = fsx::metadata_if_exists(entry);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta || !(*meta)->is_file() || (*meta)->size != size) return false;
  auto file = entry.folder->open_file_at(entry.name, platform::File::Mode::Read);
  if (!file) return std::unexpected(EngineError::io(entry.path, file.error()));
  auto links = file->link_count();
  if (!links) return std::unexpected(EngineError::io(entry.path, links.error()));
  if (*links != 1) return false;
  auto digest = fsx::sha256_file(*file, entry.path);
  if (!digest) return std::unexpected(digest.error());
  return digest->sha256 == sha256 && digest->size == size;
}

EngineResult<void> download_detail::copy_local_file_in(fsx::FolderCache& folders,
                                                       const std::filesystem::path& source,
                                                       const std::filesystem::path& destination,
                                                       const Sha256Hex& sha256, std::uint64_t size) {
  // Both files are reached through their folders' descriptors, resolved from the install
  // folder without following a link: a link on the way fails the copy before anything is
  // removed, and what is removed, written and renamed is what was looked at.
  auto dest = folders.entry(destination, true);
  if (!dest) return std::unexpected(dest.error());
  auto kept = holds_content(*dest, sha256, size);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return {};
  if (auto r = fsx::remove_file_if_exists(*dest); !r) return r;
  const auto temp_path = copy_temp_path(destination);
  const fsx::Entry temp{dest->folder, temp_path.filename().string(), temp_path};
  auto src = folders.entry(source);
  if (!src) return std::unexpected(src.error());
  auto in = src->folder->open_file_at(src->name, platform::File::Mode::Read);
  if (!in) return std::unexpected(EngineError::io(temp_path, in.error()));
  // Created new: whatever already holds the fresh name is not ours to overwrite.
  auto out = temp.folder->create_file_at(temp.name);
  if (!out) return std::unexpected(EngineError::io(temp_path, out.error()));
  auto copied = platform::copy_contents(*in, *out);
  if (copied) copied = out->flush();
  if (copied) copied = out->close();
  if (!copied) {
    (void)temp.folder->remove_file_at(temp.name);
    return std::unexpected(EngineError::io(temp_path, copied.error()));
  }
  auto digest = fsx::sha256_file(temp);
  if (!digest) {
    (void)temp.folder->remove_file_at(temp.name);
    return std::unexpected(digest.error());
  }
  if (digest->sha256 != sha256 || digest->size != size) {
    (void)temp.folder->remove_file_at(temp.name);
    return std::unexpected(
        EngineError::Integrity{fmt::format("copy of {} failed verification", source.string())});
  }
  // The copy may have taken long: the folder it was made in must still be the one the
  // destination's path leads to, or the copy would be handed over from outside the install.
  if (auto r = folders.confirm(*dest); !r) {
    (void)temp.folder->remove_file_at(temp.name);
    return r;
  }
  if (auto r = fsx::rename_no_replace(temp, *dest); !r) {
    (void)temp.folder->remove_file_at(temp.name);
    return r;
  }
  return {};
}

}  // namespace ravn

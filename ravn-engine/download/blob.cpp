// The blob download task: one distinct blob into its staged file.
#include <fmt/format.h>

#include <algorithm>

#include "platform/fs/fs.hpp"
#include "ravn-engine/download/download.hpp"
#include "ravn-engine/download/internal.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

namespace {

using download_detail::on_pool;

// Body chunks are paced in slices small enough that the bandwidth wait of one slice stays a
// fraction of a second even when every worker queues behind the others: a pause or cancel
// is then seen promptly at any limit.
constexpr std::uint64_t kPaceSlicesPerSecond = 8;

std::uint64_t pace_slice(const DownloadJob& job, std::uint64_t rate) {
  return std::max<std::uint64_t>(rate / kPaceSlicesPerSecond / download_detail::concurrency_of(job), 1);
}

// Opens the kept part file for reading and appending. A file with more than one name is
// damage: what is appended to it would reach its other names too (a file outside the
// install), so it is removed as itself, leaving those names their content, and none is
// returned.
EngineResult<std::optional<platform::File>> open_part(const fsx::Entry& part) {
  auto file = part.folder->open_file_at(part.name, platform::File::Mode::ReadAppend);
  if (!file) return std::unexpected(EngineError::io(part.path, file.error()));
  auto links = file->link_count();
  if (!links) return std::unexpected(EngineError::io(part.path, links.error()));
  if (*links == 1) return std::optional<platform::File>(std::move(*file));
  (void)file->close();
  if (auto r = part.folder->remove_file_at(part.name); !r)
    return std::unexpected(EngineError::io(part.path, r.error()));
  return std::optional<platform::File>();
}

// Whether the file at the staged path already holds the blob (holds_content, on the
// blocking pool). Anything else there is removed: a folder with everything in it, anything
// else as itself.
EngineResult<bool> keep_staged(const fsx::Entry& entry, const BlobGroup& group) {
  auto kept =
      on_pool([&entry, &group] { return download_detail::holds_content(entry, group.sha256, group.size); });
  if (!kept || *kept) return kept;
  auto meta = fsx::metadata_if_exists(entry);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta) return false;
  if (auto r = (*meta)->is_dir() ? fsx::remove_tree(entry) : fsx::remove_file_if_exists(entry); !r)
    return std::unexpected(r.error());
  return false;
}

}  // namespace

EngineResult<void> download_file(const DownloadJob& job, const BlobGroup& group, std::string_view path,
                                 const std::filesystem::path& staged) {
  download_detail::StagingFolders folders(job.root);
  return download_detail::download_file_in(job, group, path, staged, folders);
}

EngineResult<void> download_detail::download_file_in(const DownloadJob& job, const BlobGroup& group,
                                                     std::string_view path,
                                                     const std::filesystem::path& staged,
                                                     StagingFolders& folders) {
  const OperationControl& control = job.control;
  // The part file's folder and the staged file's are held for the whole phase, reached from
  // one descriptor of the install folder, never through a link; each file is looked at,
  // opened and moved through its folder's descriptor.
  auto cache = folders.get();
  if (!cache) return std::unexpected(cache.error());
  fsx::FolderCache& held = **cache;

  // 1. A staged file already there is kept only when its size and digest match.
  auto staged_entry = held.existing_entry(staged);
  if (!staged_entry) return std::unexpected(staged_entry.error());
  if (*staged_entry) {
    auto kept = keep_staged(**staged_entry, group);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) {
      job.counters.set(path, group.size);
      return {};
    }
  }

  // 2. The part file: what an earlier attempt received.
  auto part = part_path(job.root, job.staging_key, path);
  if (!part) return std::unexpected(part.error());
  auto held_part = held.entry(*part, true);
  if (!held_part) return std::unexpected(held_part.error());
  const fsx::Entry& part_entry = *held_part;
  auto part_meta = fsx::metadata_if_exists(part_entry);
  if (!part_meta) return std::unexpected(part_meta.error());
  // Only a regular file can be what an earlier attempt wrote. A link or a FIFO there is
  // damage: reading it could lead outside the install or never end, so it is removed as
  // itself and the blob starts over. (A folder there fails the open below.)
  if (*part_meta && !(*part_meta)->is_file() && !(*part_meta)->is_dir()) {
    if (auto r = part_entry.folder->remove_file_at(part_entry.name); !r)
      return std::unexpected(EngineError::io(*part, r.error()));
    part_meta->reset();
  }
  std::uint64_t offset = *part_meta ? (*part_meta)->size : 0;
  if (offset > group.size) {
    if (auto r = part_entry.folder->remove_file_at(part_entry.name); !r)
      return std::unexpected(EngineError::io(*part, r.error()));
    part_meta->reset();
    offset = 0;
  }
  // A part kept from an earlier attempt is opened once: what is hashed for the resume and
  // what is appended to are the same file, the one whose names were counted.
  std::optional<platform::File> file;
  if (*part_meta && (*part_meta)->is_file()) {
    auto opened = open_part(part_entry);
    if (!opened) return std::unexpected(opened.error());
    if (*opened) {
      file = std::move(**opened);
    } else {
      offset = 0;
    }
  }
  Sha256State hasher;
  if (file && offset > 0) {
    auto hashed = on_pool([&file, &part_entry] { return fsx::hash_file(*file, part_entry.path); });
    if (!hashed) return std::unexpected(hashed.error());
    hasher = std::move(hashed->state);
    offset = hashed->size;
  }
  job.counters.set(path, offset);
  std::uint64_t received = offset;

  // 3. Ask for the rest, unless the part already holds the whole blob.
  const StopCheck stop = [&control] { return control.is_stopped(); };
  std::optional<BlobResponse> blob;
  if (offset == 0 || offset != group.size) {
    auto response = job.client.get_blob(job.game_id, group.sha256, offset, stop);
    if (!response) {
      if (response.error().is<EngineError::Cancelled>() && control.is_stopped())
        return std::unexpected(control.stop_error());
      return std::unexpected(response.error());
    }
    blob.emplace(std::move(*response));
  }
  // A stop wakes the body wait at once instead of at its next poll.
  OperationControl::StopCallback wake;
  if (blob) wake = control.on_stop([&response = blob->response] { response.interrupt(); });

  // The answer may have been long in coming: the part's folder must still be the one its
  // path leads to before anything is written in it.
  if (blob) {
    if (auto r = held.confirm(part_entry); !r) return r;
  }

  // 4. Append to the part file. With nothing kept, the part is made new: whatever stands at
  // its name now is removed as itself, and a file created new has no other name.
  if (!file) {
    if (auto r = fsx::remove_file_if_exists(part_entry); !r) return r;
    auto created = part_entry.folder->create_file_at(part_entry.name);
    if (!created) return std::unexpected(EngineError::io(*part, created.error()));
    file = std::move(*created);
  }

  // 5. The server sent the whole blob instead of the rest: start over.
  if (blob && offset > 0 && !blob->resumed) {
    if (auto r = file->truncate(0); !r) return std::unexpected(EngineError::io(*part, r.error()));
    job.counters.set(path, 0);
    hasher = Sha256State();
    received = 0;
  }

  // 6. Stream the body: size check, bandwidth wait, write, hash, count.
  while (blob) {
    auto chunk = blob->response.next_chunk(stop);
    if (!chunk) {
      if (chunk.error().is<EngineError::Cancelled>() && control.is_stopped())
        return std::unexpected(control.stop_error());
      return std::unexpected(chunk.error());
    }
    if (!*chunk) break;
    const std::string_view data = **chunk;
    if (data.size() > group.size - received) {
      (void)file->close();
      (void)part_entry.folder->remove_file_at(part_entry.name);
      job.counters.set(path, 0);
      return std::unexpected(EngineError::Integrity{fmt::format("{}: more data than expected", path)});
    }
    std::size_t at = 0;
    while (at < data.size()) {
      std::size_t n = data.size() - at;
      if (const std::uint64_t rate = job.limiter.rate(); rate != 0)
        n = std::min<std::uint64_t>(n, pace_slice(job, rate));
      const auto piece = data.substr(at, n);
      // A stop ends the wait and the task: the piece already charged is dropped unwritten,
      // so a stopped download neither writes the rest of its chunk unpaced nor leaves the
      // limiter more debt than one slice. A stop that came while reserving is honoured even
      // when the bucket needed no wait.
      if (const auto wait = job.limiter.reserve(n);
          (wait > std::chrono::nanoseconds::zero() && control.wait_for(wait)) || control.is_stopped())
        return std::unexpected(control.stop_error());
      if (auto r = file->write_all(piece); !r) return std::unexpected(EngineError::io(*part, r.error()));
      hasher.update(piece);
      received += n;
      job.counters.add(path, n);
      at += n;
    }
  }

  // 7. Verify what streamed through and move it into place. The file is not flushed here:
  // the install flushes its whole folder once before the commit, and a part file is
  // re-hashed before any resume, so an unflushed tail costs nothing but a re-download.
  if (auto r = file->close(); !r) return std::unexpected(EngineError::io(*part, r.error()));
  const Sha256Hex digest = sha256_finish(std::move(hasher));
  if (received == group.size && digest == group.sha256) {
    auto staged_place = held.entry(staged, true);
    if (!staged_place) return std::unexpected(staged_place.error());
    // Held since step 2: a part folder moved out of the install meanwhile would hand over
    // a file from outside it.
    if (auto r = held.confirm(part_entry); !r) return r;
    return fsx::rename_no_replace(part_entry, *staged_place);
  }
  (void)part_entry.folder->remove_file_at(part_entry.name);
  job.counters.set(path, 0);
  return std::unexpected(
      EngineError::Integrity{fmt::format("{}: expected {} ({} bytes), got {} ({} bytes)", path,
                                         group.sha256.view(), group.size, digest.view(), received)});
}

}  // namespace ravn

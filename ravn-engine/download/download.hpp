// Downloads: bringing the files of a release into the staging area of an install.
//
//  - `BandwidthLimiter`: the engine's one token bucket, shared by every blob download.
//  - `DownloadCounters`: byte and file counts of one download phase, read by the progress
//    tick without a lock.
//  - `part_path` / `staged_file_path`: where a file lives while it is being staged:
//    ".ravn/staging/{key}/parts/{path}" (bytes so far) and ".ravn/staging/{key}/files/{path}"
//    (complete and verified).
//  - `copy_local_file`: blocking file work, run on the blocking-work pool (hashing a file
//    is `fsx::hash_file` / `fsx::sha256_file`).
//  - `download_file`: one distinct blob into its staged file, resuming its part file with
//    Range + If-Range, paced by the limiter, verified by size and SHA-256 as it streams.
//  - `download_files`: the download phase: each distinct digest fetched once by one of
//    `concurrency` worker threads, retried with capped exponential back-off and full
//    jitter, every further file with the same content copied locally.
//
// Every wait (body data, back-off, bandwidth pacing) ends promptly when the operation's
// `OperationControl` is paused or cancelled; what was received stays in the part files
// for the next run with the same staging key. Staged files are not flushed one by one:
// the install flushes its folder once before the commit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-engine/control/control.hpp"
#include "ravn-engine/error/engine_error.hpp"
#include "ravn-engine/http/distribution_client.hpp"

namespace ravn {

// Target of the download log records.
inline constexpr std::string_view kDownloadLogTarget = "ravn_engine::download";

// Settings of the download phase.
struct DownloadOptions {
  std::chrono::nanoseconds retry_base_delay = std::chrono::milliseconds(500);  // base of the back-off
  std::chrono::nanoseconds retry_max_delay = std::chrono::seconds(30);         // cap before jitter
  std::uint64_t concurrency = 4;   // blobs downloaded at once; 0 acts as 1
  std::uint32_t max_attempts = 8;  // tries of one blob, the first included

  friend bool operator==(const DownloadOptions&, const DownloadOptions&) = default;
};

// ---------------------------------------------------------------------------------------
// Bandwidth limiter

// One token bucket holding at most one second's worth of bytes. `reserve` charges a chunk
// in full (the balance may go negative) and returns how long the caller must wait before
// going on; it never sleeps. Tasks reserving at once queue behind each other's debt, so
// their total rate converges to the set rate. The bucket is never reset: a new rate takes
// effect at the next reservation with the balance carried over.
//
// The rate is an atomic: the launcher changes it from any thread while downloads run, and
// running downloads pick it up at their next reservation.
class BandwidthLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `rate` in bytes per second, 0 = unlimited. `clock` replaces the monotonic clock (tests;
  // it is called once per limited reservation, on the reserving thread).
  explicit BandwidthLimiter(std::uint64_t rate = 0, Clock clock = {});

  std::chrono::nanoseconds reserve(std::uint64_t n);
  // Replaceable at any time without waiting for a download.
  void set_rate(std::uint64_t rate) { rate_.store(rate, std::memory_order_relaxed); }
  std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
  // The rate of a limit set in KiB per second (the setting's unit): times 1024, saturating
  // at the largest rate instead of wrapping to a small one. 0 stays 0 (unlimited).
  static std::uint64_t rate_from_kib(std::uint64_t kib_per_second);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::mutex mutex_;  // the limiter lock: arithmetic only, never held across a wait
  std::optional<Bucket> bucket_;
  std::atomic<std::uint64_t> rate_;
  Clock clock_;
};

// ---------------------------------------------------------------------------------------
// Byte counters of one download phase

class DownloadCounters {
 public:
  std::atomic<std::uint64_t> bytes_done{0};   // sum of the per-file values
  std::atomic<std::uint64_t> bytes_total{0};  // set by the driver at the start
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_total{0};
  // Bytes that arrived over the network in this phase (every `add`), never lowered: the
  // measure of speed. Bytes found on disk (a resumed part file, a kept staged file) enter
  // `bytes_done` through `set` only, so they are never taken for speed.
  std::atomic<std::uint64_t> bytes_received{0};

  // Adds `n` to the file's value (created at 0), to `bytes_done` and to `bytes_received`.
  void add(std::string_view key, std::uint64_t n);
  // Replaces the file's value and moves `bytes_done` by the difference, never below 0.
  void set(std::string_view key, std::uint64_t value);
  // The file's value; 0 for a key never seen.
  std::uint64_t file_bytes(std::string_view key) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;  // the "counters" lock
  std::unordered_map<std::string, std::uint64_t, KeyHash, std::equal_to<>> per_file_;
};

// ---------------------------------------------------------------------------------------
// Staging paths

// "staging/{staging_key}/parts/{path_key}" inside the install's `.ravn` folder; UnsafeLocation
// when a component is refused by the internal-path rule. Nothing is created on disk.
EngineResult<std::filesystem::path> part_path(const std::filesystem::path& root, std::string_view staging_key,
                                              std::string_view path_key);
// "staging/{staging_key}/files/{path_key}", the same way.
EngineResult<std::filesystem::path> staged_file_path(const std::filesystem::path& root,
                                                     std::string_view staging_key, std::string_view path_key);

// ---------------------------------------------------------------------------------------
// Verified local copies

// Gives `destination` a verified copy of `source` holding exactly `sha256` and `size`. A
// destination that already holds that content, as a regular file with no other name, is
// left alone; anything else there (a file with other content, a link, a file with another
// name) is removed first as itself, a folder fails with Io. The copy goes to a
// temporary name of its own beside the destination (`copy_temp_path`), is verified, and is
// then moved into the empty place. Both paths lie below `root` and are reached from its
// descriptor: a link at any folder on the way is UnsafeLocation "{} is a symbolic link or
// junction" before anything is removed, and only a regular file is read (a link or a FIFO
// as the source fails the copy). After the copy, the destination's folder must still be the
// one its path leads to before the copy is moved into place: UnsafeLocation "{folder} was
// moved or replaced while in use" otherwise, the temporary copy removed. Failures: the fsx
// errors, Io at the temporary path when the copy fails (the source missing or no regular
// file included), Integrity "copy of {source} failed verification".
EngineResult<void> copy_local_file(const std::filesystem::path& root, const std::filesystem::path& source,
                                   const std::filesystem::path& destination, const Sha256Hex& sha256,
                                   std::uint64_t size);

// A fresh temporary name beside `destination`: its whole file name, a random 64-bit tag and
// ".copy.tmp" ("game.exe" -> "game.exe.1f2e3d4c5b6a7988.copy.tmp"). Distinct for every
// call, so copies running at once never share one and never land on a file of the release.
std::filesystem::path copy_temp_path(const std::filesystem::path& destination);

// ---------------------------------------------------------------------------------------
// Blob download task and driver

// The context of one download phase. Everything is borrowed from the install operation.
struct DownloadJob {
  const DistributionClient& client;  // serves the blobs
  std::string_view game_id;
  std::string_view staging_key;       // the build id of the release being staged
  const std::filesystem::path& root;  // the install folder
  const DownloadOptions& options;
  BandwidthLimiter& limiter;
  DownloadCounters& counters;
  const OperationControl& control;
  // When set, the number of blobs downloaded at once is read from here instead of
  // `options.concurrency` (0 acting as 1), so that a settings change applies to the running
  // phase: a raise starts more workers within a quarter of a second, a cut lets running
  // blobs finish and starts no new one beyond the new number.
  const std::atomic<std::uint64_t>* concurrency_setting = nullptr;
};

// One distinct blob of a file list with every path that holds it.
struct BlobGroup {
  Sha256Hex sha256;                // the expected digest
  std::vector<std::string> paths;  // in file-list order; never empty
  std::uint64_t size = 0;          // expected length in bytes

  friend bool operator==(const BlobGroup&, const BlobGroup&) = default;
};

// Brings one blob into `staged` (the staged file of `path`). Success: `staged` holds exactly
// the blob. A stop while waiting for the server or inside a bandwidth wait ends with
// Cancelled or Paused and keeps the part file (nothing more is written after the stop is
// seen). Only regular files with one name are read or written: a link, a FIFO, a socket or
// a file with another name (a hard link) in the part file's place is removed as itself (the
// file it leads to, or its other name, keeps its content) and the blob starts over; one in
// the staged file's place is replaced the same way. The part's folder is held from its first
// look: once the server has answered and again before the finished part is moved to
// `staged`, it must still be the one its path leads to, or the task ends with
// UnsafeLocation "{folder} was moved or replaced while in use" ("{} is a symbolic link or
// junction" for a link), nothing written in it after the answer and nothing taken from it.
// Never logs; the driver decides about retries.
EngineResult<void> download_file(const DownloadJob& job, const BlobGroup& group, std::string_view path,
                                 const std::filesystem::path& staged);

// One group per distinct digest, in ascending digest order, each with its paths in list
// order. The same digest listed with two sizes is Integrity naming the later path: such a
// release could never verify.
EngineResult<std::vector<BlobGroup>> group_by_digest(std::span<const FileEntry> files);

// The download phase. Sets `files_total` and `bytes_total` (each distinct blob counted
// once), runs the groups on up to `concurrency` worker threads in ascending digest order,
// and returns once every group has ended: the stop outcome when the operation was stopped,
// else the first failure to complete, else success.
EngineResult<void> download_files(const DownloadJob& job, std::span<const FileEntry> files);

// Whether the driver tries a blob again after this error: `EngineError::retryable()` less
// InsufficientSpace and an Io failure for lack of space (kind DiskFull: ENOSPC, EDQUOT).
// Retryable means the user may try again; the driver retries on its own within seconds,
// which frees no disk space, so running out of space ends the phase at once for the user to
// act on.
bool is_retried(const EngineError& error);
// The retry loop of one blob around `attempt` (the driver's attempt is `download_file` of
// the group): tests the stop before every try; retries what `is_retried` accepts up to
// `options.max_attempts` tries, each retry leaving one WARN record ("download failed;
// retrying" with path, attempt, error, delay) and waiting a jittered back-off that a stop
// ends at once. Ends with success, with Cancelled or Paused when the operation is stopped
// (also in place of an error that is not retried), or with the last error.
EngineResult<void> download_with_retries(const DownloadJob& job, std::string_view path,
                                         const std::function<EngineResult<void>()>& attempt);
// The back-off before retry `attempt` (1 at the first retry) before jitter:
// base x 2^min(attempt, 16), saturating, capped at the maximum delay.
std::chrono::nanoseconds retry_delay(const DownloadOptions& options, std::uint32_t attempt);
// Full jitter: `delay` times a fraction drawn from the secure random source (0 <= f <= 1).
std::chrono::nanoseconds retry_jitter(std::chrono::nanoseconds delay);

}  // namespace ravn

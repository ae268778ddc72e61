// The launcher's narrow view of the engine: exactly the calls the launcher core makes on
// install folders and releases. The real engine sits behind it in an adapter; tests use a
// scripted fake where they need to hold an operation at a chosen point.
//
// Every call may block (network, file work) and is never made with the state lock held.
// Failures are the engine's own `EngineError`s, passed on unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-core/sign/sign.hpp"
#include "ravn-engine/catalog/catalog.hpp"
#include "ravn-engine/control/control.hpp"
#include "ravn-engine/error/engine_error.hpp"
#include "ravn-engine/journal/journal.hpp"

namespace ravn::launcher {

// The text of the exception being handled: its what() or "unknown exception". Only inside
// a catch block.
inline std::string escaped_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs an engine call (`f` returns an EngineResult); an exception escaping it ends the call
// as the engine's Integrity failure "worker panicked: {what}", so no exception of the engine
// leaves the launcher's code and whatever the caller holds is given back on its error path.
template <class F>
auto guard_engine_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return std::unexpected(
        EngineError(EngineError::Integrity{"worker panicked: " + escaped_exception_text()}));
  }
}

// What a queued operation runs. The numbers are the stored values.
enum class OperationKind : std::uint8_t { Install = 0, Update = 1, Repair = 2 };

// A verified release, ready to install. `bundle` is the engine's own record of it, opaque
// to the launcher; `build_id` names the release's staging folder. The rest is what the
// launcher shows of it: the manifest's version, the size of all its files and its notes.
struct ReleaseRef {
  std::string game_id;
  std::string channel;
  std::string build_id;
  std::shared_ptr<const void> bundle;
  std::string version;
  std::uint64_t total_size = 0;
  std::optional<BlobRef> notes;
};

// One install, update or repair transaction.
struct InstallRun {
  std::filesystem::path root;
  ReleaseRef release;
  std::vector<std::string> displace;  // relative paths the user agreed to move aside
  OperationKind kind = OperationKind::Install;
  OperationControl control;   // pause and cancel reach the run through it
  ProgressCallback progress;  // called on the running thread
};

struct VerifyFindings {
  std::vector<std::string> missing;
  std::vector<std::string> modified;
};
// Bytes examined so far, total bytes; after each file.
using VerifyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A game the engine started: its process id and a wait for its end (the outcome in its
// debug form: the exit status or the wait's error).
struct LaunchedGame {
  std::uint32_t pid = 0;
  std::function<std::string()> wait;
};

// What an uninstall left: changed managed files (relative, record order) and the names left
// directly in the install folder (byte order; empty once the folder is gone).
struct UninstallFindings {
  std::vector<std::string> kept;
  std::vector<std::string> remaining;
};

class EnginePort {
 public:
  virtual ~EnginePort() = default;

  // The engine's download concurrency (already clamped) and its shared limiter's rate in
  // bytes per second (0: unlimited). Take effect at the next download phase / reservation.
  virtual void set_download_concurrency(std::uint64_t concurrency) = 0;
  virtual void set_bandwidth_limit(std::uint64_t bytes_per_second) = 0;
  // The publisher keys catalogs are verified against; none when the engine has none (a
  // fake), in which case a cached catalog is not trusted at start.
  virtual const TrustStore* trust() const = 0;

  // The current release of a channel, verified against the pointer, the installed build
  // and the launcher version. With a `control` (the operation's), a pause or cancel stops
  // its requests and ends it with Paused or Cancelled, whatever a request ended with.
  virtual EngineResult<ReleaseRef> resolve_release(std::string_view game_id, std::string_view channel,
                                                   const std::optional<InstalledState>& installed,
                                                   const OperationControl* control) = 0;
  // The installed build's release, for a repair: the stored manifest when it still
  // verifies, otherwise fetched again. NotInstalled without an installed state. A `control`
  // stops the fetch as for resolve_release.
  virtual EngineResult<ReleaseRef> repair_release(const std::filesystem::path& root,
                                                  const OperationControl* control) = 0;
  // The release a verified catalog pointer names, fetched and verified as for a fresh
  // install (no installed state; nothing is recorded or written).
  virtual EngineResult<ReleaseRef> fetch_release(const PointerDoc& pointer) = 0;
  // Runs the transaction; the installed state after it, or Paused / Cancelled when the
  // control stopped it, Conflicts, or any other failure.
  virtual EngineResult<InstalledState> install_release(InstallRun run) = 0;

  // What a candidate install folder holds, for planning: its installed state, if any. No
  // lock is taken and nothing is written. Io when installed.json, the journal path or the
  // folder listing cannot be read.
  virtual EngineResult<std::optional<InstalledState>> probe_install_folder(
      const std::filesystem::path& folder) = 0;
  // Bytes available to this user on the volume of `path`.
  virtual EngineResult<std::uint64_t> available_space(const std::filesystem::path& path) = 0;

  // Checks every installed file of the title in `root` by size and digest (WrongGame when
  // the folder holds another title).
  virtual EngineResult<VerifyFindings> verify(const std::filesystem::path& root, std::string_view game_id,
                                              VerifyProgress progress) = 0;
  // Settles an interrupted transaction; none when there was no journal.
  virtual EngineResult<std::optional<RecoveryOutcome>> recover_interrupted(
      const std::filesystem::path& root) = 0;
  // Removes staging/<key> of the install under its install lock; a missing folder is fine.
  virtual EngineResult<void> discard_staging(const std::filesystem::path& root, std::string_view key) = 0;

  // The distribution origin's catalog as received (Network, NotFound, Http). An engine
  // without an origin answers Network "no distribution origin".
  virtual EngineResult<CatalogResponse> fetch_catalog() {
    return std::unexpected(EngineError(EngineError::Network{"no distribution origin"}));
  }
  // Removes what the launcher installed in `root` (the engine's uninstall failures).
  // Unsupported: Io "uninstall".
  virtual EngineResult<UninstallFindings> uninstall(const std::filesystem::path& root,
                                                    std::string_view game_id) {
    (void)game_id;
    return std::unexpected(EngineError::io(root, IoErrorKind::Other, "uninstall is not supported"));
  }
  // One blob of the title, read whole: Integrity "too large" above `limit` (before any
  // request), Integrity "asset hash mismatch" as soon as the body passes the blob's listed
  // size or ends with another size or digest; the request's own failures.
  virtual EngineResult<std::string> fetch_asset(std::string_view game_id, const BlobRef& blob,
                                                std::uint64_t limit) {
    (void)game_id, (void)blob, (void)limit;
    return std::unexpected(EngineError(EngineError::Network{"no distribution origin"}));
  }
  // Checks the installed executable against its record and starts it with the recorded
  // arguments in its folder (the engine's launch failures). Unsupported: Io "launch".
  virtual EngineResult<LaunchedGame> launch(const std::filesystem::path& root, std::string_view game_id) {
    (void)game_id;
    return std::unexpected(EngineError::io(root, IoErrorKind::Other, "launch is not supported"));
  }
};

}  // namespace ravn::launcher

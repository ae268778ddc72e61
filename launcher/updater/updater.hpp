// The launcher's self-update: checking the feed, downloading and verifying the package,
// and installing it, from a command, from the background task or when the launcher exits.
//
//   auto state = std::make_shared<LauncherUpdateState>();
//   LauncherUpdater updater(config, state, [&](const std::optional<LauncherUpdate>& u) {
//     shell.emit(kLauncherUpdateEvent, launcher_update_json(u));   // "ravn://launcher-update"
//   });
//   spawn_update_loop(updater_ptr, host);       // 20 s after start, then every 6 hours
//   updater.check_for_update();                 // command check_launcher_update
//   state->current();                           // command launcher_update
//   updater.install_launcher_update(host);      // command install_launcher_update
//   updater.install_update_on_exit(host);       // the exit hook
//
// Stages and what each step publishes (the emitter gets a copy taken under the update
// state lock, after the lock is released):
//   absent/available  check finds no update            -> absent       null
//   absent/available  check finds an acceptable offer  -> available    record; INFO "launcher update
//   available" absent/available  check fails / address refused    -> unchanged    nothing
//   downloading/ready/installing  check               -> unchanged, no request, nothing
//   available         download starts                  -> downloading  record (progress 0, error absent)
//   downloading       a chunk, 250 ms after the last publication -> downloading, record (progress or null)
//   downloading       package downloaded and verified  -> ready        record (progress 1)
//   downloading       download or verification fails   -> available    record (progress absent, error set)
//   ready             install passes its checks        -> installing   record
//   installing        installer fails to start          -> ready        record (error set, progress kept)
// Installing on exit changes no stage and publishes nothing.
//
// Failures reach the caller as CommandError: "update_failed" through `update_error` (which
// logs WARN "launcher update failed" with the updater's own text), "update_rejected" for a
// package address outside /launcher/releases/ of the origin, "no_update" and "busy" as
// each operation says. Records have the target ravn_launcher_lib::updater.
//
// Requests: GET with "Accept" application/json (feed) or application/octet-stream
// (package), redirects not followed, each bounded as a whole by the request time-out
// (60 s). The package is held in memory, at most kUpdatePackageCap bytes: a larger
// announced length is refused at once and a body that passes the cap is aborted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/config/config.hpp"
#include "launcher/errors/errors.hpp"
#include "launcher/updater/feed.hpp"
#include "launcher/updater/minisign.hpp"
#include "launcher/updater/package.hpp"
#include "launcher/updater/update_state.hpp"
#include "ravn-core/semver/semver.hpp"
#include "ravn-engine/http/distribution_client.hpp"

namespace ravn::launcher {

inline constexpr std::string_view kUpdaterTarget = "ravn_launcher_lib::updater";

// What the self-update needs of the rest of the launcher (the launcher core implements it).
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // The `autoUpdateLauncher` setting.
  virtual bool auto_update_launcher() = 0;
  // True while any game operation is under way.
  virtual bool downloads_active() = 0;
  // A desktop notification, shown only when the notifications setting is on.
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

// Publishes the update record (none: null) as the "ravn://launcher-update" event; never
// fails towards the updater.
using UpdateEmitter = std::function<void(const std::optional<LauncherUpdate>&)>;

// The update key built into the program (RAVN_UPDATE_KEY_FILE at configure time): the
// base64 of the minisign public-key file, at most 152 characters (its comment writes the
// key id in hexadecimal without leading zeros); empty when none was given.
std::string builtin_update_key_text();

// The running launcher's version (kAppVersion) as a semantic version.
Version running_launcher_version();

struct UpdaterConfig {
  std::string origin;                                  // the distribution origin: https, no trailing slash
  std::string public_key = builtin_update_key_text();  // the update key text
  Version running = running_launcher_version();
  std::string user_agent = "RavnLauncher";
  std::chrono::milliseconds request_timeout{60'000};
  std::chrono::milliseconds progress_interval{250};
  std::uint64_t package_cap = kUpdatePackageCap;
  // Tests: a loopback origin over plain HTTP, and the client's CA file.
  bool allow_insecure_localhost = false;
  ClientOptions client_options;
  // The folder of the system's programs (msiexec.exe); none where there is no such folder.
  std::optional<std::filesystem::path> system_folder;
  // Where installers are written; empty: the system's temporary folder.
  std::filesystem::path temp_root;
  // The monotonic clock of the progress publication.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = &std::chrono::steady_clock::now;
  // Runs the window shell's clean-up, then ends the process with code 0; called once the
  // installer has started. Tests record it.
  std::function<void()> exit_process;
};

class LauncherUpdater {
 public:
  // `starter` defaults to the platform's (on Linux: UnsupportedInstallerStarter).
  LauncherUpdater(UpdaterConfig config, std::shared_ptr<LauncherUpdateState> state, UpdateEmitter emit,
                  std::shared_ptr<InstallerStarter> starter = nullptr);

  const std::shared_ptr<LauncherUpdateState>& state() const { return state_; }
  // The feed's URL: "{origin}/launcher/latest.json".
  const http::Url& manifest_url() const { return manifest_; }

  // One check. While a download, a stored package or an install is under way it returns
  // the current record without a request. Otherwise: no offer -> status absent, null
  // emitted, none returned; an offer whose address passes check_update_url -> a fresh
  // available record (pending replaced, package dropped) emitted and returned. Failures:
  // update_failed (client, request, status outside 2xx other than 204, redirect, time-out,
  // feed unreadable; state unchanged), update_rejected (address refused; nothing logged,
  // state unchanged, nothing emitted).
  std::expected<std::optional<LauncherUpdate>, CommandError> check_for_update();

  // Downloads and verifies the pending offer. Success at once when a package is stored or
  // when the stage is not available (another download or install is under way, or no
  // record). Failures: no_update "No launcher update is available." without an offer;
  // update_failed for the request, a status outside 2xx, a length or body over the cap,
  // a broken body, the time-out, the signature or the signed version (stage back to
  // available with the user message in `error`; `pending` stays for another try).
  std::expected<void, CommandError> download_update();

  // The body of the install command: refuses with busy while a game operation is under way
  // (before and after the download), downloads when needed, moves to installing, verifies
  // the package again, writes the installer and starts it; on a start the process ends
  // through `exit_process` (should that return, the result is success). Failures: busy,
  // no_update (no offer, or a download under way elsewhere left no package), the download's
  // failures, update_failed for verification, writing or starting (stage back to ready
  // with the message in `error`, package kept).
  std::expected<void, CommandError> install_launcher_update(UpdateHost& host);

  // The exit hook: with automatic launcher updates on, no game operation, a stored package
  // and no installer started yet (by the install command), verifies and starts the
  // installer; any failure logs WARN "launcher update on exit failed" and returns. Changes
  // no state and publishes nothing.
  void install_update_on_exit(UpdateHost& host);

  // Steps 2 to 5 of the background task: one check; for an offered update marks its
  // version as handled, then downloads it when automatic launcher updates are on, or else
  // notifies once per version ("RavnLauncher update available", "Version {} is ready to
  // install from Settings.").
  void update_round(UpdateHost& host);

  // The background task: `sleep` 20 s, then rounds each followed by `sleep` 6 h. Returns
  // only when `sleep` returns false (tests); the program's sleep always returns true.
  using Sleep = std::function<bool(std::chrono::seconds)>;
  void update_loop(UpdateHost& host, const Sleep& sleep);

 private:
  std::expected<std::optional<std::string>, std::string> fetch(std::string_view path, std::string_view accept,
                                                               std::uint64_t cap, bool progress);
  std::expected<void, std::string> verify_and_start(const UpdateOffer& offer, const std::string& package);
  void emit_status(const std::function<void(LauncherUpdate&)>& change);

  UpdaterConfig config_;
  std::shared_ptr<LauncherUpdateState> state_;
  UpdateEmitter emit_;
  std::shared_ptr<InstallerStarter> starter_;
  http::Url manifest_;
};

// Starts `updater->update_loop` on a detached thread of its own with real sleeps; returns
// at once. The updater and the host must live as long as the process.
void spawn_update_loop(std::shared_ptr<LauncherUpdater> updater, std::shared_ptr<UpdateHost> host);

// The download progress to publish after `received` bytes: received / max(length, 1),
// at most 1; none without an announced length.
std::optional<double> download_progress(std::uint64_t received, std::optional<std::uint64_t> length);

}  // namespace ravn::launcher

// The launcher's own update as the page sees it, and the one shared update state.
//
//   auto state = std::make_shared<LauncherUpdateState>();    // made once by the start-up
//   std::optional<LauncherUpdate> now = state->current();      // the `launcher_update` reply
//   std::string payload = launcher_update_json(now);           // "null" or the record
//
// Stages: available (offered, nothing downloaded) -> downloading -> ready (package
// downloaded and verified) -> installing. The state's four fields are guarded by its one
// lock, the "update state lock", held only to read, copy or replace fields: never across a
// request, a verification, an installer start or an event. It is never held together with
// the launcher's own lock.
//
// Invariants kept by the updater (updater.hpp): `package` is present only with `pending`
// and is dropped whenever `pending` is replaced; the stage is ready or installing only while
// `package` is present; `progress` is absent in available, a fraction or absent while
// downloading, and 1 from a finished download on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ravn::launcher {

enum class LauncherUpdateStage : std::uint8_t { Available, Downloading, Ready, Installing };

// "available", "downloading", "ready", "installing".
std::string_view launcher_update_stage_name(LauncherUpdateStage stage);

struct LauncherUpdate {
  std::string version;  // the offered release's version, as the feed gives it
  std::string notes;    // its release notes; empty when the feed has none
  LauncherUpdateStage stage = LauncherUpdateStage::Available;
  std::optional<double> progress;    // download progress 0..1; absent when there is none to show
  std::optional<std::string> error;  // user message of the last failed download or install

  friend bool operator==(const LauncherUpdate&, const LauncherUpdate&) = default;
};

// {"version","notes","stage","progress","error"} in this order; a progress that is not a
// finite number is null, as is an absent one; an absent error is null.
nlohmann::ordered_json launcher_update_to_json(const LauncherUpdate& update);
// The compact JSON text of the reply and event payload: "null" for an absent update.
std::string launcher_update_json(const std::optional<LauncherUpdate>& update);

// An accepted offer of the feed: what downloading and installing it needs.
struct UpdateOffer {
  std::string version;  // as the feed gives it (leading "v" kept)
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // read, not used
  std::string url;                      // the package address, already checked
  std::string signature;                // base64 of the minisign signature file

  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

class LauncherUpdateState {
 public:
  // A copy of `status`, taken under the lock.
  std::optional<LauncherUpdate> current() const {
    std::lock_guard lock(mutex);
    return status;
  }

  // The fields, for the updater (updater.cpp) and tests; hold `mutex` to touch them.
  mutable std::mutex mutex;
  std::optional<LauncherUpdate> status;        // what the page is shown
  std::optional<UpdateOffer> pending;          // the last accepted offer
  std::shared_ptr<const std::string> package;  // its verified package, in memory
  std::optional<std::string> last_notified;    // the version the background task last handled
  bool installer_started = false;              // an installer runs: the process is ending
};

}  // namespace ravn::launcher

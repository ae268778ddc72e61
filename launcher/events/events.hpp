// How the launcher core tells the page and the desktop about changes.
//
// The core publishes through an `EventSink` it is given at construction (the window shell
// implements it; tests record). Every call is made after the state lock is released and
// never reports failure: an implementation drops its own errors (a payload that cannot be
// serialised, a page that does not listen, a notification the system refuses).
//
// Events and payloads (the record's compact JSON, no envelope):
//   kGameEvent            "ravn://game"             one GameView
//   kSnapshotEvent        "ravn://snapshot"         the whole Snapshot
//   kLauncherUpdateEvent  "ravn://launcher-update"  the LauncherUpdate record or null (sent
//                                                    by the self-update directly)
#pragma once

#include <string_view>

#include "launcher/records/records.hpp"

namespace ravn::launcher {

inline constexpr std::string_view kGameEvent = "ravn://game";
inline constexpr std::string_view kSnapshotEvent = "ravn://snapshot";
inline constexpr std::string_view kLauncherUpdateEvent = "ravn://launcher-update";

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Serialises the view (game_view_text) and emits kGameEvent.
  virtual void emit_game(const GameView& view) = 0;
  // Serialises the snapshot (snapshot_text) and emits kSnapshotEvent.
  virtual void emit_snapshot(const Snapshot& snapshot) = 0;
  // Shows one desktop notification with these texts.
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

// A sink that drops everything (a launcher without a window).
class NullEventSink final : public EventSink {
 public:
  void emit_game(const GameView&) override {}
  void emit_snapshot(const Snapshot&) override {}
  void notify(std::string_view, std::string_view) override {}
};

}  // namespace ravn::launcher

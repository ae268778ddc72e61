// The records the page receives: a title's `GameView` (event "ravn://game") and the whole
// `Snapshot` (event "ravn://snapshot", reply of the snapshot command), with their parts.
// They are plain values built under the state lock and serialised after it is released.
//
// Wire form (to_json): compact JSON, camelCase keys in field order, each key exactly once;
// an absent optional value is written as null with its key, except in the artwork object,
// whose absent images are left out ({} with none). For example, a catalog title that is not
// installed:
//   {"id":"sample","category":"game","name":"Sample","tagline":"","description":"",
//    "developer":"","artwork":{},"links":[],"announcements":[],"availability":"available",
//    "channels":[{"id":"stable","displayName":"Stable","description":"","version":"1.0.0",
//    "buildId":"01H...","publishedAt":"2026-01-01T00:00:00Z","sizeBytes":null}],
//    "install":null,"status":"not_installed","progress":null,"error":null,"conflicts":null}
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/config/config.hpp"
#include "launcher/errors/errors.hpp"
#include "ravn-core/documents/documents.hpp"
#include "ravn-engine/control/control.hpp"

namespace ravn::launcher {

enum class GameStatus : std::uint8_t {
  NotInstalled,
  Queued,
  Installing,
  Installed,
  UpdateAvailable,
  Updating,
  Paused,
  Verifying,
  Repairing,
  Running,
  Error,
};
// "not_installed", "queued", "installing", "installed", "update_available", "updating",
// "paused", "verifying", "repairing", "running", "error".
std::string_view game_status_name(GameStatus status);

enum class Availability : std::uint8_t { Available, Archived, Unavailable };
// "available", "archived", "unavailable".
std::string_view availability_name(Availability availability);

// The phase shown to the page; Verifying comes only from a verification.
enum class OperationPhase : std::uint8_t { Checking, Downloading, Verifying, Committing };
// "checking", "downloading", "verifying", "committing".
std::string_view operation_phase_name(OperationPhase phase);
// The engine's phases map one to one (checking, downloading, committing).
OperationPhase page_phase(ProgressPhase phase);

struct OperationProgress {
  OperationPhase phase = OperationPhase::Checking;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_secs;

  // An engine report with its phase mapped.
  static OperationProgress from(const Progress& p);
  friend bool operator==(const OperationProgress&, const OperationProgress&) = default;
};

struct ArtworkUrls {
  std::optional<std::string> icon;
  std::optional<std::string> banner;
  std::optional<std::string> background;
  std::optional<std::string> logo;
  friend bool operator==(const ArtworkUrls&, const ArtworkUrls&) = default;
};

struct AnnouncementView {
  std::string id;
  std::string title;
  std::string body;
  std::string published_at;  // RFC 3339; empty when it cannot be written
  friend bool operator==(const AnnouncementView&, const AnnouncementView&) = default;
};

struct ChannelView {
  std::string id;
  std::string display_name;
  std::string description;
  std::optional<std::string> version;
  std::optional<std::string> build_id;
  std::optional<std::string> published_at;
  std::optional<std::uint64_t> size_bytes;
  friend bool operator==(const ChannelView&, const ChannelView&) = default;
};

struct InstallInfo {
  std::string root;
  std::string channel;
  std::string version;
  std::string build_id;
  std::uint64_t size_bytes = 0;
  std::optional<bool> auto_update;
  bool updates_blocked = false;
  friend bool operator==(const InstallInfo&, const InstallInfo&) = default;
};

struct GameView {
  std::string id;
  Category category = Category::Game;
  std::string name;
  std::string tagline;
  std::string description;
  std::string developer;
  ArtworkUrls artwork;
  std::vector<Link> links;
  std::vector<AnnouncementView> announcements;
  Availability availability = Availability::Available;
  std::vector<ChannelView> channels;
  std::optional<InstallInfo> install;
  GameStatus status = GameStatus::NotInstalled;
  std::optional<OperationProgress> progress;
  std::optional<OperationError> error;
  std::optional<std::vector<std::string>> conflicts;  // written as {"paths": [...]}
  friend bool operator==(const GameView&, const GameView&) = default;
};

struct Snapshot {
  std::string app_version{kAppVersion};
  bool online = false;
  std::optional<std::string> catalog_refreshed_at;
  bool refreshing = false;
  std::vector<GameView> games;
  Settings settings;
  std::vector<std::string> queue;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

nlohmann::ordered_json to_json(const OperationProgress& p);
nlohmann::ordered_json to_json(const OperationError& e);
nlohmann::ordered_json to_json(const ArtworkUrls& a);
nlohmann::ordered_json to_json(const ChannelView& c);
nlohmann::ordered_json to_json(const InstallInfo& i);
nlohmann::ordered_json to_json(const GameView& v);
nlohmann::ordered_json to_json(const Snapshot& s);

// The compact text of a record (what the events carry).
std::string game_view_text(const GameView& v);
std::string snapshot_text(const Snapshot& s);

// An RFC 3339 text of a document time, written in UTC; empty when the year lies outside
// what RFC 3339 can write.
std::string rfc3339(const DateTime& t);

}  // namespace ravn::launcher

// The launcher's mutable state (`LauncherState`, always behind the launcher's one state
// lock), its per-title operation records and queue, and the builders of the page records.
//
// Operation records: one `Operation` per title that has something queued, running, paused,
// failed, stopped on conflicts, or being verified. The queue holds game ids, oldest first,
// each at most once; the running operation's id stays in it until its run ends.
//
// Invariants kept here:
//  - every title with an installed state has a registration with the same install folder
//    (`store_installed` refuses otherwise; the view builder logs and skips a title that
//    breaks it rather than stopping the program);
//  - at most one operation is `started`, and a started one has a `control`;
//  - the installed size of a title is summed once, when its state is stored, so building a
//    view costs the same whatever the number of installed files.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "launcher/config/config.hpp"
#include "launcher/core/engine_port.hpp"
#include "launcher/errors/errors.hpp"
#include "launcher/records/records.hpp"
#include "launcher/registry/registry.hpp"
#include "ravn-engine/catalog/catalog.hpp"
#include "ravn-engine/control/control.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/journal/journal.hpp"

namespace ravn::launcher {

enum class ShortcutLocation : std::uint8_t { Desktop, StartMenu };
// "desktop", "start_menu".
std::string_view shortcut_location_name(ShortcutLocation location);

struct OperationRequest {
  std::string channel;
  std::filesystem::path root;
  std::vector<std::string> displace;
  std::vector<ShortcutLocation> shortcuts;
  OperationKind kind = OperationKind::Install;
  friend bool operator==(const OperationRequest&, const OperationRequest&) = default;
};

struct Operation {
  std::optional<OperationProgress> progress;
  std::optional<OperationRequest> request;  // absent only on a verification's record
  std::optional<std::string> staging_key;
  std::optional<OperationError> error;
  std::optional<std::vector<std::string>> conflicts;
  std::optional<OperationControl> control;
  bool started = false;
  bool verifying = false;
  bool paused = false;

  // Has a request, is neither paused nor started, and no verification holds the folder:
  // the pump may take it.
  bool runnable() const { return request.has_value() && !paused && !started && !verifying; }
};

// An installed state with its size summed once.
struct StoredInstall {
  InstalledState state;
  std::uint64_t size_bytes = 0;
};

// One look at the artwork folder: for each digest asked about, whether `<assets>/<sha256>`
// is a regular file of its own (a link counts as absent: it may point anywhere), and the
// count of the launcher's own changes to the cache when the look began.
struct ArtworkLook {
  std::uint64_t changes_seen = 0;
  std::map<Sha256Hex, bool> found;
};

// Looks at the file of each digest; reads the disk, so never under the state lock.
ArtworkLook look_at_artwork(const std::filesystem::path& assets_dir, const std::set<Sha256Hex>& digests,
                            std::uint64_t changes_seen);

// Adds the digests of the images `art` lists to `out`.
void add_artwork_digests(const Artwork& art, std::set<Sha256Hex>& out);

// The images the artwork cache holds, by digest, as the launcher last found, stored or
// removed them. The views read this and never the disk, so building a snapshot under the
// state lock costs no file-system calls.
//
// A look at the folder takes a while and runs without the lock; a store or removal by the
// launcher meanwhile makes it stale, so `apply` drops a look begun before the last change.
class CachedArtwork {
 public:
  bool holds(const Sha256Hex& digest) const { return present_.contains(digest); }
  std::uint64_t changes() const { return changes_; }

  void stored(const Sha256Hex& digest);
  void removed(const Sha256Hex& digest);
  void cleared();
  void apply(const ArtworkLook& look);

 private:
  // Looked up for every image of every title in each snapshot: a hash, not a tree.
  struct DigestHash {
    std::size_t operator()(const Sha256Hex& d) const noexcept {
      return std::hash<std::string_view>{}(d.view());
    }
  };
  std::unordered_set<Sha256Hex, DigestHash> present_;
  std::uint64_t changes_ = 0;
};

struct LauncherState {
  Settings settings;
  // True while `settings` are the defaults because settings.json was left unread in its
  // place (SettingsOrigin::LeftInPlace): it may hold the user's settings, so a save reads it
  // again first instead of overwriting it.
  bool saved_settings_unread = false;
  RegistrationStore registrations;
  VerifiedCatalog catalog;
  std::deque<std::string> queue;
  std::optional<std::string> catalog_refreshed_at;
  // The size and digest of the cache file that holds `catalog.received`, when one was read
  // or written: a refresh that receives the same catalog checks the file against it instead
  // of serialising the catalog again (the text itself is not kept: it is larger than the
  // catalog).
  std::optional<fsx::FileDigest> catalog_cache_file;
  std::map<std::string, StoredInstall, std::less<>> installed;
  std::map<std::string, Operation, std::less<>> operations;
  std::map<std::string, std::uint32_t, std::less<>> running;  // game id -> process id
  std::set<std::string, std::less<>> launching;               // asked to start, not yet started
  // Titles whose files the engine is removing, once per uninstall request under way. Their
  // operations may be admitted meanwhile but do not start: one started now would install
  // the title again after the removal. A verification is refused meanwhile: it would end
  // after the removal and leave a record behind.
  std::multiset<std::string, std::less<>> uninstalling;
  CachedArtwork artwork;
  bool online = false;
  bool refreshing = false;

  // Creates the title's record when missing, replaces its request, clears paused, error and
  // conflicts, and appends the id to the queue unless it is there (a queued id keeps its
  // place). progress, staging_key, control, started and verifying stay.
  void insert_operation(std::string_view game_id, OperationRequest request);

  bool in_queue(std::string_view game_id) const;
  void remove_from_queue(std::string_view game_id);
  Operation* operation(std::string_view game_id);
  const Operation* operation(std::string_view game_id) const;
  const StoredInstall* installed_state(std::string_view game_id) const;

  // Stores the title's installed state only while it has a registration whose folder is
  // `root`; false (nothing stored) otherwise.
  bool store_installed(std::string_view game_id, const std::filesystem::path& root, InstalledState state);
  // The title's installed.json could not be read: the title has no installed state and,
  // when it has no operation record, gets one holding `error` (no request), so its view
  // shows Error and why. True when that record was made.
  bool installed_unreadable(std::string_view game_id, OperationError error);

  // The lowercase sort key of a title's display name, cached per title.
  const std::string& sort_key(std::string_view game_id, std::string_view name) const;

 private:
  mutable std::map<std::string, std::pair<std::string, std::string>, std::less<>> sort_keys_;
};

// The full Unicode lowercase mapping of a text (invalid bytes kept as they are).
std::string lowercase(std::string_view text);

// The offered release a title would update to, or none: needs an installed state, a
// registration, the title in the catalog with the registered channel and a release on it.
// Not pending when the build is the installed one, when the release's generation is below
// the installed one, or when it is a downgrade (same channel as installed, generation not
// above it, lower version) that is not marked as a rollback.
std::optional<PointerDoc> pending_update(const LauncherState& state, std::string_view game_id);

// The title's category: the catalog's, else the registration's, else game.
Category category_of(const LauncherState& state, std::string_view game_id);

// Where artwork files live and the address the page loads them from.
struct AssetPlace {
  std::filesystem::path dir;  // <local dir>/cache/assets
  std::string base;           // ends with '/'
};

// The address of a cached image: base + digest when `cached` holds the digest; none
// otherwise.
std::optional<std::string> asset_url(const AssetPlace& place, const CachedArtwork& cached,
                                     const std::optional<BlobRef>& blob);

// The file of the title's icon artwork (the catalog's, else its registration's) while the
// cache holds it (as `cached` says; the disk is not read); none otherwise.
std::optional<std::filesystem::path> cached_icon(const LauncherState& state, const AssetPlace& assets,
                                                 std::string_view game_id);

// One title's view, from the catalog when it lists the title, else from its registration
// when it is installed; none for a title that is neither (and, with an ERROR log line
// "installed implies registered", for an installed title without a registration).
std::optional<GameView> game_view(const LauncherState& state, const AssetPlace& assets,
                                  std::string_view game_id);

// The whole snapshot: every title of the catalog or installed, sorted by lowercase name
// (stable, so equal names keep game-id order), the settings and the queue.
Snapshot build_snapshot(const LauncherState& state, const AssetPlace& assets);

}  // namespace ravn::launcher

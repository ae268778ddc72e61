/*
 * Keeps the launcher's per-title records in `LauncherState` and turns them into page records.
 * `insert_operation` creates or refreshes a title's operation record and queues its id. Installed
 * states enter only through `store_installed`, which sums file sizes once. Artwork presence lives
 * in `CachedArtwork`, fed by looks made off the lock and stamped with its change count.
 * `game_view` joins a title's catalog entry, registration, installed state, operation record and
 * cached artwork, with `status_of` choosing the status in a fixed precedence. `build_snapshot`
 * builds views for the union of catalog and installed ids and orders them by a cached lowercase
 * key.
 */
#include "launcher/core/state.hpp"

#include <algorithm>

#include "launcher/config/config.hpp"
#include "platform/fs/fs.hpp"
#include "ravn-core/unicode/unicode.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

std::string_view shortcut_location_name(ShortcutLocation location) {
  // Any value other than Desktop, not only StartMenu, maps to "start_menu".
  return location == ShortcutLocation::Desktop ? "desktop" : "start_menu";
}

void LauncherState::insert_operation(std::string_view game_id, OperationRequest request) {
  auto it = operations.find(game_id);
  // Lookup takes the string_view through the transparent comparator, but the key type is
  // std::string, so a copy is made only when the record is new.
  if (it == operations.end()) it = operations.emplace(std::string(game_id), Operation{}).first;
  Operation& op = it->second;
  op.request = std::move(request);
  op.paused = false;
  op.error.reset();
  op.conflicts.reset();
  // The check scans the whole deque, so an id already queued keeps its position: queue {a, b} and
  // a second insert of a leaves {a, b}.
  if (!in_queue(game_id)) queue.emplace_back(game_id);
}

bool LauncherState::in_queue(std::string_view game_id) const {
  // Linear search comparing each std::string in the deque with the string_view.
  return std::find(queue.begin(), queue.end(), game_id) != queue.end();
}

void LauncherState::remove_from_queue(std::string_view game_id) {
  // Erase-remove drops every copy of the id; an id that is absent leaves the queue as it was.
  queue.erase(std::remove(queue.begin(), queue.end(), game_id), queue.end());
}

Operation* LauncherState::operation(std::string_view game_id) {
  auto it = operations.find(game_id);
  // The pointer is into the map node, so it stays valid while other titles' records are added,
  // until this record is erased.
  return it == operations.end() ? nullptr : &it->second;
}
const Operation* LauncherState::operation(std::string_view game_id) const {
  auto it = operations.find(game_id);
  return it == operations.end() ? nullptr : &it->second;
}
const StoredInstall* LauncherState::installed_state(std::string_view game_id) const {
  auto it = installed.find(game_id);
  return it == installed.end() ? nullptr : &it->second;
}

bool LauncherState::store_installed(std::string_view game_id, const std::filesystem::path& root,
                                    InstalledState state) {
  const Registration* reg = registrations.find(game_id);
  // A missing registration and one for another folder both refuse before anything is summed or
  // stored.
  if (reg == nullptr || reg->root != root) return false;
  std::uint64_t size = 0;
  // The sum wraps modulo 2^64 on overflow; e.g. files of 1000 and 2345 bytes store size_bytes
  // 3345.
  for (const auto& f : state.files) size += f.size;
  // The state is moved in only after the loop has read its files. insert_or_assign replaces any
  // earlier installed state of the title.
  installed.insert_or_assign(std::string(game_id), StoredInstall{std::move(state), size});
  return true;
}

bool LauncherState::installed_unreadable(std::string_view game_id, OperationError error) {
  // Erased first, so the title loses its installed state whichever way this returns.
  installed.erase(std::string(game_id));
  // An existing record is left untouched, including any error it already holds.
  if (operation(game_id) != nullptr) return false;
  // operator[] makes a default record: no request, not started, paused or verifying. runnable() is
  // therefore false, and status_of reaches the error test and reports Error.
  operations[std::string(game_id)].error = std::move(error);
  return true;
}

std::string lowercase(std::string_view text) {
  std::string out;
  // Only a size hint: full lowercase can grow the text, e.g. "İ" becomes "i" plus a combining dot.
  out.reserve(text.size());
  // Each decoded scalar arrives with its byte offset; for an invalid one the byte at that offset
  // is copied as is, so "A\xff" becomes "a\xff".
  unicode::for_each_scalar(text, [&](const unicode::Scalar& sc, std::size_t at) {
    if (sc.valid)
      unicode::append_full_lower(out, sc.cp);
    else
      out.push_back(text[at]);
  });
  return out;
}

const std::string& LauncherState::sort_key(std::string_view game_id, std::string_view name) const {
  auto it = sort_keys_.find(game_id);
  if (it == sort_keys_.end()) {
    // Each entry keeps the name its key was computed from, so the const snapshot code can fill the
    // mutable cache and a later rename is noticed.
    it = sort_keys_.emplace(std::string(game_id), std::pair{std::string(name), lowercase(name)}).first;
  } else if (it->second.first != name) {
    it->second = {std::string(name), lowercase(name)};
  }
  // The reference is to the map's string, so a later call with another name for the same title
  // changes what it reads; build_snapshot calls this once per distinct id.
  return it->second.second;
}

std::optional<PointerDoc> pending_update(const LauncherState& state, std::string_view game_id) {
  const StoredInstall* installed = state.installed_state(game_id);
  const Registration* reg = state.registrations.find(game_id);
  // Both are needed: without a registration there is no channel to look up.
  if (installed == nullptr || reg == nullptr) return std::nullopt;
  auto game = state.catalog.games.find(game_id);
  if (game == state.catalog.games.end()) return std::nullopt;
  auto channel = game->second.channels.find(reg->channel);
  // A channel present without a pointer offers no release.
  if (channel == game->second.channels.end() || !channel->second.pointer) return std::nullopt;
  const PointerDoc& release = channel->second.pointer->doc;
  const InstalledState& have = installed->state;
  // The same build stops the check before any version test: installed B1 1.0.0 with B1 2.0.0
  // offered is not pending.
  if (release.build_id == have.build_id) return std::nullopt;
  // The engine refuses a release of an older generation outright.
  if (release.generation < have.generation) return std::nullopt;
  // Lower generations already returned, so `<=` only matches equal ones. Only the same channel
  // counts: installed on beta while registered on stable, a lower version is still an update. At
  // generation 1, 0.9.0 offered over 1.0.0 is a downgrade; at generation 2 it is not.
  const bool downgrade =
      have.channel == reg->channel && release.generation <= have.generation && release.version < have.version;
  if (downgrade && !release.rollback) return std::nullopt;
  return release;
}

Category category_of(const LauncherState& state, std::string_view game_id) {
  if (auto it = state.catalog.games.find(game_id); it != state.catalog.games.end())
    return it->second.game.doc.category;
  if (const Registration* reg = state.registrations.find(game_id)) return reg->category;
  return Category::Game;
}

ArtworkLook look_at_artwork(const std::filesystem::path& assets_dir, const std::set<Sha256Hex>& digests,
                            std::uint64_t changes_seen) {
  // The change count is the caller's, read before the look, so apply can tell whether the cache
  // moved meanwhile.
  ArtworkLook look{changes_seen, {}};
  for (const auto& digest : digests) {
    // An empty result (no entry, or status unreadable) is recorded as false like a directory, so
    // apply will erase that digest.
    auto info = platform::link_status(assets_dir / digest.view());
    // Digests come in set order, so each key goes at the map's end and the hint makes every
    // insertion cheap.
    look.found.emplace_hint(look.found.end(), digest, info && info->is_file());
  }
  return look;
}

void add_artwork_digests(const Artwork& art, std::set<Sha256Hex>& out) {
  // The four slots are visited in this order; an absent image is skipped and a digest shared by
  // two slots is stored once.
  for (const auto* image : {&art.icon, &art.banner, &art.background, &art.logo}) {
    if (*image) out.insert((*image)->sha256);
  }
}

void CachedArtwork::stored(const Sha256Hex& digest) {
  present_.insert(digest);
  // The count rises even when the digest was already present, so any look stamped earlier is
  // dropped.
  ++changes_;
}

void CachedArtwork::removed(const Sha256Hex& digest) {
  present_.erase(digest);
  ++changes_;
}

void CachedArtwork::cleared() {
  present_.clear();
  ++changes_;
}

void CachedArtwork::apply(const ArtworkLook& look) {
  // The whole look is dropped, not only the changed digests: a look stamped 3 after a store that
  // made the count 4 is ignored.
  if (look.changes_seen != changes_) return;
  for (const auto& [digest, present] : look.found) {
    if (present) {
      // apply leaves the count as it is, so a look begun after an apply can still be applied.
      present_.insert(digest);
    } else {
      present_.erase(digest);
    }
  }
}

std::optional<std::string> asset_url(const AssetPlace& place, const CachedArtwork& cached,
                                     const std::optional<BlobRef>& blob) {
  // No image or an uncached digest both give no address.
  if (!blob || !cached.holds(blob->sha256)) return std::nullopt;
  std::string url;
  // No separator is added between base and digest.
  url.reserve(place.base.size() + Sha256Hex::kLength);
  url.append(place.base).append(blob->sha256.view());
  return url;
}

std::optional<std::filesystem::path> cached_icon(const LauncherState& state, const AssetPlace& assets,
                                                 std::string_view game_id) {
  const Artwork* art = nullptr;
  // The registration's artwork is used only for a title the catalog does not list.
  if (auto it = state.catalog.games.find(game_id); it != state.catalog.games.end()) {
    art = &it->second.game.doc.artwork;
  } else if (const Registration* reg = state.registrations.find(game_id)) {
    art = &reg->artwork;
  }
  // Only the cache record is checked, so the returned file may since have gone from disk.
  if (art == nullptr || !art->icon || !state.artwork.holds(art->icon->sha256)) return std::nullopt;
  return assets.dir / art->icon->sha256.view();
}

namespace {

ArtworkUrls artwork_urls(const AssetPlace& place, const CachedArtwork& cached, const Artwork& art) {
  // Each slot is resolved on its own, so a view may carry only some of the four addresses.
  return ArtworkUrls{asset_url(place, cached, art.icon), asset_url(place, cached, art.banner),
                     asset_url(place, cached, art.background), asset_url(place, cached, art.logo)};
}

GameStatus status_of(const LauncherState& state, std::string_view game_id, const Operation* op) {
  if (op != nullptr) {
    // Verifying is tested before started, so a started record being verified reports Verifying.
    if (op->verifying) return GameStatus::Verifying;
    if (op->started) {
      // A started record without a request reports Updating.
      if (!op->request) return GameStatus::Updating;
      switch (op->request->kind) {
        case OperationKind::Install:
          return GameStatus::Installing;
        case OperationKind::Update:
          return GameStatus::Updating;
        case OperationKind::Repair:
          return GameStatus::Repairing;
      }
    }
    // Paused comes before error and conflicts, and both come before the queue test, so a failed
    // record still queued shows Error.
    if (op->paused) return GameStatus::Paused;
    if (op->conflicts || op->error) return GameStatus::Error;
    // A record that matches none of these and is not queued falls through, e.g. a blank record for
    // an installed title shows Installed.
    if (state.in_queue(game_id)) return GameStatus::Queued;
  }
  if (state.running.contains(game_id)) return GameStatus::Running;
  if (state.installed_state(game_id) != nullptr)
    return pending_update(state, game_id) ? GameStatus::UpdateAvailable : GameStatus::Installed;
  return GameStatus::NotInstalled;
}

}  // namespace

std::optional<GameView> game_view(const LauncherState& state, const AssetPlace& assets,
                                  std::string_view game_id) {
  const auto game = state.catalog.games.find(game_id);
  const bool in_catalog = game != state.catalog.games.end();
  const StoredInstall* installed = state.installed_state(game_id);
  const Registration* reg = state.registrations.find(game_id);
  // A title that is only registered gets no view.
  if (!in_catalog && installed == nullptr) return std::nullopt;

  GameView v;
  v.id = std::string(game_id);
  if (in_catalog) {
    const GameDoc& doc = game->second.game.doc;
    v.category = doc.category;
    v.name = doc.name;
    v.tagline = doc.tagline;
    v.description = doc.description;
    v.developer = doc.developer;
    v.artwork = artwork_urls(assets, state.artwork, doc.artwork);
    v.links = doc.links;
    for (const auto& a : doc.announcements)
      v.announcements.push_back({a.id, a.title, a.body, rfc3339(a.published_at)});
    // An archived catalog title is still shown, marked Archived.
    v.availability = game->second.archived ? Availability::Archived : Availability::Available;
    // Channels come in the map's byte order of ids, so "beta" precedes "stable".
    for (const auto& [id, ch] : game->second.channels) {
      ChannelView c{id, ch.channel.doc.display_name, ch.channel.doc.description, {}, {}, {}, {}};
      if (ch.pointer) {
        const PointerDoc& p = ch.pointer->doc;
        c.version = p.version.str();
        c.build_id = p.build_id;
        c.published_at = rfc3339(p.published_at);
        // Only the installed build's size is known, so only a channel whose release is that build
        // gets size_bytes.
        if (installed != nullptr && installed->state.build_id == p.build_id)
          c.size_bytes = installed->size_bytes;
      }
      v.channels.push_back(std::move(c));
    }
  } else {
    // Reached only for an installed title the catalog does not list. With no registration the view
    // gives up with a log line instead of showing a partial title.
    if (reg == nullptr) {
      runtime::log(runtime::LogLevel::Error, kLauncherLogTarget, "installed implies registered",
                   nlohmann::ordered_json{{"game", std::string(game_id)}});
      return std::nullopt;
    }
    v.category = reg->category;
    v.name = reg->name;
    v.artwork = artwork_urls(assets, state.artwork, reg->artwork);
    // Such a view has no channels, tagline, links or announcements.
    v.availability = Availability::Unavailable;
  }

  // A listed, installed title with no registration still gets a view, but without install info.
  if (installed != nullptr && reg != nullptr) {
    InstallInfo info;
    info.root = reg->root.string();
    info.channel = reg->channel;
    info.version = installed->state.version.str();
    info.build_id = installed->state.build_id;
    info.size_bytes = installed->size_bytes;
    info.auto_update = reg->auto_update;
    // E.g. online with the catalog offering only "beta" and the title registered on "stable" gives
    // true; offline gives false.
    info.updates_blocked = state.online && in_catalog && !game->second.channels.contains(reg->channel);
    v.install = std::move(info);
  }

  const Operation* op = state.operation(game_id);
  v.status = status_of(state, game_id, op);
  if (op != nullptr) {
    // Progress left on a queued or failed record from an earlier run is hidden; error and
    // conflicts are copied whatever the record's state.
    if (op->started || op->paused || op->verifying) v.progress = op->progress;
    v.error = op->error;
    v.conflicts = op->conflicts;
  }
  return v;
}

Snapshot build_snapshot(const LauncherState& state, const AssetPlace& assets) {
  Snapshot s;
  s.online = state.online;
  s.catalog_refreshed_at = state.catalog_refreshed_at;
  s.refreshing = state.refreshing;
  s.settings = state.settings;
  s.queue.assign(state.queue.begin(), state.queue.end());

  std::vector<std::string_view> ids;
  ids.reserve(state.catalog.games.size() + state.installed.size());
  for (const auto& [id, g] : state.catalog.games) ids.push_back(id);
  for (const auto& [id, i] : state.installed) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  // Sorting then unique keeps one id for a title both listed and installed; the views point into
  // map keys and stay valid while the state is unchanged.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  struct Keyed {
    const std::string* key;
    GameView view;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(ids.size());
  for (auto id : ids) {
    auto v = game_view(state, assets, id);
    if (!v) continue;
    // The key pointer stays valid while later calls add other titles' entries, since each id is
    // seen once.
    const std::string* key = &state.sort_key(id, v->name);
    keyed.push_back({key, std::move(*v)});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return *a.key < *b.key; });
  s.games.reserve(keyed.size());
  for (auto& k : keyed) s.games.push_back(std::move(k.view));
  return s;
}

}  // namespace ravn::launcher

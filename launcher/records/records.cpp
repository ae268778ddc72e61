#include "launcher/records/records.hpp"

#include "ravn-core/json/json.hpp"

namespace ravn::launcher {

namespace {
using J = nlohmann::ordered_json;

template <class T>
J or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return J(*v);
}
}  // namespace

std::string_view game_status_name(GameStatus status) {
  static constexpr std::string_view kNames[] = {"not_installed",    "queued",   "installing", "installed",
                                                "update_available", "updating", "paused",     "verifying",
                                                "repairing",        "running",  "error"};
  return kNames[static_cast<std::size_t>(status)];
}

std::string_view availability_name(Availability a) {
  static constexpr std::string_view kNames[] = {"available", "archived", "unavailable"};
  return kNames[static_cast<std::size_t>(a)];
}

std::string_view operation_phase_name(OperationPhase phase) {
  static constexpr std::string_view kNames[] = {"checking", "downloading", "verifying", "committing"};
  return kNames[static_cast<std::size_t>(phase)];
}

OperationPhase page_phase(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::Checking:
      return OperationPhase::Checking;
    case ProgressPhase::Downloading:
      return OperationPhase::Downloading;
    case ProgressPhase::Committing:
      return OperationPhase::Committing;
  }
  return OperationPhase::Checking;
}

OperationProgress OperationProgress::from(const Progress& p) {
  return OperationProgress{page_phase(p.phase), p.bytes_done, p.bytes_total, p.files_done,
                           p.files_total,       p.speed_bps,  p.eta_secs};
}

std::string rfc3339(const DateTime& t) { return format_utc(t.instant(), UtcFraction::Trimmed); }

J to_json(const OperationProgress& p) {
  J j = J::object();
  j["phase"] = operation_phase_name(p.phase);
  j["bytesDone"] = p.bytes_done;
  j["bytesTotal"] = p.bytes_total;
  j["filesDone"] = p.files_done;
  j["filesTotal"] = p.files_total;
  j["speedBps"] = p.speed_bps;
  j["etaSecs"] = or_null(p.eta_secs);
  return j;
}

J to_json(const OperationError& e) {
  J j = J::object();
  j["code"] = e.code;
  j["message"] = e.message;
  j["retryable"] = e.retryable;
  return j;
}

J to_json(const ArtworkUrls& a) {
  J j = J::object();
  if (a.icon) j["icon"] = *a.icon;
  if (a.banner) j["banner"] = *a.banner;
  if (a.background) j["background"] = *a.background;
  if (a.logo) j["logo"] = *a.logo;
  return j;
}

J to_json(const ChannelView& c) {
  J j = J::object();
  j["id"] = c.id;
  j["displayName"] = c.display_name;
  j["description"] = c.description;
  j["version"] = or_null(c.version);
  j["buildId"] = or_null(c.build_id);
  j["publishedAt"] = or_null(c.published_at);
  j["sizeBytes"] = or_null(c.size_bytes);
  return j;
}

J to_json(const InstallInfo& i) {
  J j = J::object();
  j["root"] = i.root;
  j["channel"] = i.channel;
  j["version"] = i.version;
  j["buildId"] = i.build_id;
  j["sizeBytes"] = i.size_bytes;
  j["autoUpdate"] = or_null(i.auto_update);
  j["updatesBlocked"] = i.updates_blocked;
  return j;
}

J to_json(const GameView& v) {
  J j = J::object();
  j["id"] = v.id;
  j["category"] = category_name(v.category);
  j["name"] = v.name;
  j["tagline"] = v.tagline;
  j["description"] = v.description;
  j["developer"] = v.developer;
  j["artwork"] = to_json(v.artwork);
  J links = J::array();
  for (const auto& l : v.links) links.push_back(J{{"label", l.label}, {"url", l.url}});
  j["links"] = std::move(links);
  J news = J::array();
  for (const auto& a : v.announcements)
    news.push_back(J{{"id", a.id}, {"title", a.title}, {"body", a.body}, {"publishedAt", a.published_at}});
  j["announcements"] = std::move(news);
  j["availability"] = availability_name(v.availability);
  J channels = J::array();
  for (const auto& c : v.channels) channels.push_back(to_json(c));
  j["channels"] = std::move(channels);
  j["install"] = v.install ? to_json(*v.install) : J(nullptr);
  j["status"] = game_status_name(v.status);
  j["progress"] = v.progress ? to_json(*v.progress) : J(nullptr);
  j["error"] = v.error ? to_json(*v.error) : J(nullptr);
  if (v.conflicts) {
    J paths = J::array();
    for (const auto& p : *v.conflicts) paths.push_back(p);
    j["conflicts"] = J{{"paths", std::move(paths)}};
  } else {
    j["conflicts"] = nullptr;
  }
  return j;
}

J to_json(const Snapshot& s) {
  J j = J::object();
  j["appVersion"] = s.app_version;
  j["online"] = s.online;
  j["catalogRefreshedAt"] = or_null(s.catalog_refreshed_at);
  j["refreshing"] = s.refreshing;
  J games = J::array();
  for (const auto& g : s.games) games.push_back(to_json(g));
  j["games"] = std::move(games);
  j["settings"] = settings_to_json(s.settings);
  J queue = J::array();
  for (const auto& id : s.queue) queue.push_back(id);
  j["queue"] = std::move(queue);
  return j;
}

std::string game_view_text(const GameView& v) { return json::compact(to_json(v)); }
std::string snapshot_text(const Snapshot& s) { return json::compact(to_json(s)); }

}  // namespace ravn::launcher

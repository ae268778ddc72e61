#include "launcher/registry/registry.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/fs/fs.hpp"
#include "ravn-core/validate/validate.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {
namespace {

struct RegistrationFile {
  std::string game_id;
  std::string root;
  std::string channel;
  std::optional<bool> auto_update;
  std::string name;
  Artwork artwork;
  Category category = Category::Game;
  std::vector<std::string> shortcuts;
};

}  // namespace
}  // namespace ravn::launcher

template <>
struct ravn::json::Record<ravn::launcher::RegistrationFile> : ravn::json::Lenient {
  using R = ravn::launcher::RegistrationFile;
  static constexpr std::string_view name = "Registration";
  static constexpr auto fields = std::tuple{field("gameId", &R::game_id),
                                            field("root", &R::root),
                                            field("channel", &R::channel),
                                            optional_field("autoUpdate", &R::auto_update),
                                            optional_field("name", &R::name),
                                            optional_field("artwork", &R::artwork),
                                            optional_field("category", &R::category),
                                            optional_field("shortcuts", &R::shortcuts)};
};

namespace ravn::launcher {

namespace {
using J = nlohmann::ordered_json;

J blob_json(const BlobRef& b) {
  J j = J::object();
  j["sha256"] = b.sha256.str();
  j["size"] = b.size;
  if (b.media_type) j["media_type"] = *b.media_type;
  return j;
}

EngineResult<void> check_id(std::string_view game_id) {
  if (auto ok = validate_identifier("gameId", game_id); !ok) return std::unexpected(EngineError(ok.error()));
  return {};
}
}  // namespace

const Registration* RegistrationStore::find(std::string_view game_id) const {
  auto it = entries.find(game_id);
  return it == entries.end() ? nullptr : &it->second;
}

std::filesystem::path RegistrationStore::file_of(std::string_view game_id) const {
  return dir / (std::string(game_id) + ".json");
}

J registration_to_json(const Registration& r) {
  J j = J::object();
  j["gameId"] = r.game_id;
  j["root"] = r.root.string();
  j["channel"] = r.channel;
  j["autoUpdate"] = r.auto_update ? J(*r.auto_update) : J(nullptr);
  j["name"] = r.name;
  J art = J::object();
  if (r.artwork.icon) art["icon"] = blob_json(*r.artwork.icon);
  if (r.artwork.banner) art["banner"] = blob_json(*r.artwork.banner);
  if (r.artwork.background) art["background"] = blob_json(*r.artwork.background);
  if (r.artwork.logo) art["logo"] = blob_json(*r.artwork.logo);
  j["artwork"] = std::move(art);
  j["category"] = category_name(r.category);
  J shortcuts = J::array();
  for (const auto& s : r.shortcuts) shortcuts.push_back(s.string());
  j["shortcuts"] = std::move(shortcuts);
  return j;
}

json::Result<Registration> parse_registration(std::string_view text) {
  auto file = json::read_document<RegistrationFile>(text);
  if (!file) return std::unexpected(file.error());
  Registration r;
  r.game_id = std::move(file->game_id);
  r.root = std::move(file->root);
  r.channel = std::move(file->channel);
  r.auto_update = file->auto_update;
  r.name = std::move(file->name);
  r.artwork = std::move(file->artwork);
  r.category = file->category;
  for (auto& s : file->shortcuts) r.shortcuts.emplace_back(std::move(s));
  return r;
}

RegistrationStore load_registrations(const std::filesystem::path& dir) {
  RegistrationStore store;
  store.dir = dir;
  auto names = platform::list_dir(dir);
  if (!names) return store;
  std::sort(names->begin(), names->end());
  std::set<std::string, std::less<>> named_after_id;
  for (const auto& name : *names) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot, std::string::npos, ".json") != 0) continue;
    const auto path = dir / name;
    const auto warn = [&](const EngineError& e) {
      runtime::log(runtime::LogLevel::Warn, kRegistryLogTarget, "ignoring unreadable registration",
                   J{{"path", path.string()}, {"error", e.display()}});
    };
    // Opened once and judged by what the open holds: a name looked at first could be
    // exchanged for a FIFO before a read by path.
    auto bytes = platform::read_file(path, kMaxRegistrationBytes);
    if (!bytes && bytes.error().os_code == EISDIR) continue;  // a folder is no registration
    if (!bytes) {
      warn(EngineError::io(path, bytes.error()));
      continue;
    }
    auto reg = parse_registration(*bytes);
    if (!reg) {
      warn(EngineError::io(path, platform::IoErrorKind::InvalidData, reg.error().full()));
      continue;
    }
    if (!validate_identifier("gameId", reg->game_id)) continue;
    const bool canonical = name == reg->game_id + ".json";
    // The file named after the id is the one the launcher writes, so it is the current one.
    if (!canonical && named_after_id.contains(reg->game_id)) continue;
    if (canonical) named_after_id.insert(reg->game_id);
    std::string id = reg->game_id;
    store.entries.insert_or_assign(std::move(id), std::move(*reg));
  }
  return store;
}

EngineResult<void> write_registration(RegistrationStore& store, Registration registration) {
  if (auto ok = check_id(registration.game_id); !ok) return ok;
  if (auto w = fsx::write_json(store.file_of(registration.game_id), registration_to_json(registration)); !w)
    return w;
  std::string id = registration.game_id;
  store.entries.insert_or_assign(std::move(id), std::move(registration));
  return {};
}

EngineResult<void> remove_registration(RegistrationStore& store, std::string_view game_id) {
  if (auto ok = check_id(game_id); !ok) return ok;
  if (auto it = store.entries.find(game_id); it != store.entries.end()) store.entries.erase(it);
  const auto path = store.file_of(game_id);
  auto removed = platform::remove_file(path);
  if (!removed && removed.error().kind != platform::IoErrorKind::NotFound)
    return std::unexpected(EngineError::io(path, removed.error()));
  return {};
}

std::vector<Registration> sync_registrations(const RegistrationStore& store,
                                             const std::map<std::string, VerifiedGame, std::less<>>& games) {
  std::vector<Registration> out;
  for (const auto& [id, reg] : store.entries) {
    auto it = games.find(id);
    if (it == games.end()) continue;
    const GameDoc& doc = it->second.game.doc;
    if (reg.name == doc.name && reg.artwork == doc.artwork && reg.category == doc.category) continue;
    Registration copy = reg;
    copy.name = doc.name;
    copy.artwork = doc.artwork;
    copy.category = doc.category;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace ravn::launcher

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "ravn-engine/catalog/catalog.hpp"
#include "ravn-core/fatal/fatal.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {
namespace {

// The file's top level. Both members may be absent; any other member is skipped.
struct HighWaterFile {
  std::map<std::string, Mark, std::less<>> marks;
  std::map<std::string, std::uint64_t, std::less<>> generations;
};

// A lock that cannot be taken leaves the rollback state unusable: stop the program.
template <class Mutex>
std::unique_lock<Mutex> take(Mutex& mutex) {
  try {
    return std::unique_lock<Mutex>(mutex);
  } catch (const std::system_error&) {
    fatal("highwater lock");
  }
}

}  // namespace
}  // namespace ravn

template <>
struct ravn::json::Record<ravn::Mark> : ravn::json::Lenient {
  static constexpr std::string_view name = "Mark";
  static constexpr auto fields = std::tuple{field("seq", &Mark::seq), field("sha256", &Mark::sha256)};
};
template <>
struct ravn::json::Record<ravn::HighWaterFile> : ravn::json::Lenient {
  static constexpr std::string_view name = "HighWater";
  static constexpr auto fields = std::tuple{optional_field("marks", &HighWaterFile::marks),
                                            optional_field("generations", &HighWaterFile::generations)};
};

namespace ravn {

nlohmann::ordered_json highwater_to_json(const HighWater& state) {
  nlohmann::ordered_json marks = nlohmann::ordered_json::object();
  for (const auto& [key, mark] : state.marks) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["seq"] = mark.seq;
    m["sha256"] = mark.sha256.str();
    marks[key] = std::move(m);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["marks"] = std::move(marks);
  if (!state.generations.empty()) {
    nlohmann::ordered_json generations = nlohmann::ordered_json::object();
    for (const auto& [game, generation] : state.generations) generations[game] = generation;
    out["generations"] = std::move(generations);
  }
  return out;
}

json::Result<HighWater> read_highwater(std::string_view text) {
  auto file = json::read_document<HighWaterFile>(text);
  if (!file) return std::unexpected(std::move(file.error()));
  return HighWater{std::move(file->marks), std::move(file->generations)};
}

HighWaterStore::HighWaterStore(std::optional<std::filesystem::path> path, HighWater state)
    : path_(std::move(path)), state_(std::move(state)) {}

EngineResult<std::shared_ptr<HighWaterStore>> HighWaterStore::open(std::filesystem::path path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (bytes.error().kind == platform::IoErrorKind::NotFound) return std::make_shared<HighWaterStore>(std::move(path));
    return std::unexpected(EngineError::io(path, std::move(bytes.error())));
  }
  auto state = read_highwater(*bytes);
  if (!state) return std::unexpected(EngineError::io(path, platform::IoErrorKind::InvalidData, state.error().full()));
  return std::make_shared<HighWaterStore>(std::move(path), std::move(*state));
}

CoreResult<void> HighWaterStore::record(const DocKey& key, std::uint64_t generation, std::uint64_t seq,
                                        const Sha256Hex& sha256) {
  auto lock = take(state_mutex_);
  return state_.record(key, generation, seq, sha256);
}

HighWater HighWaterStore::snapshot() const {
  auto lock = take(state_mutex_);
  return state_;
}

EngineResult<void> HighWaterStore::save() {
  if (!path_) return {};
  // Whole saves are serialised: the copy taken under this lock is the one that lands, and
  // a later save (with a later copy) can only land after it.
  auto saving = take(save_mutex_);
  const HighWater copy = snapshot();
  return fsx::write_json(*path_, highwater_to_json(copy));
}

}  // namespace ravn

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "ravn-core/highwater/highwater.hpp"
#include "ravn-core/json/json.hpp"

namespace ravn {
namespace {

// The file's top level. Both members may be absent; any other member is skipped.
struct HighWaterFile {
  std::map<std::string, Mark, std::less<>> marks;
  std::map<std::string, std::uint64_t, std::less<>> generations;
};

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

}  // namespace ravn

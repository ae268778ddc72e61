#include <map>
#include <string>
#include <tuple>

#include "ravn-core/fatal/fatal.hpp"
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

std::string highwater_file_text(const HighWater& state) {
  std::string out;
  json::PrettyWriter w(out);
  w.begin_object();
  w.key("marks");
  w.begin_object();
  for (const auto& [key, mark] : state.marks) {
    w.key(key);
    w.begin_object();
    w.key("seq");
    w.number(mark.seq);
    w.key("sha256");
    w.string(mark.sha256.view());
    w.end_object();
  }
  w.end_object();
  if (!state.generations.empty()) {
    w.key("generations");
    w.begin_object();
    for (const auto& [game, generation] : state.generations) {
      w.key(game);
      w.number(generation);
    }
    w.end_object();
  }
  w.end_object();
  // Every key was read by the strict reader or built from checked ids.
  if (!w.utf8_valid()) fatal("state serialises: invalid UTF-8 in a high-water key");
  return out;
}

json::Result<HighWater> read_highwater(std::string_view text) {
  auto file = json::read_document<HighWaterFile>(text);
  if (!file) return std::unexpected(std::move(file.error()));
  return HighWater{std::move(file->marks), std::move(file->generations)};
}

}  // namespace ravn

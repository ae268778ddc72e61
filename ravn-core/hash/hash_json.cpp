// JSON reading and writing of Sha256Hex, apart from the rest of the module so that code
// that never touches JSON does not link the JSON reader.
#include <nlohmann/json.hpp>

#include "ravn-core/hash/hash.hpp"

namespace ravn {

void to_json(nlohmann::ordered_json& j, const Sha256Hex& h) { j = h.str(); }
void to_json(nlohmann::json& j, const Sha256Hex& h) { j = h.str(); }

}  // namespace ravn

bool ravn::json::Value<ravn::Sha256Hex>::read(Reader& r, Sha256Hex& out) {
  return read_string_as(r, out, [](std::string_view text) -> std::expected<Sha256Hex, std::string> {
    auto parsed = Sha256Hex::parse(text);
    if (!parsed) return std::unexpected(parsed.error().display());
    return *std::move(parsed);
  });
}

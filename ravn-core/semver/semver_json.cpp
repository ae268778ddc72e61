// JSON reading and writing of Version, apart from the rest of the module so that code
// that never touches JSON does not link the JSON reader.
#include <nlohmann/json.hpp>

#include "ravn-core/semver/semver.hpp"

namespace ravn {

void to_json(nlohmann::ordered_json& j, const Version& v) { j = v.str(); }
void to_json(nlohmann::json& j, const Version& v) { j = v.str(); }

}  // namespace ravn

bool ravn::json::Value<ravn::Version>::read(Reader& r, Version& out) {
  return read_string_as(r, out, [](std::string_view text) { return Version::parse(text); });
}

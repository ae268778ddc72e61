// JSON reading and writing of DateTime, apart from the rest of the module so that code
// that never touches JSON does not link the JSON reader.
#include <nlohmann/json.hpp>

#include "ravn-core/time/time.hpp"

namespace ravn {

void to_json(nlohmann::ordered_json& j, const DateTime& t) { j = t.str(); }
void to_json(nlohmann::json& j, const DateTime& t) { j = t.str(); }

}  // namespace ravn

bool ravn::json::Value<ravn::DateTime>::read(Reader& r, DateTime& out) {
  return read_string_as(r, out, [](std::string_view text) { return DateTime::parse(text); });
}

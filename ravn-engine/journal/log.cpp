#include "ravn-engine/journal/log.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace ravn::journal::detail {

void log(runtime::LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  for (const auto& [key, value] : fields) f[std::string(key)] = std::string(value);
  runtime::log(level, "ravn_engine::journal", message, std::move(f));
}

}  // namespace ravn::journal::detail

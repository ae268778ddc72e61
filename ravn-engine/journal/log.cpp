#include "ravn-engine/journal/log.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::journal::detail {

void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  for (const auto& [key, value] : fields) f[std::string(key)] = std::string(value);
  const auto runtime_level = level == LogLevel::Error  ? runtime::LogLevel::Error
                             : level == LogLevel::Warn ? runtime::LogLevel::Warn
                                                       : runtime::LogLevel::Info;
  runtime::log(runtime_level, "ravn_engine::journal", message, std::move(f));
}

}  // namespace ravn::journal::detail

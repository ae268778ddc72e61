#include "ravn-engine/journal/log.hpp"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "ravn-core/json/json.hpp"
#include "ravn-core/time/time.hpp"

namespace ravn::journal::detail {

void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["timestamp"] = format_utc(now_utc(), UtcFraction::Micros);
  record["level"] = level == LogLevel::Error ? "ERROR" : level == LogLevel::Warn ? "WARN" : "INFO";
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["message"] = std::string(message);
  for (const auto& [key, value] : fields) f[std::string(key)] = std::string(value);
  record["fields"] = std::move(f);
  record["target"] = "ravn_engine::journal";
  const std::string line = json::compact(record) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace ravn::journal::detail

#include <cstdio>
#include <string>

#include "ravn-core/time/time.hpp"
#include "ravn-engine/catalog/catalog.hpp"

namespace ravn {

nlohmann::ordered_json CatalogChannel::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["channel"] = channel.serialize();
  out["pointer"] = pointer ? pointer->serialize() : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json CatalogGame::serialize() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : channels) list.push_back(c.serialize());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["state"] = state;
  out["game"] = game.serialize();
  out["channels"] = std::move(list);
  return out;
}

nlohmann::ordered_json CatalogResponse::serialize() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& g : games) list.push_back(g.serialize());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["games"] = std::move(list);
  return out;
}

json::Result<CatalogResponse> read_catalog(std::string_view text) { return json::read_document<CatalogResponse>(text); }

namespace {

class StderrLogSink final : public LogSink {
 public:
  void warn(std::string_view target, std::string_view message, std::span<const LogField> fields) override {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["timestamp"] = format_utc(now_utc(), UtcFraction::Micros);
    record["level"] = "WARN";
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    f["message"] = std::string(message);
    for (const auto& [key, value] : fields) f[std::string(key)] = std::string(value);
    record["fields"] = std::move(f);
    record["target"] = std::string(target);
    const std::string line = json::compact(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

}  // namespace

LogSink& stderr_log_sink() {
  static StderrLogSink sink;
  return sink;
}

}  // namespace ravn

// Feeds arbitrary bytes to the readers of the launcher's own files: settings.json and a
// game registration (games/<gameId>.json). Checks: what either accepts, written as the
// launcher writes it, reads back the same.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "launcher/config/config.hpp"
#include "launcher/registry/registry.hpp"
#include "ravn-engine/fsx/fsx.hpp"

using ravn::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ravn::launcher;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto settings = parse_settings(text)) {
    const auto back = parse_settings(ravn::fsx::to_state_json(settings_to_json(*settings)));
    check(back.has_value() && *back == *settings);
  }
  if (const auto registration = parse_registration(text)) {
    const auto back = parse_registration(ravn::fsx::to_state_json(registration_to_json(*registration)));
    check(back.has_value() && *back == *registration);
  }
  return 0;
}

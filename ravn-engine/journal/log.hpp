// Internal to the journal module: its log records, target "ravn_engine::journal", handed
// to the engine's structured log.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::journal::detail {

using LogField = std::pair<std::string_view, std::string_view>;

void log(runtime::LogLevel level, std::string_view message, std::initializer_list<LogField> fields);

}  // namespace ravn::journal::detail

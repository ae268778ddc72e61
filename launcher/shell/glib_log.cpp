#include "launcher/shell/glib_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>

#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher::shell {

namespace {

runtime::LogLevel level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return runtime::LogLevel::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return runtime::LogLevel::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return runtime::LogLevel::Info;
  return runtime::LogLevel::Debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer data) {
  std::string_view target = kGLibNoDomainTarget;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") {
      if (fields[i].value != nullptr) target = field_text(fields[i]);
    } else if (key == "MESSAGE") {
      message = field_text(fields[i]);
    }
  }
  try {
    runtime::log(level_of(flags), target, message);
  } catch (...) {
    // GLib is C: nothing may unwind through it. The default writer below still shows the
    // record.
  }
  return g_log_writer_default(flags, fields, count, data);
}

}  // namespace

void route_glib_log() {
  static std::once_flag once;
  // GLib ends the process when a writer is installed a second time.
  std::call_once(once, [] { g_log_set_writer_func(&write_record, nullptr, nullptr); });
}

}  // namespace ravn::launcher::shell

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/desktop/desktop.hpp"

namespace ravn::platform::desktop {
namespace {

// Exec values are unquoted by the desktop entry rules: a path with a blank, a quote or a
// backslash is quoted and those characters escaped, so the path stays one argument.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<std::filesystem::path> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& dir,
                                                       std::string_view app_id,
                                                       const std::filesystem::path& exe, bool enabled) {
  std::filesystem::path entry = dir / (std::string(app_id) + ".desktop");
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(entry, ec);
    if (ec) return std::unexpected("autostart: " + ec.message());
    return {};
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("autostart: " + ec.message());
  std::filesystem::path temp = dir / ("." + std::string(app_id) + ".desktop.tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=RavnLauncher\nExec=" << exec_quoted(exe.string())
        << " --minimized\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
    out.flush();
    if (!out) return std::unexpected("autostart: cannot write " + temp.string());
  }
  std::filesystem::rename(temp, entry, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected("autostart: " + ec.message());
  }
  return {};
}

}  // namespace ravn::platform::desktop

/*
 * Writes or removes a per-user XDG login entry, and hands a chooser callback to the event loop's
 * thread. write_autostart_entry checks the id and the program path, builds the Exec value with
 * desktop_entry_exec, writes the text into a dot-prefixed temporary file in the folder, then
 * renames it onto the entry. XdgAutostart::set_enabled passes its stored folder, id and program to
 * it. choose_on_loop blocks its caller on a promise that a posted task fulfils.
 */
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/desktop/desktop.hpp"
#include "platform/fs/fs.hpp"
#include "platform/shortcut/shortcut.hpp"

namespace ravn::platform::desktop {
namespace {

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    // Only bytes below 0x20 and DEL count; bytes from 0x80 pass because they are read as unsigned
    // char.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool valid_app_id(std::string_view id) {
  // The id becomes a file name inside the folder, so "../x" and "a/b" are refused, and ".x" is
  // refused as a hidden name.
  return !id.empty() && id.front() != '.' && id.find('/') == std::string_view::npos &&
         !has_control_character(id);
}

}  // namespace

std::optional<std::filesystem::path> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value is skipped, so XDG_CONFIG_HOME="cfg" falls through to HOME.
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& dir,
                                                       std::string_view app_id,
                                                       const std::filesystem::path& exe, bool enabled) {
  if (!valid_app_id(app_id)) return std::unexpected("autostart: invalid application id");
  const std::string entry = std::string(app_id) + ".desktop";
  std::error_code ec;
  if (!enabled) {
    // std::filesystem::remove sets no error for a missing file, so disabling twice succeeds.
    std::filesystem::remove(dir / entry, ec);
    if (ec) return std::unexpected("autostart: " + ec.message());
    return {};
  }
  // This check runs only when enabling; removal needs no program path.
  if (!exe.is_absolute())
    return std::unexpected("autostart: " + std::string(platform::kUnwritableProgramPath));
  auto exec = platform::desktop_entry_exec(exe, {"--minimized"});
  if (!exec) return std::unexpected("autostart: " + exec.error());
  auto failed = [](const platform::IoError& e) { return std::unexpected("autostart: " + e.message); };
  if (auto made = platform::create_dirs(dir); !made) return failed(made.error());
  auto folder = platform::Dir::open_followed(dir);
  if (!folder) return failed(folder.error());
  // Whatever holds the temporary name (a file a crash left, a link planted there) goes, and
  // the file is then created new: the entry is never written through somebody else's link.
  const std::string temp = "." + entry + ".tmp";
  if (auto gone = folder->remove_file_at(temp); !gone && gone.error().kind != platform::IoErrorKind::NotFound)
    return failed(gone.error());
  auto file = folder->create_file_at(temp);
  if (!file) return failed(file.error());
  auto written = [&]() -> platform::IoResult<void> {
    const std::string text = "[Desktop Entry]\nType=Application\nName=RavnLauncher\nExec=" + *exec +
                             "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
    if (auto w = file->write_all(text); !w) return w;
    if (auto c = file->close(); !c) return c;
    // Write and close happen before the rename, so a failure in either leaves any existing entry
    // untouched.
    return folder->rename_at(temp, *folder, entry, true);
  }();
  if (!written) {
    (void)folder->remove_file_at(temp);
    return failed(written.error());
  }
  return {};
}

std::expected<void, std::string> XdgAutostart::set_enabled(bool enabled) {
  // A missing folder fails before any check, so even an invalid id gets this text.
  if (!dir_) return std::unexpected("autostart: no configuration folder");
  return write_autostart_entry(*dir_, app_id_, exe_, enabled);
}

std::optional<std::filesystem::path> choose_on_loop(
    EventLoop& loop, bool on_loop_thread, std::function<std::optional<std::filesystem::path>()> show) {
  // Running directly avoids posting to the loop and then blocking the very thread that must run
  // the task.
  if (on_loop_thread) return show();
  auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto future = promise->get_future();
  // The task holds the only reference to the promise: a loop that ends first drops the task
  // and with it the promise, and the wait below ends as cancelled instead of for ever.
  loop.post([promise = std::move(promise), show = std::move(show)] { promise->set_value(show()); });
  try {
    // A promise destroyed unset makes get throw future_error (broken promise), which the catch
    // turns into none.
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace ravn::platform::desktop

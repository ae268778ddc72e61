// The desktop facilities the shell uses, behind narrow interfaces: the main window with its
// web view, the tray icon, desktop notifications, the opener, the folder dialog, start at
// login, and the event loop. `gtk_desktop.hpp` implements them with GTK 3, WebKitGTK 4.1,
// Ayatana AppIndicator, libnotify and GIO; the shell's tests use fakes.
//
// Threads: every method runs on the event loop's thread, except `EventLoop::post` (any
// thread) and `FolderDialog::choose` (a worker thread: it hands the dialog to the loop and
// blocks until it closes).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravn::platform::desktop {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool maximized() const = 0;
  // Starts moving the window with the pointer (a press on the page's drag area).
  virtual void start_drag() = 0;
  // A close request, as the window's own close would make it (the close handler decides).
  virtual void request_close() = 0;
  // Hands one JSON text to the page's bridge receiver as a function argument.
  virtual void post_to_page(std::string json_text) = 0;
};

struct TrayItem {
  std::string id;
  std::string text;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; false when the system refused it.
  virtual bool show(std::string_view title, std::string_view body) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a folder, a file or a web address with the user's default handler. Failure: the
  // system's text.
  virtual std::expected<void, std::string> open(std::string_view target) = 0;
};

class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  // Shows the dialog and blocks until it closes; the chosen folder, none when cancelled.
  virtual std::optional<std::filesystem::path> choose(
      std::string_view title, const std::optional<std::filesystem::path>& initial) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Writes or removes the per-user login entry (which starts the program with --minimized).
  virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs `task` on the loop's thread soon; callable from any thread. Dropped once the loop
  // has ended.
  virtual void post(std::function<void()> task) = 0;
  // Ends the loop; run() then returns `code`.
  virtual void quit(int code) = 0;
};

// The XDG autostart entry for a program: `dir`/<app_id>.desktop, starting `exe` with
// --minimized. Written through a temporary file and a rename; disabling removes it (a
// missing entry is success). Failure: "autostart: " and the system's text.
std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& dir,
                                                       std::string_view app_id,
                                                       const std::filesystem::path& exe, bool enabled);

// The user's autostart folder: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::optional<std::filesystem::path> autostart_dir();

}  // namespace ravn::platform::desktop

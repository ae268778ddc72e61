// The desktop facilities the shell and the page's commands use, behind narrow interfaces:
// the main window with its web view, desktop notifications, the opener, the folder dialog,
// start at login, and the event loop. This header and `autostart.cpp` need no GTK (the
// launcher's commands include it); `gtk_desktop.hpp` implements the window, the loop, the
// notifications and the folder dialog with GTK 3, WebKitGTK 4.1, Ayatana AppIndicator and
// libnotify, and the opener with GIO. Tests use fakes of the interfaces.
//
// Threads: every method runs on the event loop's thread, except `EventLoop::post` (any
// thread), `FolderDialog::choose` (a worker thread: it hands the dialog to the loop and
// blocks until it closes), `Opener::open` and `Autostart::set_enabled` (any thread).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // Hands JSON texts to the page's bridge receiver in one call: the receiver is called once per
  // text, in order, each time with the text alone as its argument (never as script source). A
  // receiver that throws for one text still gets the texts after it. `done` runs once on the
  // loop's thread when the page has run the call, or the call has failed (no page, the page's
  // process ended), possibly inside this call; never once the window is destroyed. Hand-overs made before
  // `done` reach the page in the order made.
  virtual void post_to_page(std::vector<std::string> json_texts, std::function<void()> done) = 0;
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
  // Opens a folder, a file (an absolute path) or a web address with the user's default
  // handler, without waiting for it. Failure: the system's text.
  virtual std::expected<void, std::string> open(std::string_view target) = 0;
};

class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  // Shows the dialog and blocks its thread until it closes; the chosen folder, none when
  // cancelled.
  virtual std::optional<std::filesystem::path> choose(
      std::string_view title, const std::optional<std::filesystem::path>& initial) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Writes or removes the per-user login entry (which starts the program with --minimized).
  // Failure: its text.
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

// The XDG autostart entry for a program: `dir`/<app_id>.desktop, starting `exe` with the one
// argument --minimized:
//
//   [Desktop Entry]
//   Type=Application
//   Name=RavnLauncher
//   Exec="/opt/ravn launcher/ravn-launcher" "--minimized"
//   X-GNOME-Autostart-enabled=true
//   Terminal=false
//
// The Exec value is platform::desktop_entry_exec's (platform/shortcut): the program's path is
// always one quoted argument, so no path can add an argument, a field code or a key, and a
// path holding '%' is started through "env". Written into a temporary file
// `dir`/.<app_id>.desktop.tmp, created new after whatever held that name is removed (a link
// there is never written through), then renamed over the entry (a link there is replaced);
// disabling removes it (a missing entry is success).
// Failures, each beginning "autostart: ":
//   an app id that is empty, starts with '.' or holds '/' or a control character
//       "autostart: invalid application id"
//   a path that is not absolute, holds a control character (a line break would end the Exec
//   line) or is not UTF-8   "autostart: the program's path cannot be written into an entry"
//   a path holding both '%' and '='   "autostart: " and desktop_entry_exec's text
//   the folder, the temporary file or the rename   "autostart: " and the system's text
std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& dir,
                                                       std::string_view app_id,
                                                       const std::filesystem::path& exe, bool enabled);

// The user's autostart folder: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart (each only
// when absolute); none without either.
std::optional<std::filesystem::path> autostart_dir();

// Start at login through the autostart entry of `app_id` in `dir` (none: every call fails with
// "autostart: no configuration folder"), starting `exe`.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::optional<std::filesystem::path> dir, std::string app_id, std::filesystem::path exe)
      : dir_(std::move(dir)), app_id_(std::move(app_id)), exe_(std::move(exe)) {}
  std::expected<void, std::string> set_enabled(bool enabled) override;

 private:
  std::optional<std::filesystem::path> dir_;
  std::string app_id_;
  std::filesystem::path exe_;
};

// The folder dialog's hand-over: runs `show` on the loop's thread and blocks the calling
// worker until it returns (at once when `on_loop_thread`). When the loop drops the task
// (it ended first), the dialog counts as cancelled: none.
std::optional<std::filesystem::path> choose_on_loop(
    EventLoop& loop, bool on_loop_thread, std::function<std::optional<std::filesystem::path>()> show);

}  // namespace ravn::platform::desktop

// The desktop facilities on GTK 3 and WebKitGTK 4.1.
//
//   auto desktop = GtkDesktop::create(argc, argv, options);      // gtk_init; the window, hidden
//   desktop->register_scheme("ravn-app", serve_page_set);         // before load()
//   desktop->on_page_message([](std::string text, std::string uri) { ... });
//   desktop->load();                                              // options.start_uri
//   desktop->show();
//   return desktop->run();                                        // until quit(code)
//
// The web view is locked to the program's own pages:
// - navigation of the top frame to any address that does not start with
//   `options.allowed_prefix`, every frame navigation, new windows and dropped files are refused;
// - `options.bridge_script` is injected at document start into the top frame of allowed pages
//   only; messages reach `on_page_message` with the address of the page that is shown when
//   they arrive (the caller checks it);
// - page scripts get no access to files and no developer tools.
//
// The window has no system frame (the page draws the title bar); it is created hidden at the
// configured size, centred, with the minimum size and the icon drawn by `options.draw_icon`.
// A press within `kResizeBorder` pixels of its edges (not while maximized) resizes it, and
// the pointer there shows the resize cursor. A close of the window goes to the close
// handler, which prevents it by returning true.
//
// Memory: the view keeps no back-forward page cache and only a document viewer's memory
// cache, and the features the page set does not use (WebGL, WebAudio, media, media streams,
// offline web databases) are off, so their processes and caches are never made.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/desktop.hpp"

typedef struct _cairo cairo_t;

namespace ravn::platform::desktop {

struct SchemeReply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Answers one request of a registered scheme; `uri` is the full address asked for.
using SchemeHandler = std::function<SchemeReply(const std::string& uri)>;

struct GtkDesktopOptions {
  std::string app_id = "org.example.launcher";
  std::string title = "Launcher";
  int width = 1280;
  int height = 780;
  int min_width = 960;
  int min_height = 600;
  std::string start_uri;       // e.g. "ravn-app://main/index.html"
  std::string allowed_prefix;  // e.g. "ravn-app://main/"
  std::string bridge_script;   // defines the page's bridge object
  std::string message_handler = "ravn";
  // Draws the program's icon into a `size` by `size` square; none: the window keeps the
  // system's default icon.
  std::function<void(cairo_t*, int size)> draw_icon;
};

// How far from a side a press resizes the window; a corner takes `kResizeCorner` along each
// side.
inline constexpr int kResizeBorder = 5;
inline constexpr int kResizeCorner = 16;
enum class ResizeEdge : std::uint8_t { NorthWest, North, NorthEast, West, East, SouthWest, South, SouthEast };
// The edge a press at (`x`, `y`) in a window of `width` by `height` resizes from; none inside.
std::optional<ResizeEdge> resize_edge(double x, double y, int width, int height);

// The folder a dialog returned, as the page can carry it: none for no name, a name that is not
// absolute, or one that is not UTF-8 (the page's texts are UTF-8; such a folder could not be
// named back to the launcher).
std::optional<std::filesystem::path> chosen_folder(const char* filename);

// A notification's body as the notification service shows it: services that take markup in
// the body (`takes_markup`) get `&`, `<`, `>`, quotes escaped, so a title's name shows as
// written; the others get the text unchanged.
std::string notification_body(std::string_view body, bool takes_markup);

// Desktop notifications through libnotify, i.e. the session bus's notification service; the
// first one made names the program to the service as `app_name`. The body goes through
// `notification_body`; title and body are shown as given otherwise, with no icon, sound or
// action. `show` is false when there is no service or it refused the notification.
class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(const std::string& app_name);
  bool show(std::string_view title, std::string_view body) override;
};

// Writes the icon `draw` makes at `size` pixels as a PNG to `file` (through a temporary
// file beside it and a rename), creating its folder; false when any step fails.
bool write_icon_png(const std::function<void(cairo_t*, int size)>& draw, int size,
                    const std::filesystem::path& file);

// The user's desktop folder as the desktop itself finds it: $XDG_DESKTOP_DIR when it names an
// absolute folder, else GLib's special folder (the XDG_DESKTOP_DIR line of
// $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Desktop). None when neither gives one.
std::optional<std::filesystem::path> user_desktop_dir();

// The opener on GIO: an absolute path is opened as a file:// address, an http or https
// address as it is; the handler is the user's default for the file's type or the address's
// scheme, started without a shell and given the address as one argument. Failures:
//   any other target (a relative path, another scheme, an option-like text)
//       "cannot open this kind of address"
//   no handler, or the handler could not be started: GIO's text
class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open(std::string_view target) override;
};

class GtkDesktop final : public MainWindow, public EventLoop, public Notifier, public FolderDialog {
 public:
  // Failure: "cannot open display" when GTK cannot start.
  static std::expected<std::unique_ptr<GtkDesktop>, std::string> create(int& argc, char**& argv,
                                                                        GtkDesktopOptions options);
  ~GtkDesktop() override;

  // Scheme names are registered once per process, before load().
  void register_scheme(const std::string& scheme, SchemeHandler handler, bool cors_enabled);
  void on_page_message(std::function<void(std::string text, std::string page_uri)> handler);
  void on_close_request(std::function<bool()> handler);
  void load();
  // The address of the page shown now.
  std::string page_uri() const;

  // The tray icon with a menu of `items`; false when it could not be created. Its image is the
  // program's icon (`options.draw_icon`, written as a PNG under the user's runtime folder,
  // e.g. /run/user/1000/<app_id>-tray/<app_id>.png), else the theme's "applications-games".
  // Without an indicator host the icon goes to the X system tray with the same image, the
  // tooltip as its title, and the menu on a click.
  bool create_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                   std::function<void(const std::string& item_id)> on_item);
  // True when something shows the tray icon: an indicator host took it (the session's
  // StatusNotifier watcher), or the X system tray it falls back to has a manager. A desktop
  // without either shows no tray at all.
  bool tray_shown() const;

  int run();

  // Test builds: writes a PNG of the web view's visible content; calls `done` with the
  // number of distinct colours in it (at most 256 counted), -1 on failure.
  void snapshot_png(std::filesystem::path file, std::function<void(int)> done);
  // Test builds: runs `script` (a function body) in the page and hands its string result on.
  void run_page_script(const std::string& body, std::function<void(std::string)> done);
  // Test builds: ends the page's process, as a crash would.
  void end_page_process();

  // MainWindow
  void show() override;
  void hide() override;
  void unminimize() override;
  void focus() override;
  void minimize() override;
  void toggle_maximize() override;
  bool maximized() const override;
  void start_drag() override;
  void request_close() override;
  void post_to_page(std::vector<std::string> json_texts, std::function<void()> done) override;
  // EventLoop
  void post(std::function<void()> task) override;
  // Runs `task` on the loop's thread after `delay`.
  void post_after(std::chrono::milliseconds delay, std::function<void()> task);
  void quit(int code) override;
  // Notifier
  bool show(std::string_view title, std::string_view body) override;
  // FolderDialog: a folder that `chosen_folder` does not accept counts as cancelled.
  std::optional<std::filesystem::path> choose(std::string_view title,
                                              const std::optional<std::filesystem::path>& initial) override;

  struct Impl;

 private:
  explicit GtkDesktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravn::platform::desktop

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
// configured size, centred, with the minimum size. A close of the window goes to the close
// handler, which prevents it by returning true.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/desktop.hpp"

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
};

class GtkDesktop final : public MainWindow,
                         public EventLoop,
                         public Notifier,
                         public Opener,
                         public FolderDialog {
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

  // The tray icon with a menu of `items`; false when it could not be created.
  bool create_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                   std::function<void(const std::string& item_id)> on_item);

  int run();

  // Test builds: writes a PNG of the web view's visible content; calls `done` with the
  // number of distinct colours in it (at most 256 counted), -1 on failure.
  void snapshot_png(std::filesystem::path file, std::function<void(int)> done);
  // Test builds: runs `script` (a function body) in the page and hands its string result on.
  void run_page_script(const std::string& body, std::function<void(std::string)> done);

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
  void post_to_page(std::string json_text) override;
  // EventLoop
  void post(std::function<void()> task) override;
  // Runs `task` on the loop's thread after `delay`.
  void post_after(std::chrono::milliseconds delay, std::function<void()> task);
  void quit(int code) override;
  // Notifier
  bool show(std::string_view title, std::string_view body) override;
  // Opener
  std::expected<void, std::string> open(std::string_view target) override;
  // FolderDialog
  std::optional<std::filesystem::path> choose(std::string_view title,
                                              const std::optional<std::filesystem::path>& initial) override;

  struct Impl;

 private:
  explicit GtkDesktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravn::platform::desktop

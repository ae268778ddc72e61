// The desktop program's handlers: setup order, the main window's show/hide, close to tray,
// the tray menu, second starts and the launch arguments. Written against the desktop
// interfaces (platform/desktop/desktop.hpp), so tests drive them with fakes.
//
//   Shell shell(window, loop);
//   auto ok = run_setup(steps, shell, args);       // at loop start, once
//   shell.on_second_instance(args_of_second_start); // the single-instance callback
//   bool prevented = shell.on_close_request();      // the window's close
//
// Launch arguments: the first argument that is exactly "--launch" and the one after it; that
// one must pass the identifier rule for "game" or the request is dropped silently. Later
// "--launch" pairs are not looked at. "--minimized" anywhere (exactly so) hides the window at
// start. Launches run on a worker (`LauncherHooks::spawn_launch`); a failed one logs WARN
// "launch from shortcut failed" with `game` and `code` there.
//
// Until the launcher is registered (`attach`), a close goes through and launch requests are
// dropped.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/bridge.hpp"
#include "platform/desktop/desktop.hpp"

namespace ravn::launcher::shell {

inline constexpr std::string_view kShowItem = "show";
inline constexpr std::string_view kQuitItem = "quit";

// The game id of the launch request in `args`, when there is a valid one.
std::optional<std::string> launch_request(const std::vector<std::string>& args);
// True when some argument is exactly "--minimized".
bool wants_minimized(const std::vector<std::string>& args);

// What the handlers need of the launcher once it exists.
struct LauncherHooks {
  std::function<bool()> close_to_tray;
  // True when the desktop shows the tray icon; none: taken as shown.
  std::function<bool()> tray_shown;
  // Starts the launch of the title on a worker and returns at once.
  std::function<void(std::string game_id)> spawn_launch;
};

class Shell {
 public:
  Shell(platform::desktop::MainWindow& window, platform::desktop::EventLoop& loop)
      : window_(window), loop_(loop) {}

  void attach(LauncherHooks hooks) { hooks_ = std::move(hooks); }
  bool attached() const { return static_cast<bool>(hooks_.close_to_tray); }

  // Un-minimize, show, focus, in this order.
  void show_main_window();
  void handle_launch_arg(const std::vector<std::string>& args);
  // The last step of setup: hide for "--minimized", then the launch request.
  void apply_start_args(const std::vector<std::string>& args);
  void on_second_instance(const std::vector<std::string>& args);
  // True when the close is prevented (the window went to the tray). With close to tray on
  // but no tray shown, the close goes through: a hidden window could not be brought back.
  bool on_close_request();
  void on_tray_item(std::string_view id);
  void on_window_op(WindowOp op);

 private:
  platform::desktop::MainWindow& window_;
  platform::desktop::EventLoop& loop_;
  LauncherHooks hooks_;
};

// The program's setup, each step in order; the first failure ends it with its text.
class SetupSteps {
 public:
  virtual ~SetupSteps() = default;
  virtual std::expected<void, std::string> create_client() = 0;
  // Parses the built-in trust file and builds the launcher; logs the missing-key ERROR.
  virtual void build_launcher() = 0;
  virtual void spawn_update_loop() = 0;
  virtual void spawn_start_task() = 0;
  virtual std::expected<void, std::string> create_tray() = 0;
  // The launcher as the handlers see it.
  virtual LauncherHooks hooks() = 0;
};

std::expected<void, std::string> run_setup(SetupSteps& steps, Shell& shell,
                                           const std::vector<std::string>& args);

// The page's requests that arrive while the launcher is still being set up (the page loads
// meanwhile): held in arrival order, at most `kMax`, until setup has ended. Once released, or
// beyond the cap, nothing is held and the caller answers the request as usual.
class EarlyRequests {
 public:
  static constexpr std::size_t kMax = 64;
  struct Request {
    std::string raw;
    std::string page_uri;
  };
  // True when the request is held.
  bool hold(std::string raw, std::string page_uri);
  // Ends holding; the held requests, oldest first.
  std::vector<Request> release();

 private:
  bool released_ = false;
  std::vector<Request> held_;
};

}  // namespace ravn::launcher::shell

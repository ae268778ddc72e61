/*
 * Implements the desktop shell's handlers over the window and event-loop interfaces. They cover
 * parsing the launch and minimized arguments, second starts, close-to-tray, tray items and window
 * operations. They also run the setup sequence and hold a bounded queue of page requests during
 * setup. Handlers that need the launcher go through hooks registered by attach and check for a
 * missing hook first. Before attach, a close therefore goes through and launch requests are
 * dropped.
 */
#include "launcher/shell/app.hpp"

#include <algorithm>
#include <utility>

#include "ravn-core/validate/validate.hpp"

namespace ravn::launcher::shell {

std::optional<std::string> launch_request(const std::vector<std::string>& args) {
  // std::find takes the first exact "--launch" only, so when its id is invalid a later pair is not
  // tried.
  auto it = std::find(args.begin(), args.end(), "--launch");
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  const std::string& id = *std::next(it);
  // Ids the "game" rule refuses, such as uppercase, leading-dash or 49-character ones, drop the
  // request silently.
  if (!validate_identifier("game", id)) return std::nullopt;
  return id;
}

bool wants_minimized(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

void Shell::show_main_window() {
  window_.unminimize();
  window_.show();
  window_.focus();
}

void Shell::handle_launch_arg(const std::vector<std::string>& args) {
  auto id = launch_request(args);
  // With no hook registered yet, the request is dropped.
  if (!id || !hooks_.spawn_launch) return;
  hooks_.spawn_launch(std::move(*id));
}

void Shell::apply_start_args(const std::vector<std::string>& args) {
  if (wants_minimized(args)) window_.hide();
  handle_launch_arg(args);
}

void Shell::on_second_instance(const std::vector<std::string>& args) {
  show_main_window();
  handle_launch_arg(args);
}

bool Shell::on_close_request() {
  // An unset close_to_tray hook counts as off.
  if (!hooks_.close_to_tray || !hooks_.close_to_tray()) return false;
  // An unset tray_shown hook counts as shown; only an explicit false keeps the window from being
  // hidden.
  if (hooks_.tray_shown && !hooks_.tray_shown()) return false;
  window_.hide();
  return true;
}

void Shell::on_tray_item(std::string_view id) {
  if (id == kShowItem) {
    show_main_window();
  } else if (id == kQuitItem) {
    // Quits with code 0; any other id does nothing.
    loop_.quit(0);
  }
}

void Shell::on_window_op(WindowOp op) {
  switch (op) {
    case WindowOp::Minimize:
      window_.minimize();
      break;
    case WindowOp::ToggleMaximize:
      window_.toggle_maximize();
      break;
    case WindowOp::Close:
      window_.request_close();
      break;
    case WindowOp::StartDrag:
      window_.start_drag();
      break;
  }
}

std::expected<void, std::string> run_setup(SetupSteps& steps, Shell& shell,
                                           const std::vector<std::string>& args) {
  // Hooks are attached right after the launcher is built and before the workers and the tray
  // start, and the start arguments come last. A failing step returns at once, before later steps
  // run and before the window is touched.
  if (auto client = steps.create_client(); !client) return client;
  steps.build_launcher();
  shell.attach(steps.hooks());
  steps.spawn_update_loop();
  steps.spawn_start_task();
  if (auto tray = steps.create_tray(); !tray) return tray;
  shell.apply_start_args(args);
  return {};
}

bool EarlyRequests::hold(std::string raw, std::string page_uri) {
  // Both after release and at kMax held entries the request is refused, and the caller answers it
  // itself.
  if (released_ || held_.size() >= kMax) return false;
  held_.push_back({std::move(raw), std::move(page_uri)});
  return true;
}

std::vector<EarlyRequests::Request> EarlyRequests::release() {
  released_ = true;
  // exchange leaves held_ empty, so a second release returns nothing.
  return std::exchange(held_, {});
}

}  // namespace ravn::launcher::shell

// The launcher core as the self-update's host: the automatic-update setting, whether a game
// operation is under way, and desktop notifications (shown only when the user allows them).
// Each call takes the launcher's own lock, never while the update state lock is held.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "launcher/core/launcher.hpp"
#include "launcher/updater/updater.hpp"

namespace ravn::launcher {

class LauncherUpdateHost final : public UpdateHost {
 public:
  explicit LauncherUpdateHost(std::shared_ptr<Launcher> launcher) : launcher_(std::move(launcher)) {}

  bool auto_update_launcher() override { return launcher_->settings().auto_update_launcher; }
  bool downloads_active() override { return launcher_->downloads_active(); }
  void notify(std::string_view title, std::string_view body) override { launcher_->notify(title, body); }

 private:
  std::shared_ptr<Launcher> launcher_;
};

}  // namespace ravn::launcher

// The queue pump, the operation worker, the progress sinks, the exit watcher and start-up
// recovery.
#include <exception>

#include "launcher/core/launcher.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

namespace {
using J = nlohmann::ordered_json;

std::string closing_words(Category c) { return c == Category::Software ? "ready to use" : "ready to play"; }

std::filesystem::path executable_path(const std::filesystem::path& root, const std::string& executable) {
  return root / std::filesystem::path(executable);
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Pump

void Launcher::spawn_queue_worker() {
  std::lock_guard guard(worker_mutex_);
  if (pump_thread_.joinable()) return;
  pump_thread_ = std::jthread([this](std::stop_token stop) { pump(stop); });
}

bool Launcher::queue_worker_running() {
  std::lock_guard guard(worker_mutex_);
  return pump_thread_.joinable();
}

void Launcher::stop_queue_worker() {
  std::jthread thread;
  {
    std::lock_guard guard(worker_mutex_);
    if (!pump_thread_.joinable()) return;
    thread = std::move(pump_thread_);
  }
  thread.request_stop();
  // A running transfer would keep the thread; a pause stops it and keeps its progress.
  with_state([](LauncherState& s) {
    for (auto& [id, op] : s.operations)
      if (op.started && op.control) op.control->pause();
  });
  thread.join();
}

void Launcher::set_worker_idle_hook(std::function<void()> hook) {
  std::lock_guard guard(worker_mutex_);
  idle_hook_ = std::move(hook);
}

Launcher::Started Launcher::mark_started(std::string_view game_id, Operation& op) {
  Started run;
  run.game_id = std::string(game_id);
  op.started = true;
  op.control = run.control;
  op.error.reset();
  op.progress = OperationProgress{};
  run.request = *op.request;
  if (const StoredInstall* i = state_.installed_state(game_id)) run.installed = i->state;
  return run;
}

std::optional<Launcher::Started> Launcher::pick_next() {
  StateLock lock(*this);
  for (const auto& id : state_.queue) {
    Operation* op = state_.operation(id);
    if (op != nullptr && op->runnable() && !state_.uninstalling.contains(id)) return mark_started(id, *op);
  }
  return std::nullopt;
}

void Launcher::pump(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      auto next = pick_next();
      if (!next) {
        std::function<void()> idle;
        {
          std::lock_guard guard(worker_mutex_);
          idle = idle_hook_;
        }
        if (idle) idle();
        queue_wakeup_.wait(stop);
        continue;
      }
      run_started(std::move(*next));
    } catch (...) {
      runtime::log(runtime::LogLevel::Error, kLauncherLogTarget, "queue pump failed",
                   J{{"error", escaped_exception_text()}});
    }
  }
}

void Launcher::run_operation(std::string_view game_id) {
  std::optional<Started> run;
  {
    StateLock lock(*this);
    Operation* op = state_.operation(game_id);
    // Taken, cancelled or paused since it was chosen, or held by an uninstall: nothing to do.
    if (op == nullptr || !op->runnable() || state_.uninstalling.contains(game_id)) return;
    run = mark_started(game_id, *op);
  }
  run_started(std::move(*run));
}

// ---------------------------------------------------------------------------------------
// Worker

void Launcher::run_started(Started run) {
  EngineResult<InstalledState> outcome = std::unexpected(EngineError(EngineError::Integrity{"not run"}));
  try {
    emit_game(run.game_id);
    const OperationRequest& req = run.request;
    EngineResult<ReleaseRef> release =
        req.kind == OperationKind::Repair
            ? guard_engine_call([&] { return engine_->repair_release(req.root, &run.control); })
            : guard_engine_call([&] {
                return engine_->resolve_release(run.game_id, req.channel, run.installed, &run.control);
              });
    if (!release) {
      outcome = std::unexpected(std::move(release.error()));
    } else {
      with_state([&](LauncherState& s) {
        if (Operation* op = s.operation(run.game_id)) op->staging_key = release->build_id;
      });
      InstallRun job{req.root, std::move(*release), req.displace,
                     req.kind, run.control,         progress_sink(run.game_id)};
      outcome = guard_engine_call([&] { return engine_->install_release(std::move(job)); });
    }
  } catch (...) {
    outcome =
        std::unexpected(EngineError(EngineError::Integrity{"worker panicked: " + escaped_exception_text()}));
  }
  end_run(run, std::move(outcome));
}

void Launcher::end_run(const Started& run, EngineResult<InstalledState> outcome) {
  const std::string& game = run.game_id;
  std::optional<std::pair<std::string, std::string>> notification;
  std::vector<ShortcutRequest> shortcuts;
  // Logged before the state shows the error, so whoever sees the error finds the warning.
  if (!outcome) {
    const EngineError& e = outcome.error();
    if (!e.is<EngineError::Cancelled>() && !e.is<EngineError::Conflicts>() && !e.is<EngineError::Paused>()) {
      runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "operation failed",
                   J{{"game", game}, {"error", e.display()}, {"code", e.code()}});
    }
  }
  {
    StateLock lock(*this);
    state_.remove_from_queue(game);
    Operation* op = state_.operation(game);
    if (!outcome) {
      EngineError& e = outcome.error();
      if (e.is<EngineError::Cancelled>()) {
        lock.unlock();
        finish_operation(game);
        return;
      }
      if (op != nullptr) {
        op->started = false;
        op->control.reset();
        if (auto* c = e.get<EngineError::Conflicts>()) {
          op->progress.reset();
          op->conflicts = c->paths;
        } else if (e.is<EngineError::Paused>()) {
          op->paused = true;
        } else {
          op->progress.reset();
          op->error = OperationError::from_error(e);
        }
      }
    } else {
      InstalledState& installed = *outcome;
      runtime::log(runtime::LogLevel::Info, kLauncherLogTarget, "operation complete",
                   J{{"game", game}, {"build", installed.build_id}});
      auto in_catalog = state_.catalog.games.find(game);
      const std::string name =
          in_catalog != state_.catalog.games.end() ? in_catalog->second.game.doc.name : game;

      const Registration* reg = state_.registrations.find(game);
      Registration updated;
      if (reg != nullptr && reg->root == run.request.root) {
        updated = *reg;
      } else {
        // The title must stay registered with this folder while it is installed there.
        updated.game_id = game;
        updated.root = run.request.root;
        updated.name = name;
        updated.category = category_of(state_, game);
        if (in_catalog != state_.catalog.games.end()) updated.artwork = in_catalog->second.game.doc.artwork;
        if (reg != nullptr) {
          updated.auto_update = reg->auto_update;
          updated.shortcuts = reg->shortcuts;
        }
      }
      updated.channel = installed.channel;
      if (!write_registration(state_.registrations, updated)) {
        if (reg == nullptr || reg->root != run.request.root)
          state_.registrations.entries.insert_or_assign(game, std::move(updated));
      }

      const auto target = executable_path(run.request.root, installed.executable);
      const auto icon = cached_icon(state_, assets_, game);
      for (ShortcutLocation where : run.request.shortcuts)
        shortcuts.push_back({game, name, target, where, icon});
      const Category category = category_of(state_, game);
      const OperationKind kind = run.request.kind;
      state_.store_installed(game, run.request.root, std::move(installed));
      state_.operations.erase(game);
      if (state_.settings.notifications && kind != OperationKind::Repair) {
        const char* did = kind == OperationKind::Install ? "is installed" : "was updated";
        notification.emplace(name, name + " " + did + " and " + closing_words(category) + ".");
      }
    }
  }
  if (notification) events_->notify(notification->first, notification->second);
  for (const auto& request : shortcuts) {
    if (auto made = create_shortcuts(request); !made)
      runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "could not create shortcut",
                   J{{"error", made.error()}});
  }
  std::lock_guard publish(publish_mutex_);
  if (auto v = game_view(game)) events_->emit_game(*v);
  events_->emit_snapshot(snapshot());
}

ProgressCallback Launcher::progress_sink(std::string game_id) {
  return [this, game_id = std::move(game_id)](const Progress& p) {
    with_state([&](LauncherState& s) {
      if (Operation* op = s.operation(game_id)) op->progress = OperationProgress::from(p);
    });
    emit_game(game_id);
  };
}

VerifyProgress Launcher::verify_progress_sink(std::string game_id) {
  return [this, game_id = std::move(game_id)](std::uint64_t done, std::uint64_t total) {
    with_state([&](LauncherState& s) {
      // A started operation's progress is its transfer's, never a verification's.
      if (Operation* op = s.operation(game_id); op != nullptr && !op->started)
        op->progress = OperationProgress{OperationPhase::Verifying, done, total, 0, 0, 0, std::nullopt};
    });
    emit_game(game_id);
  };
}

void Launcher::set_shortcut_writer(ShortcutWriter writer) {
  std::lock_guard guard(shortcut_mutex_);
  shortcut_writer_ = std::move(writer);
}

std::expected<std::filesystem::path, std::string> Launcher::create_shortcuts(const ShortcutRequest& request) {
  ShortcutWriter writer;
  {
    std::lock_guard guard(shortcut_mutex_);
    writer = shortcut_writer_;
  }
  if (!writer) return std::unexpected(std::string("shortcuts are not available"));
  auto made = writer(request);
  if (!made) return made;
  with_state([&](LauncherState& s) {
    const Registration* reg = s.registrations.find(request.game_id);
    if (reg == nullptr) return;
    if (std::find(reg->shortcuts.begin(), reg->shortcuts.end(), *made) != reg->shortcuts.end()) return;
    Registration copy = *reg;
    copy.shortcuts.push_back(*made);
    (void)write_registration(s.registrations, std::move(copy));
  });
  return made;
}

// ---------------------------------------------------------------------------------------
// Start-up recovery

void Launcher::recover_and_reload() {
  std::vector<std::pair<std::string, std::filesystem::path>> titles;
  with_state([&](const LauncherState& s) {
    for (const auto& [id, reg] : s.registrations.entries) titles.emplace_back(id, reg.root);
  });
  for (const auto& title : titles) {
    // Named references, not a structured binding: the lambdas below capture them, which
    // clang 14 (the fuzz build's compiler) cannot do with bindings.
    const std::string& id = title.first;
    const std::filesystem::path& root = title.second;
    auto recovered = guard_engine_call([&] { return engine_->recover_interrupted(root); });
    if (!recovered) {
      runtime::log(runtime::LogLevel::Error, kLauncherLogTarget,
                   "recovery failed; will retry before the next operation",
                   J{{"game", id}, {"error", recovered.error().display()}});
    } else if (*recovered) {
      runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "recovered interrupted transaction",
                   J{{"game", id}, {"outcome", std::string(recovery_outcome_name(**recovered))}});
    }
    reload_installed(id);
  }
  emit_snapshot();
}

void Launcher::reload_installed(std::string_view game_id) {
  auto root = with_state([&](const LauncherState& s) -> std::optional<std::filesystem::path> {
    if (const Registration* reg = s.registrations.find(game_id)) return reg->root;
    return std::nullopt;
  });
  std::optional<InstalledState> found;
  std::optional<EngineError> unreadable;
  if (root) {
    // A record of another title counts as nothing installed.
    auto read = read_installed_record(*root);
    if (!read) {
      unreadable = std::move(read.error());
    } else if (*read && (*read)->game_id == game_id) {
      found = std::move(**read);
    }
  }
  with_state([&](LauncherState& s) {
    const Registration* reg = s.registrations.find(game_id);
    // The registration moved or went meanwhile: what was read no longer describes it.
    if (reg == nullptr || !root || reg->root != *root) return;
    if (found) {
      s.store_installed(game_id, *root, std::move(*found));
    } else if (unreadable) {
      note_unreadable_record(s, game_id, *unreadable);
    } else {
      s.installed.erase(std::string(game_id));
    }
  });
}

EngineResult<std::optional<InstalledState>> Launcher::read_installed_record(
    const std::filesystem::path& root) {
  return guard_engine_call([&] { return read_installed_state(root); });
}

void Launcher::note_unreadable_record(LauncherState& s, std::string_view game_id, const EngineError& error) {
  if (!s.installed_unreadable(game_id, OperationError::from_error(error))) return;
  runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "installed record unreadable",
               J{{"game", std::string(game_id)}, {"error", error.display()}});
}

// ---------------------------------------------------------------------------------------
// Running games

void Launcher::start_exit_watcher(std::string game_id, std::uint32_t pid, ExitWaiter wait) {
  with_state([&](LauncherState& s) { s.running.insert_or_assign(game_id, pid); });
  try {
    std::thread([self = shared_from_this(), game_id, wait = std::move(wait)]() mutable {
      self->watch_game_exit(std::move(game_id), std::move(wait));
    }).detach();
  } catch (...) {
    with_state([&](LauncherState& s) { s.running.erase(game_id); });
    runtime::log(runtime::LogLevel::Error, kLauncherLogTarget, "could not watch game",
                 J{{"game", game_id}, {"error", escaped_exception_text()}});
  }
  emit_game(game_id);
}

void Launcher::watch_game_exit(std::string game_id, ExitWaiter wait) {
  try {
    std::string status;
    try {
      status = wait ? wait() : std::string("no process");
    } catch (...) {
      status = escaped_exception_text();
    }
    runtime::log(runtime::LogLevel::Info, kLauncherLogTarget, "game exited",
                 J{{"game", game_id}, {"status", status}});
    with_state([&](LauncherState& s) { s.running.erase(game_id); });
    emit_game(game_id);
    queue_auto_updates();
  } catch (...) {
    runtime::log(runtime::LogLevel::Error, kLauncherLogTarget, "game watcher failed",
                 J{{"game", game_id}, {"error", escaped_exception_text()}});
  }
}

}  // namespace ravn::launcher

// The desktop program: the single-instance guard, the window with the page set, the command
// bridge, the tray, the launcher and its background tasks.
//
// Order: folders, log (GLib's records too, from before GTK starts), guard (a second start
// hands its arguments over and ends with 0 before touching the display), the window, the
// page's load and the window shown (unless "--minimized"), then, once the event loop runs,
// setup (client, trust, launcher, update loop, start-up task, tray). The web view's processes
// start and the page loads while the launcher is set up; the page's requests that arrive
// before it exists wait for it (at most `EarlyRequests::kMax`; later ones are refused with
// "the launcher is not ready"). On Quit the loop ends, the exit hook of the self-update runs,
// the queue worker stops, the guard removes its socket, the log is flushed and the process
// ends with the loop's code.
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/artwork/artwork.hpp"
#include "launcher/commands/commands.hpp"
#include "launcher/config/config.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "launcher/core/launcher.hpp"
#include "launcher/events/events.hpp"
#include "launcher/game_choices/game_choices.hpp"
#include "launcher/logging/logging.hpp"
#include "launcher/records/records.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/assets.hpp"
#include "launcher/shell/bridge.hpp"
#include "launcher/shell/commands_port.hpp"
#include "launcher/shell/glib_log.hpp"
#include "launcher/shell/page_channel.hpp"
#include "launcher/updater/launcher_host.hpp"
#include "launcher/updater/update_state.hpp"
#include "launcher/updater/updater.hpp"
#include "platform/desktop/gtk_desktop.hpp"
#include "platform/process/process.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/sign/sign.hpp"
#include "ravn-engine/http/distribution_client.hpp"
#include "ravn-engine/runtime/runtime.hpp"

#ifndef RAVN_DIST_ORIGIN
#define RAVN_DIST_ORIGIN "https://dist.invalid"
#endif
#ifndef RAVN_APP_ID
#define RAVN_APP_ID "org.example.RavnLauncher"
#endif
#ifndef RAVN_ALLOW_INSECURE_LOCALHOST
#define RAVN_ALLOW_INSECURE_LOCALHOST 0
#endif
#ifndef RAVN_SHELL_TEST_HOOKS
#define RAVN_SHELL_TEST_HOOKS 0
#endif

namespace {

using namespace ravn;
using namespace ravn::launcher;
using namespace ravn::launcher::shell;
using platform::desktop::GtkDesktop;

constexpr std::string_view kOrigin = RAVN_DIST_ORIGIN;
constexpr std::string_view kUserAgent = "RavnLauncher/0.1.5 (Linux)";
constexpr std::string_view kHandlerName = "ravn";

auto g_started = std::chrono::steady_clock::now();

void log_info(std::string_view message, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
  runtime::log(runtime::LogLevel::Info, kLauncherTarget, message, std::move(fields));
}

LauncherConfig app_dirs() {
  if (auto config = xdg_config()) {
    // The desktop's own list of the user's folders names the desktop folder (it may be
    // translated or moved).
    if (auto desktop = platform::desktop::user_desktop_dir()) config->desktop_dir = *desktop;
    return *config;
  }
  // No HOME and no XDG folders: everything under the working folder.
  LauncherConfig config;
  config.data_dir = std::filesystem::absolute("RavnLauncher");
  config.local_dir = config.data_dir;
  config.state_dir = config.data_dir;
  return config;
}

// Hands the heap's free pages back to the system once a burst of work has settled: loading
// the state, a catalog refresh and a snapshot each leave a few MiB of freed buffers behind
// that the allocator would otherwise keep for good. At most one trim is pending at a time.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(GtkDesktop& desktop) : desktop_(desktop) {}
  void soon() {
    if (pending_.exchange(true)) return;
    desktop_.post_after(std::chrono::milliseconds(500), [this] {
      pending_ = false;
      malloc_trim(0);
    });
  }

 private:
  GtkDesktop& desktop_;
  std::atomic<bool> pending_{false};
};

struct Program {
  std::vector<std::string> args;
  LauncherConfig config;
  // Shared with the commands, which hold it as their folder dialog.
  std::shared_ptr<GtkDesktop> desktop;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<platform::SingleInstance> guard;
  std::string token = new_bridge_token();
  std::shared_ptr<PageChannel> channel;
  std::unique_ptr<HeapTrimmer> trimmer;
  std::shared_ptr<PageEventSink> sink;
  std::optional<DistributionClient> client;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<LauncherUpdateState> update_state;
  std::shared_ptr<LauncherUpdater> updater;
  std::shared_ptr<LauncherUpdateHost> update_host;
  std::unique_ptr<commands::CommandDispatcher> commands;
  std::unique_ptr<StartupTask> startup;
  // Test builds: what the smoke test and the measurement read.
  std::atomic<bool> first_snapshot_answered{false};
  std::optional<std::filesystem::path> screenshot;
  bool exit_after_screenshot = false;
  bool probe = false;
  // How long a start waits for another start to decide; test builds may shorten it.
  std::chrono::milliseconds start_wait = platform::kStartLockWait;
  // The built-in origin and trust file; test builds may name others on the command line.
  std::string origin{kOrigin};
  std::string trust_text{builtin_trust_file()};
  bool allow_insecure_localhost = RAVN_ALLOW_INSECURE_LOCALHOST != 0;
  // The page's requests that arrived before the launcher was set up, with the page's
  // address then; answered once setup has ended.
  EarlyRequests early_requests;
};

class ProgramSetup final : public SetupSteps {
 public:
  explicit ProgramSetup(Program& p) : p_(p) {}

  std::expected<void, std::string> create_client() override {
    auto client = DistributionClient::create(p_.origin, p_.allow_insecure_localhost, kUserAgent);
    if (!client) return std::unexpected(std::string(client.error().display()));
    p_.client.emplace(std::move(*client));
    return {};
  }

  void build_launcher() override {
    auto trust = TrustStore::parse(p_.trust_text);
    if (!trust) fatal("embedded trust file is valid (checked at build time)");
    if (trust->empty()) {
      runtime::log(runtime::LogLevel::Error, kLauncherTarget,
                   "no trusted publisher keys are built in; nothing can be verified");
    }
    p_.sink = std::make_shared<PageEventSink>(p_.channel, *p_.desktop, *p_.desktop,
                                              [trimmer = p_.trimmer.get()] { trimmer->soon(); });
    p_.launcher = Launcher::create(p_.config, real_engine_factory(std::move(*p_.client), std::move(*trust)),
                                   p_.sink, std::string(kAssetBase));
    p_.client.reset();
    p_.update_state = std::make_shared<LauncherUpdateState>();
    UpdaterConfig uc;
    uc.origin = p_.origin;
    uc.allow_insecure_localhost = p_.allow_insecure_localhost;
    uc.exit_process = [d = p_.desktop.get()] { d->post([d] { d->quit(0); }); };
    auto sink = p_.sink;
    p_.updater = std::make_shared<LauncherUpdater>(
        std::move(uc), p_.update_state, [sink](const std::optional<LauncherUpdate>& u) {
          sink->emit(kLauncherUpdateEvent, launcher_update_json(u));
        });
    p_.update_host = std::make_shared<LauncherUpdateHost>(p_.launcher);
    commands::CommandContext cc;
    cc.launcher = p_.launcher;
    cc.update_state = p_.update_state;
    cc.updater = p_.updater;
    cc.update_host = p_.update_host;
    cc.opener = std::make_shared<platform::desktop::GioOpener>();
    cc.folder_dialog = p_.desktop;
    if (auto exe = platform::running_program_path()) {
      cc.autostart = std::make_shared<platform::desktop::XdgAutostart>(platform::desktop::autostart_dir(),
                                                                       RAVN_APP_ID, *exe);
    } else {
      runtime::log(runtime::LogLevel::Warn, kLauncherTarget, "start at login unavailable",
                   {{"error", exe.error()}});
    }
    cc.start_artwork = artwork_starter(p_.launcher);
    // Desktop entries name an image file for their icon: the launcher's own, for titles
    // without cached icon artwork.
    std::optional<std::filesystem::path> own_icon = p_.config.data_dir / "RavnLauncher.png";
    if (!platform::desktop::write_icon_png(&draw_product_mark, 256, *own_icon)) own_icon.reset();
    p_.launcher->set_shortcut_writer(shortcut_writer(p_.config, own_icon));
    cc.remove_shortcuts = shortcut_remover(p_.config);
    cc.log_dir = log_folder(p_.config).value_or(p_.config.local_dir / "logs");
    cc.page_origin = std::string(kAppOrigin);
    p_.commands = std::make_unique<commands::CommandDispatcher>(std::move(cc));
  }

  void spawn_update_loop() override { ravn::launcher::spawn_update_loop(p_.updater, p_.update_host); }

  void spawn_start_task() override { p_.startup = start_launcher(p_.launcher); }

  std::expected<void, std::string> create_tray() override {
    bool ok = p_.desktop->create_tray(
        "main", "RavnLauncher",
        {{std::string(kShowItem), "Open RavnLauncher"}, {std::string(kQuitItem), "Quit"}},
        [shell = p_.shell.get()](const std::string& id) { shell->on_tray_item(id); });
    if (!ok) return std::unexpected("cannot create the tray icon");
    return {};
  }

  LauncherHooks hooks() override {
    return LauncherHooks{
        [launcher = p_.launcher] { return launcher->settings().close_to_tray; },
        [desktop = p_.desktop.get()] { return desktop->tray_shown(); },
        [launcher = p_.launcher](std::string game_id) {
          std::thread([launcher, id = std::move(game_id)] { launch_from_shortcut(launcher, id); }).detach();
        }};
  }

 private:
  Program& p_;
};

long proc_field_kib(const std::string& file, std::string_view field) {
  long kb = 0;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) kb = std::atol(line.c_str() + field.size());
  }
  return kb;
}

long resident_kib(int pid) { return proc_field_kib(fmt::format("/proc/{}/status", pid), "VmRSS:"); }

// Proportional set size of the process and every descendant (the web view runs its page and
// network in children; shared libraries are counted once across them).
long tree_resident_kib(int pid) {
  long kb = proc_field_kib(fmt::format("/proc/{}/smaps_rollup", pid), "Pss:");
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream children(task.path() / "children");
    for (int child = 0; children >> child;) kb += tree_resident_kib(child);
  }
  return kb;
}

// CPU time used by the process and every descendant so far, in milliseconds: the start-up's
// cost on a machine whose other load stretches the wall-clock time.
long tree_cpu_ms(int pid) {
  long ms = 0;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks and is closed by the last ')'.
  if (auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    ms = (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream children(task.path() / "children");
    for (int child = 0; children >> child;) ms += tree_cpu_ms(child);
  }
  return ms;
}

// Test builds: what the window benchmark asks of a running program through a second start.
// Times are the monotonic clock's milliseconds, which the X probe reads alike.
long long monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void print_line(const std::string& line) {
  std::printf("shell: %s\n", line.c_str());
  std::fflush(stdout);
}

// Runs `then` on the loop's thread once the page has drawn everything handed to it before
// now: the loop runs posted tasks in order, the page runs the view's calls in order, and two
// animation frames after the call the page has drawn.
void after_drawn(Program& p, std::function<void()> then) {
  // After the hand-over of every text sent before: the frames counted are those that show them.
  p.channel->when_handed_over([&p, then = std::move(then)] {
    p.desktop->run_page_script(
        "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
        "r('drawn'))));",
        [then](std::string) { then(); });
  });
}

//   --test-library N      prints "library of N titles drawn" once the launcher holds at least
//                         N titles, each with its icon, and the page has drawn what it was
//                         handed by then
//   --test-search-field   focuses the page's search field, hides its caret (a blinking caret
//                         would look like an echo) and prints "search field at X Y W H"
//   --test-snapshot       hands the page a snapshot event of the whole library from a worker,
//                         as a refresh does, and prints the time until the page has drawn it
//   --test-burst          hands the page one title event per title of the library from a
//                         worker (a small library over again, up to four hand-overs' worth),
//                         each title gaining an icon and a logo as when its artwork arrives; prints when it
//                         began and the time until the page has drawn the last, then whether the page's
//                         receiver got every event as its own record, in order
bool test_hook(Program& p, const std::vector<std::string>& args) {
  auto has = [&](std::string_view name) { return std::find(args.begin(), args.end(), name) != args.end(); };
  if (!p.launcher) return false;
  if (auto it = std::find(args.begin(), args.end(), "--test-library");
      it != args.end() && it + 1 != args.end()) {
    std::size_t want = std::strtoul((it + 1)->c_str(), nullptr, 10);
    std::thread([&p, want] {
      // A first refresh fetches every title's artwork after the catalog, each arrival an
      // event: the library is settled once every title has its icon.
      auto settled = [&p, want] {
        auto games = p.launcher->snapshot().games;
        return games.size() >= want && std::all_of(games.begin(), games.end(), [](const GameView& g) {
                 return g.artwork.icon.has_value();
               });
      };
      while (!settled()) std::this_thread::sleep_for(std::chrono::seconds(1));
      after_drawn(p, [want] { print_line(fmt::format("library of {} titles drawn", want)); });
    }).detach();
    return true;
  }
  if (has("--test-search-field")) {
    p.desktop->run_page_script(
        "const f = document.querySelector('input[type=search]'); if (!f) return 'none';"
        "f.style.caretColor = 'transparent'; f.focus(); const b = f.getBoundingClientRect();"
        "return [b.left, b.top, b.width, b.height].map(Math.round).join(' ');",
        [](std::string rect) { print_line("search field at " + rect); });
    return true;
  }
  if (has("--test-snapshot")) {
    std::thread([&p] {
      auto start = monotonic_ms();
      Snapshot snapshot = p.launcher->snapshot();
      std::size_t titles = snapshot.games.size();
      p.sink->emit_snapshot(snapshot);
      after_drawn(p, [start, titles] {
        print_line(fmt::format("snapshot of {} titles drawn after {} ms", titles, monotonic_ms() - start));
      });
    }).detach();
    return true;
  }
  if (has("--test-burst")) {
    // The page's receiver keeps each text of the burst (no parsing while it runs); they are
    // read once the burst is drawn.
    p.desktop->run_page_script(
        "const r = window.__RAVN_IPC__; const inner = r.onmessage; const kept = [];"
        "r.onmessage = (m) => { kept.push(m); inner(m); };"
        "window.__ravn_burst = { inner, kept }; return 'ok';",
        [&p](std::string) {
          std::thread([&p] {
            std::vector<GameView> games = p.launcher->snapshot().games;
            auto ids = std::make_shared<std::vector<std::string>>();
            auto start = monotonic_ms();
            print_line(fmt::format("burst of {} events began at {}",
                                   std::max(games.size(), 4 * PageChannel::kHandOverTexts), start));
            // A small library is gone through again until the burst spans several of the
            // channel's hand-overs.
            const std::size_t events = std::max(games.size(), 4 * PageChannel::kHandOverTexts);
            for (std::size_t i = 0; !games.empty() && i < events; ++i) {
              GameView view = games[i % games.size()];
              view.artwork.icon = fmt::format("{}artwork/{}/icon.png", kAssetBase, view.id);
              view.artwork.logo = fmt::format("{}artwork/{}/logo.png", kAssetBase, view.id);
              ids->push_back(view.id);
              p.sink->emit_game(view);
            }
            after_drawn(p, [&p, start, ids] {
              auto end = monotonic_ms();
              print_line(
                  fmt::format("burst of {} events drawn at {} after {} ms", ids->size(), end, end - start));
              p.desktop->run_page_script(
                  "const b = window.__ravn_burst; window.__RAVN_IPC__.onmessage = b.inner;"
                  "return b.kept.map(m => { try { const d = JSON.parse(m);"
                  "  return d.type === 'event' && d.event === 'ravn://game' ? d.payload.id : '-'; }"
                  "  catch { return '?'; } }).join('\\n');",
                  [ids](std::string kept) {
                    std::string want;
                    for (const auto& id : *ids) want += (want.empty() ? "" : "\n") + id;
                    print_line(kept == want ? fmt::format("burst: {} records in order", ids->size())
                                            : "burst: the records differ from the events sent");
                  });
            });
          }).detach();
        });
    return true;
  }
  return false;
}

void handle_page_message(Program& p, const std::string& raw, const std::string& page_uri) {
  if (!trusted_page(page_uri)) return;
  auto msg = parse_page_message(raw, p.token);
  if (!msg) {
    if (RAVN_SHELL_TEST_HOOKS) {
      std::printf("shell: page message refused\n");
      std::fflush(stdout);
    }
    if (msg.error().id) PageResponder(p.channel, *msg.error().id, {}).reject_text(msg.error().text);
    return;
  }
  if (auto* op = std::get_if<WindowOp>(&*msg)) {
    p.shell->on_window_op(*op);
    return;
  }
  auto& req = std::get<InvokeRequest>(*msg);
  if (!p.commands && p.early_requests.hold(raw, page_uri)) return;
  std::function<void(std::string_view)> on_reply;
  if (RAVN_SHELL_TEST_HOOKS && req.cmd == "snapshot" && !p.first_snapshot_answered.exchange(true)) {
    on_reply = [&p](std::string_view) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_started);
      std::printf("shell: first snapshot answered after %lld ms\n", static_cast<long long>(ms.count()));
      std::fflush(stdout);
      // Two animation frames after the reply the page has drawn it.
      p.desktop->run_page_script(
          "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
          "r('drawn'))));",
          [&p](std::string) {
            auto drawn = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - g_started);
            long rss_kb = resident_kib(getpid());
            long tree_kb = tree_resident_kib(getpid());
            std::printf(
                "shell: first snapshot drawn after %lld ms, resident %ld KiB (program), %ld KiB proportional "
                "with the web view's processes, %ld ms of CPU time\n",
                static_cast<long long>(drawn.count()), rss_kb, tree_kb, tree_cpu_ms(getpid()));
            std::fflush(stdout);
            if (p.probe) {
              // Test builds: what a page script without the bridge's token can do (nothing),
              // and the catalog's first title as the page shows it.
              p.desktop->run_page_script(
                  "window.webkit.messageHandlers.ravn.postMessage(JSON.stringify({type: 'invoke', id: "
                  "424242, "
                  "cmd: 'snapshot', args: {}}));"
                  "const t = document.querySelector('aside') || document.body;"
                  "return JSON.stringify({text: t.innerText, platform: window.__RAVN_IPC__.platform, "
                  "injected: "
                  "document.querySelectorAll('img[src=\"x\"]').length});",
                  [](std::string result) {
                    std::printf("shell: probe %s\n", result.c_str());
                    std::fflush(stdout);
                  });
            }
            if (!p.screenshot) return;
            // Give images and fonts a moment, then capture.
            p.desktop->post_after(std::chrono::milliseconds(1500), [&p] {
              p.desktop->snapshot_png(*p.screenshot, [&p](int ok) {
                std::printf("shell: screenshot %s %s (%d colours)\n",
                            ok >= 0 ? "written to" : "failed:", p.screenshot->c_str(), ok);
                std::fflush(stdout);
                if (p.exit_after_screenshot) p.desktop->quit(ok >= 0 ? 0 : 1);
              });
            });
          });
    };
  }
  auto responder = std::make_shared<PageResponder>(p.channel, req.id, std::move(on_reply));
  if (!p.commands) {
    responder->reject_text("the launcher is not ready");
    return;
  }
  // Only the main window's top-level page at the own origin gets here (checked above).
  commands::Sender sender{true, true, std::string(kAppOrigin)};
  if (!p.commands->dispatch(req.cmd, req.args_json, sender, responder)) {
    responder->reject_text(commands::command_not_found_text(req.cmd));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The launcher's pools run many threads that each allocate a little; an arena per thread
  // would keep each one's pages for good.
  mallopt(M_ARENA_MAX, 2);
  Program p;
  for (int i = 0; i < argc; ++i) p.args.emplace_back(argv[i]);
#if RAVN_SHELL_TEST_HOOKS
  for (std::size_t i = 1; i < p.args.size(); ++i) {
    if (p.args[i] == "--screenshot" && i + 1 < p.args.size()) p.screenshot = p.args[i + 1];
    if (p.args[i] == "--exit-after-screenshot") p.exit_after_screenshot = true;
    if (p.args[i] == "--test-probe") p.probe = true;
    if (p.args[i] == "--test-start-wait" && i + 1 < p.args.size()) {
      p.start_wait = std::chrono::milliseconds(std::atoi(p.args[i + 1].c_str()));
    }
    if (p.args[i] == "--test-origin" && i + 1 < p.args.size()) {
      p.origin = p.args[i + 1];
      p.allow_insecure_localhost = true;
    }
    if (p.args[i] == "--test-trust" && i + 1 < p.args.size()) {
      std::ifstream in(p.args[i + 1], std::ios::binary);
      p.trust_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
#endif

  p.config = app_dirs();
  if (auto folder = log_folder(p.config)) (void)init_logging(*folder);
  route_glib_log();
  log_info("RavnLauncher starting", {{"version", std::string(kAppVersion)}, {"origin", p.origin}});

  // A second start hands its arguments over before it opens anything. Without the guard a
  // second window could run on the same state folder, so the program does not start then.
  {
    auto guard = platform::SingleInstance::acquire(p.config.instance_dir(), p.args, p.start_wait);
    if (!guard) {
      runtime::log(runtime::LogLevel::Error, kLauncherTarget, "single-instance guard unavailable",
                   {{"error", guard.error()}});
      std::fprintf(stderr,
                   "RavnLauncher: not started: it cannot make sure that no other RavnLauncher is running "
                   "(%s)\n",
                   guard.error().c_str());
      return 1;
    }
    if ((*guard)->forwarded()) return 0;
    p.guard = std::move(*guard);
  }

  platform::desktop::GtkDesktopOptions options;
  options.app_id = RAVN_APP_ID;
  options.title = "RavnLauncher";
  options.start_uri = start_uri();
  options.allowed_prefix = std::string(kAppOrigin) + "/";
  options.bridge_script = bridge_script(p.token, kHandlerName);
  options.message_handler = std::string(kHandlerName);
  options.draw_icon = &draw_product_mark;
  auto desktop = GtkDesktop::create(argc, argv, std::move(options));
  if (!desktop) {
    std::fprintf(stderr, "RavnLauncher: %s\n", desktop.error().c_str());
    return 1;
  }
  p.desktop = std::move(*desktop);
  p.shell = std::make_unique<Shell>(*p.desktop, *p.desktop);
  p.channel = PageChannel::create(*p.desktop, *p.desktop);
  p.trimmer = std::make_unique<HeapTrimmer>(*p.desktop);

  p.desktop->register_scheme(std::string(kAppScheme), &page_set_reply, true);
  p.desktop->register_scheme(
      std::string(kAssetScheme), [&p](const std::string& uri) { return asset_reply(p.launcher.get(), uri); },
      false);
  p.desktop->on_page_message([&p](std::string raw, std::string uri) { handle_page_message(p, raw, uri); });
  p.desktop->on_close_request([&p] { return p.shell->on_close_request(); });

  p.desktop->load();
  if (!wants_minimized(p.args)) p.shell->show_main_window();

  int setup_failed = 0;
  p.desktop->post([&p, &setup_failed] {
    ProgramSetup steps(p);
    auto ok = run_setup(steps, *p.shell, p.args);
    auto early = p.early_requests.release();
    if (!ok) {
      std::fprintf(stderr, "RavnLauncher: setup failed: %s\n", ok.error().c_str());
      setup_failed = 1;
      p.desktop->quit(1);
      return;
    }
    if (p.guard) {
      p.guard->listen([&p](std::vector<std::string> args) {
        p.desktop->post([&p, args = std::move(args)] {
          // Test builds: a second start with --test-quit chooses the tray's Quit, one with
          // --test-close the page's close button.
          if (RAVN_SHELL_TEST_HOOKS && std::find(args.begin(), args.end(), "--test-quit") != args.end()) {
            p.shell->on_tray_item(kQuitItem);
            return;
          }
          if (RAVN_SHELL_TEST_HOOKS && test_hook(p, args)) return;
          if (RAVN_SHELL_TEST_HOOKS && std::find(args.begin(), args.end(), "--test-close") != args.end()) {
            p.shell->on_window_op(WindowOp::Close);
            return;
          }
          p.shell->on_second_instance(args);
        });
      });
    }
    for (const auto& request : early) handle_page_message(p, request.raw, request.page_uri);
    p.trimmer->soon();
  });

  int code = p.desktop->run();
  if (p.updater && p.update_host) p.updater->install_update_on_exit(*p.update_host);
  if (p.launcher) p.launcher->stop_queue_worker();
  p.guard.reset();
  log_info("RavnLauncher exiting", {{"code", code}});
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks that are still in flight (a catalog refresh, the update loop) hold their own
  // handles; the process ends here without running static destructors under them.
  std::_Exit(setup_failed != 0 ? 1 : code);
}

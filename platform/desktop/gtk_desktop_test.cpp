#include "platform/desktop/gtk_desktop.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/process/process.hpp"
#include "platform/shortcut/shortcut.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::platform::desktop {
namespace {

using ::testing::ElementsAre;

namespace fs = std::filesystem;

// A program that writes the arguments it was started with, each ended by a NUL, into a FIFO.
// Reading the FIFO waits for the program (the write end opens when it runs), bounded so a
// broken test cannot hang.
class RecordingProgram {
 public:
  RecordingProgram(const fs::path& program, const fs::path& fifo) : fifo_(fifo) {
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo;
    fs::create_directories(program.parent_path());
    test::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + fifo.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    // Opened before any start, so the program's open of the write end never blocks alone.
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~RecordingProgram() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The arguments of the next start ($0 first).
  std::vector<std::string> next_start() {
    std::string bytes;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "the program did not start";
        break;
      }
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;  // the program closed its end
    }
    // A fresh read end: the old one reports the ended writer for good.
    ::close(fd_);
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    std::vector<std::string> args;
    for (std::size_t start = 0; start < bytes.size();) {
      std::size_t end = bytes.find('\0', start);
      if (end == std::string::npos) end = bytes.size();
      args.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

 private:
  fs::path fifo_;
  int fd_ = -1;
};

// The desktop as GIO sees it for this process: a handler program first on PATH, registered as
// the default for folders and web addresses, and no system handlers at all. Set once, before
// GLib reads (and keeps) the folders.
struct FakeDesktop {
  test::TempDir root;
  fs::path handler = root / "bin/ravn-fake-opener";
  RecordingProgram recorder{handler, root / "opened.fifo"};

  FakeDesktop() {
    test::write_file(root / "data/applications/ravn-fake-opener.desktop",
                     "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=ravn-fake-opener %u\n"
                     "MimeType=inode/directory;x-scheme-handler/http;x-scheme-handler/https;\n");
    test::write_file(root / "config/mimeapps.list",
                     "[Default Applications]\ninode/directory=ravn-fake-opener.desktop\n"
                     "x-scheme-handler/http=ravn-fake-opener.desktop\n"
                     "x-scheme-handler/https=ravn-fake-opener.desktop\n");
    fs::create_directories(root / "system");
    // The user's folder list, as the desktop's settings tool writes it.
    test::write_file(root / "config/user-dirs.dirs",
                     "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                     "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_DESKTOP_DIR");
    std::string path =
        (root / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "system").c_str(), 1);
    // No session bus: nothing may be started by activation instead of the handler.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
  }
  static FakeDesktop& get() {
    static FakeDesktop desktop;
    return desktop;
  }
};

class Opener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)FakeDesktop::get(); }
  FakeDesktop& desktop = FakeDesktop::get();
  GioOpener opener;
};

TEST_F(Opener, AFolderReachesTheHandlerAsOneFileAddress) {
  fs::path folder = desktop.root / "My Games/it's \"$(touch pwned)\"; rm -rf ~ %f";
  fs::create_directories(folder);
  ASSERT_TRUE(opener.open(folder.string()));
  auto args = desktop.recorder.next_start();
  ASSERT_EQ(args.size(), 2u) << ::testing::PrintToString(args);
  EXPECT_EQ(args[0], desktop.handler.string());
  // GIO hands a local file to the handler as its path.
  EXPECT_EQ(args[1], folder.string());
  EXPECT_FALSE(fs::exists(desktop.root / "pwned"));
}

TEST_F(Opener, AWebAddressReachesTheHandlerUnchangedAsOneArgument) {
  for (std::string url : {"https://example.com/games/starfall?ref=launcher#notes",
                          "https://example.com/a;$(id)`id`'\"&b=%20%f"}) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(opener.open(url));
    auto args = desktop.recorder.next_start();
    ASSERT_EQ(args.size(), 2u) << ::testing::PrintToString(args);
    EXPECT_EQ(args[1], url);
  }
}

TEST_F(Opener, RefusesEveryOtherKindOfTarget) {
  for (std::string target : {"", "relative/folder", "-e", "--help", "file:///etc", "smb://host/share",
                             "javascript:alert(1)", "mailto:a@example.com", "ftp://example.com/"}) {
    SCOPED_TRACE(target);
    auto opened = opener.open(target);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "cannot open this kind of address");
  }
}

TEST_F(Opener, AFileWithoutAHandlerFailsWithTheSystemsText) {
  fs::path file = desktop.root / "notes.ravn-unknown";
  test::write_file(file, "x");
  auto opened = opener.open(file.string());
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
  EXPECT_NE(opened.error(), "cannot open this kind of address");
}

TEST_F(Opener, TheAutostartEntryStartsTheProgramWithOnlyMinimized) {
  // The entry as the desktop reads it: GIO's own parser and launcher, with a program whose
  // path holds every character the quoting must carry. (Not '%': GIO looks for the program
  // before it expands "%%", so it cannot start a program with '%' in its path at all.)
  fs::path program = desktop.root / "odd dir/a\"b`c`$HOME\\d 'q' ;x";
  RecordingProgram recorder(program, desktop.root / "autostart.fifo");
  fs::path dir = desktop.root / "autostart";
  ASSERT_TRUE(write_autostart_entry(dir, "org.example.Test", program, true));
  GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename((dir / "org.example.Test.desktop").c_str());
  ASSERT_NE(entry, nullptr) << test::read_file(dir / "org.example.Test.desktop");
  GError* error = nullptr;
  bool launched = g_app_info_launch(G_APP_INFO(entry), nullptr, nullptr, &error);
  EXPECT_TRUE(launched) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(entry);
  ASSERT_TRUE(launched);
  EXPECT_EQ(recorder.next_start(), (std::vector<std::string>{program.string(), "--minimized"}));
}

TEST_F(Opener, TheDesktopFolderIsTheOneTheUsersFolderListNames) {
  EXPECT_EQ(user_desktop_dir(), desktop.root / "home/Schreibtisch");
  ::setenv("XDG_DESKTOP_DIR", "/elsewhere/Desk", 1);
  EXPECT_EQ(user_desktop_dir(), fs::path("/elsewhere/Desk"));
  ::unsetenv("XDG_DESKTOP_DIR");
}

// A program whose path holds '%': the desktop looks for the Exec line's program before it
// turns "%%" back into '%', so both entries start it through env. Started by `gio launch`,
// as a desktop would.
TEST_F(Opener, EntriesForAProgramPathWithAPercentStartIt) {
  fs::path program = desktop.root / "100% sure/ravn launcher";
  RecordingProgram recorder(program, desktop.root / "percent.fifo");
  auto gio_launch = [](const fs::path& entry) {
    std::string command = "gio launch '" + entry.string() + "' 2>&1";
    return std::system(command.c_str());
  };

  fs::path dir = desktop.root / "percent-autostart";
  ASSERT_TRUE(write_autostart_entry(dir, "org.example.Test", program, true));
  ASSERT_EQ(gio_launch(dir / "org.example.Test.desktop"), 0)
      << test::read_file(dir / "org.example.Test.desktop");
  EXPECT_EQ(recorder.next_start(), (std::vector<std::string>{program.string(), "--minimized"}));

  fs::path shortcuts = desktop.root / "percent-desktop";
  fs::create_directories(shortcuts);
  auto placed = place_shortcut(shortcuts, {"Sample", "sample"}, {"sample", "Sample", program, std::nullopt},
                               ShortcutFormat::DesktopEntry);
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_EQ(gio_launch(*placed), 0) << test::read_file(*placed);
  EXPECT_EQ(recorder.next_start(), (std::vector<std::string>{program.string(), "--launch", "sample"}));
  // Still recognised as the title's own shortcut.
  EXPECT_TRUE(is_launch_shortcut(*placed, "sample"));
}

// The desktop's notification service on a private session bus, answering from a thread of its
// own: it records every notification and answers with the capabilities it is given, or
// refuses. One bus per process (the program's connection to it is kept for good).
class FakeNotificationService {
 public:
  static FakeNotificationService& get() {
    static FakeNotificationService service;
    return service;
  }

  struct Shown {
    std::string app_name;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::size_t actions = 0;
  };

  void set(std::vector<std::string> caps, bool refuse) {
    std::lock_guard lock(mutex_);
    caps_ = std::move(caps);
    refuse_ = refuse;
    shown_.clear();
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  FakeNotificationService() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS for this process
    std::string address = g_test_dbus_get_bus_address(bus_);
    std::promise<void> ready;
    auto owned = ready.get_future();
    std::thread([this, address, &ready] { serve(address, ready); }).detach();
    if (owned.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the fake notification service did not start";
    }
  }

  void serve(const std::string& address, std::promise<void>& ready) {
    static const char kInterface[] =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationService::call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    ready.set_value();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);  // for the rest of the process
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    std::lock_guard lock(self->mutex_);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      for (const auto& c : self->caps_) g_variant_builder_add(&caps, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (g_strcmp0(method, "Notify") == 0) {
      const gchar* app_name = nullptr;
      const gchar* app_icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      gint32 timeout = 0;
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &app_icon, &summary, &body,
                    &actions, &hints, &timeout);
      self->shown_.push_back({app_name, app_icon, summary, body, g_variant_iter_n_children(actions)});
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      if (self->refuse_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                   "refused");
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
      }
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GTestDBus* bus_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> caps_;
  bool refuse_ = false;
  std::vector<Shown> shown_;
};

TEST(Notifications, TitleAndBodyReachTheServiceAsGivenWithMarkupEscapedWhereItIsRead) {
  auto& service = FakeNotificationService::get();
  LibnotifyNotifier notifier("RavnLauncher");
  struct Case {
    std::vector<std::string> caps;
    std::string body_seen;
  };
  const std::string body = "Tom & Jerry <b>Deluxe</b> is ready to play.";
  const std::vector<Case> cases = {
      {{"body", "body-markup", "persistence"}, "Tom &amp; Jerry &lt;b&gt;Deluxe&lt;/b&gt; is ready to play."},
      {{"body"}, body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.caps));
    service.set(c.caps, false);
    ASSERT_TRUE(notifier.show("Install complete <3", body));
    auto shown = service.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "RavnLauncher");
    EXPECT_EQ(shown[0].summary, "Install complete <3");
    EXPECT_EQ(shown[0].body, c.body_seen);
    EXPECT_EQ(shown[0].app_icon, "");
    EXPECT_EQ(shown[0].actions, 0u);
  }
}

TEST(Notifications, ARefusalIsReportedAsNotShown) {
  auto& service = FakeNotificationService::get();
  LibnotifyNotifier notifier("RavnLauncher");
  service.set({"body"}, true);
  EXPECT_FALSE(notifier.show("Update ready", "RavnLauncher 0.1.6 is ready to install."));
  EXPECT_EQ(service.shown().size(), 1u);
}

TEST(ChosenFolder, OnlyAbsoluteUtf8NamesAreHandedOn) {
  struct Case {
    const char* name;
    std::optional<fs::path> chosen;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"relative/Games", std::nullopt},
      {"/home/user/Games", fs::path("/home/user/Games")},
      {"/home/user/Spiele für alle", fs::path("/home/user/Spiele für alle")},
      {"/home/user/\xff\xfe", std::nullopt},
      {"/home/user/\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(chosen_folder(c.name), c.chosen);
  }
}

TEST(ResizeEdges, PressesNearTheSidesAndCornersResize) {
  constexpr int w = 1280;
  constexpr int h = 780;
  struct Case {
    double x;
    double y;
    std::optional<ResizeEdge> edge;
  };
  const std::vector<Case> cases = {
      {640, 390, std::nullopt},
      {640, 0, ResizeEdge::North},
      {640, kResizeBorder - 1, ResizeEdge::North},
      {640, kResizeBorder, std::nullopt},
      {640, h - 1, ResizeEdge::South},
      {640, h - kResizeBorder, ResizeEdge::South},
      {640, h - kResizeBorder - 1, std::nullopt},
      {0, 390, ResizeEdge::West},
      {w - 1, 390, ResizeEdge::East},
      {0, 0, ResizeEdge::NorthWest},
      {kResizeCorner - 1, 0, ResizeEdge::NorthWest},
      {kResizeCorner, 0, ResizeEdge::North},
      {0, kResizeCorner - 1, ResizeEdge::NorthWest},
      {w - 1, 0, ResizeEdge::NorthEast},
      {w - kResizeCorner, 1, ResizeEdge::NorthEast},
      {0, h - 1, ResizeEdge::SouthWest},
      {w - 1, h - 1, ResizeEdge::SouthEast},
      {w - 1, h - kResizeCorner, ResizeEdge::SouthEast},
      // Outside the window (a grab may report these) and an empty window: nothing.
      {-1, 390, std::nullopt},
      {w, 390, std::nullopt},
      {640, h, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(resize_edge(c.x, c.y, w, h), c.edge);
  }
  EXPECT_EQ(resize_edge(0, 0, 0, 0), std::nullopt);
}

TEST(NotificationBody, MarkupIsEscapedOnlyForServicesThatReadIt) {
  struct Case {
    std::string body;
    bool takes_markup;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Starfall Tactics is ready to play.", true, "Starfall Tactics is ready to play."},
      {"Tom & Jerry <b>Deluxe</b> \"1\" is ready", true,
       "Tom &amp; Jerry &lt;b&gt;Deluxe&lt;/b&gt; &quot;1&quot; is ready"},
      {"<a href=\"https://evil\">x</a>", true, "&lt;a href=&quot;https://evil&quot;&gt;x&lt;/a&gt;"},
      {"Tom & Jerry <b>Deluxe</b>", false, "Tom & Jerry <b>Deluxe</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(notification_body(c.body, c.takes_markup), c.shown);
  }
}

// The child of the test below, under a display: bytes in use by the allocator after 64
// messages of 1 MiB each have been handed to a loaded page, against before them. The page
// has taken every message when a script posted after them has answered.
TEST(PageMessagesChild, DISABLED_Run) {
  if (!std::getenv("RAVN_PAGE_MESSAGES_CHILD")) GTEST_SKIP() << "run by PageMessages only";
  int argc = 1;
  char name[] = "test";
  char* args[] = {name, nullptr};
  char** argv = args;
  GtkDesktopOptions options;
  options.start_uri = "ravn-test://main/index.html";
  options.allowed_prefix = "ravn-test://main/";
  auto desktop = GtkDesktop::create(argc, argv, options);
  ASSERT_TRUE(desktop) << desktop.error();
  GtkDesktop& d = **desktop;
  d.register_scheme(
      "ravn-test",
      [](const std::string&) {
        return SchemeReply{200, "text/html", "<p>page</p>", {}};
      },
      false);
  d.load();
  auto in_use = [] {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  std::size_t before = 0;
  std::size_t after = 0;
  d.run_page_script("return 'loaded';", [&](std::string) {
    before = in_use();
    const std::string message = "\"" + std::string(1 << 20, 'm') + "\"";
    for (int i = 0; i < 64; ++i) d.post_to_page({message}, {});
    d.run_page_script("return 'taken';", [&](std::string result) {
      EXPECT_EQ(result, "taken");
      after = in_use();
      d.quit(0);
    });
  });
  // A page process that starts and takes 64 MiB has needed most of a minute on a loaded
  // machine; one that never answers is the fault. The bound stays well inside the test run's
  // time-out so that this line, not a killed run, reports it.
  constexpr auto kAnswerBound = std::chrono::seconds(180);
  d.post_after(kAnswerBound, [&] { d.quit(2); });
  ASSERT_EQ(d.run(), 0) << "the page did not answer within " << kAnswerBound.count() << " s";
  EXPECT_LT(after, before + (16u << 20)) << "in use before: " << before << ", after: " << after;
}

// Runs `then` once the page at `uri` has loaded (a script may answer from the empty document
// that is shown before it).
void when_loaded(GtkDesktop& d, const std::string& uri, std::function<void()> then) {
  d.run_page_script("return location.href + ' ' + document.readyState;", [&d, uri, then = std::move(then)](
                                                                             std::string state) mutable {
    if (state == uri + " complete") return then();
    d.post_after(std::chrono::milliseconds(20),
                 [&d, uri, then = std::move(then)]() mutable { when_loaded(d, uri, std::move(then)); });
  });
}

// The child of the test below, under a display: what a receiver in a loaded page gets from
// two hand-overs, one of many texts and one of two.
TEST(PageMessagesChild, DISABLED_Order) {
  if (!std::getenv("RAVN_PAGE_MESSAGES_CHILD")) GTEST_SKIP() << "run by PageMessages only";
  int argc = 1;
  char name[] = "test";
  char* args[] = {name, nullptr};
  char** argv = args;
  GtkDesktopOptions options;
  options.start_uri = "ravn-test://main/index.html";
  options.allowed_prefix = "ravn-test://main/";
  // A receiver that keeps each text it is called with and throws for one.
  options.bridge_script =
      "window.__RAVN_IPC__ = { received: [], onmessage(text) {"
      "  if (text === '\"boom\"') throw new Error('boom');"
      "  this.received.push(text); } };";
  auto desktop = GtkDesktop::create(argc, argv, options);
  ASSERT_TRUE(desktop) << desktop.error();
  GtkDesktop& d = **desktop;
  d.register_scheme(
      "ravn-test",
      [](const std::string&) {
        return SchemeReply{200, "text/html", "<p>page</p>", {}};
      },
      false);
  d.load();
  std::vector<std::string> burst;
  std::vector<std::string> expected;
  auto add = [&](std::string text, bool arrives) {
    if (arrives) expected.push_back(text);
    burst.push_back(std::move(text));
  };
  for (int i = 0; i < 3000; ++i) {
    add("{\"n\":" + std::to_string(i) + "}", true);
    if (i == 1000) add("\"boom\"", false);  // the receiver throws: the texts after it still come
    if (i == 1500) add("\"\xff\"", false);  // not UTF-8: left out alone
  }
  // Quotes, a backslash, the separator's own escape, U+2028 and other non-ASCII text.
  add(R"("q\"b\\s\u001e )"
      "\u2028 Spiele f\u00fcr alle \xe2\x80\xa8 \xc3\xbc\")",
      true);
  add("", true);
  add("[1,2]", true);
  std::string received;
  // The burst goes in hand-overs of 500 texts, each made once the one before has ended (as the
  // shell's channel does), then an empty one and a last one right after each other. Each
  // hand-over's end is reported once, in the order they were made, and the page has taken what
  // was handed over by then.
  std::vector<std::vector<std::string>> parts;
  for (std::size_t i = 0; i < burst.size(); i += 500) {
    parts.emplace_back(burst.begin() + static_cast<std::ptrdiff_t>(i),
                       burst.begin() + static_cast<std::ptrdiff_t>(std::min(burst.size(), i + 500)));
  }
  std::vector<std::size_t> ended;
  int empty_ended = 0;
  std::function<void(std::size_t)> hand_over = [&](std::size_t i) {
    if (i < parts.size()) {
      return d.post_to_page(parts[i], [&, i] {
        ended.push_back(i);
        hand_over(i + 1);
      });
    }
    d.post_to_page({}, [&] { ++empty_ended; });
    d.post_to_page({"\"second\"", "\"third\""}, [&] {
      ended.push_back(parts.size());
      d.run_page_script("return window.__RAVN_IPC__.received.join('\\n');", [&](std::string result) {
        received = std::move(result);
        d.quit(0);
      });
    });
  };
  when_loaded(d, options.start_uri, [&] { hand_over(0); });
  constexpr auto kAnswerBound = std::chrono::seconds(180);
  d.post_after(kAnswerBound, [&] { d.quit(2); });
  ASSERT_EQ(d.run(), 0) << "the page did not answer within " << kAnswerBound.count() << " s";
  std::vector<std::size_t> in_order(parts.size() + 1);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(ended, in_order);
  EXPECT_EQ(empty_ended, 1);
  expected.push_back("\"second\"");
  expected.push_back("\"third\"");
  std::string joined;
  for (std::size_t i = 0; i < expected.size(); ++i) joined += (i == 0 ? "" : "\n") + expected[i];
  EXPECT_EQ(received, joined);
}

// The child of the test below, under a display: a hand-over in flight when the page's process
// ends, and one made after, each still report their end.
TEST(PageMessagesChild, DISABLED_PageProcessEnds) {
  if (!std::getenv("RAVN_PAGE_MESSAGES_CHILD")) GTEST_SKIP() << "run by PageMessages only";
  int argc = 1;
  char name[] = "test";
  char* args[] = {name, nullptr};
  char** argv = args;
  GtkDesktopOptions options;
  options.start_uri = "ravn-test://main/index.html";
  options.allowed_prefix = "ravn-test://main/";
  // A receiver slow enough that the hand-over would run for minutes if the process went on.
  options.bridge_script =
      "window.__RAVN_IPC__ = { onmessage(text) {"
      "  const until = Date.now() + 5; while (Date.now() < until) {} } };";
  auto desktop = GtkDesktop::create(argc, argv, options);
  ASSERT_TRUE(desktop) << desktop.error();
  GtkDesktop& d = **desktop;
  d.register_scheme(
      "ravn-test",
      [](const std::string&) {
        return SchemeReply{200, "text/html", "<p>page</p>", {}};
      },
      false);
  d.load();
  std::vector<std::string> ended;
  when_loaded(d, options.start_uri, [&] {
    d.post_to_page(std::vector<std::string>(100000, "1"), [&] {
      ended.push_back("in flight");
      d.post_to_page({"2"}, [&] {
        ended.push_back("after");
        d.quit(0);
      });
    });
    d.end_page_process();
  });
  constexpr auto kAnswerBound = std::chrono::seconds(180);
  d.post_after(kAnswerBound, [&] { d.quit(2); });
  ASSERT_EQ(d.run(), 0) << "a hand-over's end was not reported within " << kAnswerBound.count() << " s";
  EXPECT_THAT(ended, ElementsAre("in flight", "after"));
}

// Runs one of the children above under its own X display; its result is the test's.
void run_page_child(const std::string& child_test) {
  const fs::path xvfb_run = "/usr/bin/xvfb-run";
  if (!fs::exists(xvfb_run)) GTEST_SKIP() << "needs xvfb-run";
  ::setenv("RAVN_PAGE_MESSAGES_CHILD", "1", 1);
  const std::vector<std::string> args{"-a", fs::read_symlink("/proc/self/exe").string(),
                                      "--gtest_filter=PageMessagesChild." + child_test,
                                      "--gtest_also_run_disabled_tests"};
  auto child = Process::start(xvfb_run, args, fs::current_path());
  ::unsetenv("RAVN_PAGE_MESSAGES_CHILD");
  ASSERT_TRUE(child) << child.error().message;
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST(PageMessages, AMessageHandedToThePageIsNotKeptByTheProgram) { run_page_child("DISABLED_Run"); }

TEST(PageMessages, EachTextOfAHandOverReachesTheReceiverOnItsOwnInOrder) { run_page_child("DISABLED_Order"); }

TEST(PageMessages, AHandOverEndsWhenThePageProcessEnds) { run_page_child("DISABLED_PageProcessEnds"); }

}  // namespace
}  // namespace ravn::platform::desktop

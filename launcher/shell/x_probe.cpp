// The shell tests' hand on the X display, through the X test extension:
//
//   ravn-shell-x-probe resize TITLE     presses at the right edge of the window named TITLE,
//                                       drags 150 pixels inwards and waits (at most kBound) for
//                                       the window to become that much narrower; prints
//                                       "resize: <before> -> <after>", exit 0 when it shrank
//   ravn-shell-x-probe tray-wait        waits (at most kBound) until an X system tray manager
//                                       holds the screen's tray selection; exit 0 then
//   ravn-shell-x-probe tray-quit TITLE  waits (at most kBound) for the tray icon named TITLE (a
//                                       window of that name at most 64 pixels wide), clicks it,
//                                       waits (at most kBound) for its menu to open and take
//                                       the keyboard and chooses the menu's last item with the
//                                       keyboard; exit 0 when the menu opened
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace {

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

Geometry geometry(Display* display, Window window) {
  XWindowAttributes attributes;
  XGetWindowAttributes(display, window, &attributes);
  Geometry g;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &g.x, &g.y, &child);
  g.width = attributes.width;
  g.height = attributes.height;
  return g;
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The first viewable window below `under` named `title` that `fits`.
Window find_window(Display* display, Window under, const std::string& title,
                   const std::function<bool(const Geometry&)>& fits) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match && viewable(display, under) && fits(geometry(display, under))) return under;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i], title, fits);
  if (children) XFree(children);
  return found;
}

// The viewable override-redirect windows on the root: open menus.
std::set<Window> popups(Display* display) {
  std::set<Window> out;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.override_redirect &&
        attributes.map_state == IsViewable) {
      out.insert(children[i]);
    }
  }
  if (children) XFree(children);
  return out;
}

// X input is handled by the program in its own time: each step is sent, flushed and given a
// moment before the next, as a hand would.
void pace() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// How long the program may take to do what a wait looks for. Its start, up to the icon in
// the tray, has taken over 10 s on a loaded machine; only a program that never does it
// takes this long. The scripts' own bounds around the probe are above the sum of its waits.
constexpr auto kBound = std::chrono::seconds(60);

bool within_deadline(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() < deadline;
}

int resize(Display* display, const char* title) {
  Window window =
      find_window(display, DefaultRootWindow(display), title, [](const Geometry&) { return true; });
  if (!window) {
    std::fprintf(stderr, "resize: no window named %s\n", title);
    return 2;
  }
  constexpr int kDrag = 150;
  Geometry before = geometry(display, window);
  int x = before.x + before.width - 2;
  int y = before.y + before.height / 2;
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XSync(display, False);
  pace();
  XTestFakeButtonEvent(display, 1, True, 0);
  XSync(display, False);
  pace();
  for (int step = 1; step <= 10; ++step) {
    XTestFakeMotionEvent(display, -1, x - kDrag * step / 10, y, 0);
    XSync(display, False);
    pace();
  }
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
  Geometry after = before;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (within_deadline(deadline)) {
    after = geometry(display, window);
    if (after.width <= before.width - kDrag + 2) break;
    pace();
  }
  std::printf("resize: %d -> %d\n", before.width, after.width);
  return after.width <= before.width - kDrag + 2 ? 0 : 1;
}

void press_key(Display* display, KeySym key) {
  KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, code, True, 0);
  XSync(display, False);
  pace();
  XTestFakeKeyEvent(display, code, False, 0);
  XSync(display, False);
  pace();
}

// Whether another client holds the keyboard: a grab of our own is refused then. One that
// succeeds is given back at once.
bool keyboard_grabbed(Display* display) {
  const int result =
      XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (result == GrabSuccess) {
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    return false;
  }
  return result == AlreadyGrabbed;
}

int tray_wait(Display* display) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  Atom selection = XInternAtom(display, name.c_str(), False);
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (XGetSelectionOwner(display, selection) == None) {
    if (!within_deadline(deadline)) {
      std::fprintf(stderr, "tray: no X system tray\n");
      return 1;
    }
    pace();
  }
  return 0;
}

int tray_quit(Display* display, const char* title) {
  Window icon = 0;
  auto shown = std::chrono::steady_clock::now() + kBound;
  while (!icon && within_deadline(shown)) {
    icon = find_window(display, DefaultRootWindow(display), title,
                       [](const Geometry& g) { return g.width <= 64 && g.height <= 64; });
    if (!icon) pace();
  }
  if (!icon) {
    std::fprintf(stderr, "tray: no tray icon named %s\n", title);
    return 2;
  }
  const std::set<Window> before = popups(display);
  Geometry g = geometry(display, icon);
  XTestFakeMotionEvent(display, -1, g.x + g.width / 2, g.y + g.height / 2, 0);
  XSync(display, False);
  pace();
  XTestFakeButtonEvent(display, 1, True, 0);
  XSync(display, False);
  pace();
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
  bool opened = false;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!opened && within_deadline(deadline)) {
    for (Window w : popups(display)) opened = opened || !before.contains(w);
    if (!opened) pace();
  }
  if (!opened) {
    std::fprintf(stderr, "tray: no menu opened\n");
    return 1;
  }
  // The menu takes the keyboard after it shows: keys pressed before that go elsewhere.
  bool taken = false;
  auto grabbed = std::chrono::steady_clock::now() + kBound;
  while (!(taken = keyboard_grabbed(display)) && within_deadline(grabbed)) pace();
  if (!taken) {
    std::fprintf(stderr, "tray: the menu never took the keyboard\n");
    return 1;
  }
  // End selects the menu's last item whatever is selected already: the menu opens at the
  // pointer, so the item under it may have been selected first, and Up would then move from
  // there rather than from nothing.
  press_key(display, XK_End);
  press_key(display, XK_Return);
  std::printf("tray: menu opened, last item chosen\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool wait = argc == 2 && std::strcmp(argv[1], "tray-wait") == 0;
  if (!wait &&
      (argc != 3 || (std::strcmp(argv[1], "resize") != 0 && std::strcmp(argv[1], "tray-quit") != 0))) {
    std::fprintf(stderr, "usage: ravn-shell-x-probe resize TITLE | tray-wait | tray-quit TITLE\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x-probe: no display\n");
    return 2;
  }
  int code = wait                                  ? tray_wait(display)
             : std::strcmp(argv[1], "resize") == 0 ? resize(display, argv[2])
                                                   : tray_quit(display, argv[2]);
  XCloseDisplay(display);
  return code;
}

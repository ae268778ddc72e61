// The smoke test's probe of the window's resize edges: finds the program's window on the X
// display, presses at its right edge, drags 150 pixels inwards through the X test extension
// and waits (at most 20 s) for the window to become that much narrower.
//
//   ravn-shell-resize-probe TITLE     prints "resize: <before> -> <after>"; exit 0 when it shrank
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

Window find_window(Display* display, Window under, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) && name) {
    bool match = title == name;
    XFree(name);
    XWindowAttributes attributes;
    if (match && XGetWindowAttributes(display, under, &attributes) && attributes.map_state == IsViewable) {
      return under;
    }
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i], title);
  if (children) XFree(children);
  return found;
}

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

// X input is handled by the program in its own time: each step is sent, flushed and given a
// moment before the next, as a hand would.
void pace() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ravn-shell-resize-probe TITLE\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "resize: no display\n");
    return 2;
  }
  Window window = find_window(display, DefaultRootWindow(display), argv[1]);
  if (!window) {
    std::fprintf(stderr, "resize: no window named %s\n", argv[1]);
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    after = geometry(display, window);
    if (after.width <= before.width - kDrag + 2) break;
    pace();
  }
  std::printf("resize: %d -> %d\n", before.width, after.width);
  XCloseDisplay(display);
  return after.width <= before.width - kDrag + 2 ? 0 : 1;
}

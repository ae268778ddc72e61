/* Keystrokes into a field of a window and the time until the field's pixels show each one,
 * through the X test extension (the window benchmark's hand and eye on the display):
 *
 *   window_keys_probe TITLE X Y W H SECONDS
 *
 * Clicks the middle of the field at X, Y (W by H pixels, relative to the window named TITLE),
 * then for SECONDS presses keys in turn, "e" and BackSpace, so the field's text alternates
 * between one letter and none. Before each key it reads the field's pixels; after it, it reads
 * them every 5 ms until they differ. One line per key:
 *
 *   key <pressed, monotonic ms> <echo ms, -1 when none within 20 s>
 *
 * The field's caret must not blink (the program hides it), or a blink would count as an echo.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, NULL);
}

static Window find_window(Display* d, Window under, const char* title) {
  char* name = NULL;
  if (XFetchName(d, under, &name) && name) {
    int match = strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, under, &a) && a.map_state == IsViewable) return under;
  }
  Window root, parent, *children = NULL;
  unsigned count = 0;
  if (!XQueryTree(d, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(d, children[i], title);
  if (children) XFree(children);
  return found;
}

/* The field's pixels as one block of bytes (malloc'ed), NULL on failure. */
static char* grab(Display* d, int x, int y, int w, int h, size_t* size) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
  if (!image) return NULL;
  *size = (size_t)image->bytes_per_line * (size_t)image->height;
  char* copy = malloc(*size);
  memcpy(copy, image->data, *size);
  XDestroyImage(image);
  return copy;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: window_keys_probe TITLE X Y W H SECONDS\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "keys probe: no display\n");
    return 2;
  }
  Window window = find_window(d, DefaultRootWindow(d), argv[1]);
  if (!window) {
    fprintf(stderr, "keys probe: no window named %s\n", argv[1]);
    return 2;
  }
  int wx = 0, wy = 0;
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &wx, &wy, &child);
  int x = wx + atoi(argv[2]), y = wy + atoi(argv[3]), w = atoi(argv[4]), h = atoi(argv[5]);
  long long end = now_ms() + atoll(argv[6]) * 1000;
  XTestFakeMotionEvent(d, -1, x + w / 2, y + h / 2, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  sleep_ms(300);
  KeyCode keys[2] = {XKeysymToKeycode(d, XK_e), XKeysymToKeycode(d, XK_BackSpace)};
  for (int n = 0; now_ms() < end; ++n) {
    size_t size = 0, now_size = 0;
    char* before = grab(d, x, y, w, h, &size);
    if (!before) return 1;
    XTestFakeKeyEvent(d, keys[n % 2], True, 0);
    XTestFakeKeyEvent(d, keys[n % 2], False, 0);
    XSync(d, False);
    long long pressed = now_ms();
    long long echo = -1;
    while (now_ms() < pressed + 20000) {
      char* now = grab(d, x, y, w, h, &now_size);
      int differs = now && (now_size != size || memcmp(now, before, size) != 0);
      free(now);
      if (differs) {
        echo = now_ms() - pressed;
        break;
      }
      sleep_ms(5);
    }
    free(before);
    printf("key %lld %lld\n", pressed, echo);
    fflush(stdout);
    sleep_ms(150);
  }
  XCloseDisplay(d);
  return 0;
}

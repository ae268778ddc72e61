/* The start-up benchmark's anchor: a bare GTK window with one web view, made with the same web
 * view settings as the desktop program's window (platform/desktop/gtk_desktop.cpp; keep the two
 * alike), loading a trivial page from a scheme of its own. Once the page has drawn two frames
 * it prints the line the program's test build prints at its first snapshot drawn (time since
 * the process start, the program's resident memory, the proportional memory of the program
 * with the web view's processes and their CPU time) and ends.
 *
 *   cc bare_webview_window.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static struct timespec started;

static const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Bare</title></head>"
    "<body style=\"background:#111;color:#eee;font-family:sans-serif\"><p>A bare web view.</p></body></html>";

static long elapsed_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)(now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000;
}

/* The value of the last line of FILE that starts with FIELD, in KiB; 0 when there is none. */
static long proc_field_kib(const char* file, const char* field) {
  long kb = 0;
  char line[256];
  FILE* in = fopen(file, "r");
  if (!in) return 0;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, in)) {
    if (strncmp(line, field, n) == 0) kb = atol(line + n);
  }
  fclose(in);
  return kb;
}

typedef long (*ProcessFigure)(int pid);

/* FIGURE of PID plus that of every descendant. */
static long tree_sum(int pid, ProcessFigure figure) {
  long sum = figure(pid);
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  GDir* tasks = g_dir_open(path, 0, NULL);
  if (!tasks) return sum;
  for (const char* task; (task = g_dir_read_name(tasks));) {
    char children_path[128];
    snprintf(children_path, sizeof children_path, "/proc/%d/task/%s/children", pid, task);
    FILE* children = fopen(children_path, "r");
    if (!children) continue;
    for (int child; fscanf(children, "%d", &child) == 1;) sum += tree_sum(child, figure);
    fclose(children);
  }
  g_dir_close(tasks);
  return sum;
}

static long pss_kib(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
  return proc_field_kib(path, "Pss:");
}

static long cpu_ms(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* in = fopen(path, "r");
  if (!in) return 0;
  char text[1024];
  size_t n = fread(text, 1, sizeof text - 1, in);
  fclose(in);
  text[n] = '\0';
  /* The fields after the command name, which may hold blanks and is closed by the last ')'. */
  char* rest = strrchr(text, ')');
  unsigned long utime = 0;
  unsigned long stime = 0;
  if (!rest || sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return (long)((utime + stime) * 1000 / (unsigned long)sysconf(_SC_CLK_TCK));
}

static void drawn(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, NULL);
  if (value) g_object_unref(value);
  char status[64];
  snprintf(status, sizeof status, "/proc/%d/status", getpid());
  long ms = elapsed_ms();
  long rss = proc_field_kib(status, "VmRSS:");
  long tree = tree_sum(getpid(), pss_kib);
  printf(
      "bare: first snapshot drawn after %ld ms, resident %ld KiB (program), %ld KiB proportional with the "
      "web "
      "view's processes, %ld ms of CPU time\n",
      ms, rss, tree, tree_sum(getpid(), cpu_ms));
  fflush(stdout);
  gtk_main_quit();
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(
      view,
      "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r('drawn'))));",
      -1, NULL, NULL, NULL, NULL, drawn, NULL);
}

static void answer_page(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

int main(int argc, char** argv) {
  clock_gettime(CLOCK_MONOTONIC, &started);
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "bare: cannot open display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  webkit_web_context_register_uri_scheme(context, "bare", answer_page, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "bare");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 780);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, "bare://page/");
  gtk_widget_show(window);
  gtk_main();
  return 0;
}

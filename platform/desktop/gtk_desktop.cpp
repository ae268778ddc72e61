#include "platform/desktop/gtk_desktop.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace ravn::platform::desktop {

struct GtkDesktop::Impl {
  explicit Impl(const std::string& app_name) : notifier(app_name) {}
  GtkDesktopOptions options;
  LibnotifyNotifier notifier;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::thread::id loop_thread = std::this_thread::get_id();
  std::atomic<bool> ended{false};
  // False once the desktop is being destroyed: a script call's completion that comes later
  // (the web view completes pending calls as it goes) must not reach what it was handed for.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  int exit_code = 0;
  std::map<std::string, SchemeHandler> schemes;
  std::function<void(std::string, std::string)> on_message;
  std::function<bool()> on_close;
  std::function<void(const std::string&)> on_tray_item;
  // The view's pointer is over a resize edge and shows its cursor.
  bool edge_cursor = false;
};

namespace {

using Impl = GtkDesktop::Impl;

struct Task {
  std::function<void()> fn;
  std::atomic<bool>* ended;
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (!task->ended->load()) task->fn();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

// What a hand-over's completion needs, owned by its script call.
struct HandOver {
  std::function<void()> done;
  std::shared_ptr<bool> alive;
};

void answer_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  SchemeReply reply = (*handler)(webkit_uri_scheme_request_get_uri(request));
  std::string* body = new std::string(std::move(reply.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  // The view takes the whole text as the MIME type: "text/css; charset=utf-8" would not be
  // CSS to it, so the parameters go into the header only.
  std::string mime = reply.content_type.substr(0, reply.content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!impl->on_message || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const gchar* uri = webkit_web_view_get_uri(impl->view);
  std::string t(text ? text : "");
  g_free(text);
  impl->on_message(std::move(t), uri ? uri : "");
}

bool starts_with(const char* s, const std::string& prefix) {
  return s && std::string_view(s).substr(0, prefix.size()) == prefix;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Frames are refused by the page's policy already; the own prefix is the only place a
      // top-level page may go (a dropped file or a link would otherwise get the bridge).
      if (starts_with(uri, impl->options.allowed_prefix)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  return impl->on_close && impl->on_close() ? TRUE : FALSE;
}

void window_destroyed(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  gtk_main_quit();
}

GdkWindowEdge gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::NorthWest:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::North:
      return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::NorthEast:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::West:
      return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::East:
      return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::SouthWest:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::South:
      return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::SouthEast:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

const char* edge_cursor_name(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::NorthWest:
      return "nw-resize";
    case ResizeEdge::North:
      return "n-resize";
    case ResizeEdge::NorthEast:
      return "ne-resize";
    case ResizeEdge::West:
      return "w-resize";
    case ResizeEdge::East:
      return "e-resize";
    case ResizeEdge::SouthWest:
      return "sw-resize";
    case ResizeEdge::South:
      return "s-resize";
    case ResizeEdge::SouthEast:
      return "se-resize";
  }
  return "default";
}

// The edge under the pointer, when the window can be resized from it now.
std::optional<ResizeEdge> edge_at(Impl* impl, GtkWidget* view, double x, double y) {
  if (!impl->window) return std::nullopt;
  GdkWindow* top = gtk_widget_get_window(impl->window);
  if (top && (gdk_window_get_state(top) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
    return std::nullopt;
  }
  return resize_edge(x, y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
}

// The view fills the frameless window, so its own edges are the window's. These handlers run
// before the view's (the view handles presses in its class handler), so a press on an edge
// never reaches the page.
gboolean view_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto edge = edge_at(impl, view, event->x, event->y);
  if (!edge) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(impl->window), gdk_edge(*edge), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
  return TRUE;
}

gboolean view_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto edge = edge_at(impl, view, event->x, event->y);
  GdkWindow* target = event->window;
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(target), edge_cursor_name(*edge));
    gdk_window_set_cursor(target, cursor);
    if (cursor) g_object_unref(cursor);
    impl->edge_cursor = true;
    return TRUE;
  }
  if (impl->edge_cursor) {
    // Back to the page's cursor: the view sets its own again as the pointer moves on.
    gdk_window_set_cursor(target, nullptr);
    impl->edge_cursor = false;
  }
  return FALSE;
}

// The window's icons at the sizes desktops ask for.
GList* icon_list(const std::function<void(cairo_t*, int)>& draw) {
  GList* icons = nullptr;
  for (int size : {256, 128, 64, 48, 32, 16}) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    draw(cr, size);
    cairo_destroy(cr);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    if (pixbuf) icons = g_list_append(icons, pixbuf);
  }
  return icons;
}

// The tray takes its icon by name from a folder (the indicator service draws it, in another
// process): the program's icon is written as a PNG into the user's private runtime folder.
// None when there is no icon to draw or it cannot be written; the tray then keeps the
// theme's generic icon.
std::optional<std::filesystem::path> write_tray_icon(const GtkDesktopOptions& options) {
  if (!options.draw_icon || options.app_id.empty() || options.app_id.find('/') != std::string::npos) {
    return std::nullopt;
  }
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / (options.app_id + "-tray");
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
  std::filesystem::path icon = dir / (options.app_id + ".png");
  if (!write_icon_png(options.draw_icon, 128, icon)) return std::nullopt;
  return icon;
}

// Desktops without an indicator host get the icon in the X system tray instead. The
// indicator library's own stand-in names the icon after GTK has already docked it, and GTK
// renames a docked icon by unrealizing and showing it again: the tray then maps the new
// window once more than GDK saw it unmapped, and GDK reports
// "gdk_window_thaw_toplevel_updates: assertion ... failed" at every start beside an X tray.
// This stand-in takes its image and title before the icon is first shown and never hides
// and shows it again (the launcher sets the tray's status once, to active).
void pop_up_tray_menu(GtkStatusIcon*, gpointer data) {
  if (GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(data))) gtk_menu_popup_at_pointer(menu, nullptr);
}

void pop_up_tray_menu_at(GtkStatusIcon* icon, guint, guint, gpointer data) { pop_up_tray_menu(icon, data); }

// GtkStatusIcon is GTK 3's only interface to the X system tray, deprecated for the
// indicator services this is the stand-in for.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* x_tray_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  const gchar* name = app_indicator_get_icon(indicator);
  const gchar* theme_path = app_indicator_get_icon_theme_path(indicator);
  std::filesystem::path file;
  if (theme_path && name) file = std::filesystem::path(theme_path) / (std::string(name) + ".png");
  if (!file.empty() && g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) {
    gtk_status_icon_set_from_file(icon, file.c_str());
  } else {
    gtk_status_icon_set_from_icon_name(icon, name ? name : "applications-games");
  }
  if (const gchar* title = app_indicator_get_title(indicator)) {
    gtk_status_icon_set_title(icon, title);
    gtk_status_icon_set_tooltip_text(icon, title);
  }
  g_signal_connect(icon, "activate", G_CALLBACK(pop_up_tray_menu), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(pop_up_tray_menu_at), indicator);
  return icon;
}

void x_tray_icon_gone(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

// The indicator with `x_tray_icon` as its stand-in.
struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)
void tray_indicator_init(TrayIndicator*) {}
void tray_indicator_class_init(TrayIndicatorClass* klass) {
  klass->parent_class.fallback = &x_tray_icon;
  klass->parent_class.unfallback = &x_tray_icon_gone;
}

void tray_item_activated(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ravn-item-id"));
  if (impl->on_tray_item && id) impl->on_tray_item(id);
}

}  // namespace

GtkDesktop::GtkDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkDesktop::~GtkDesktop() {
  *impl_->alive = false;
  impl_->ended = true;
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

std::expected<std::unique_ptr<GtkDesktop>, std::string> GtkDesktop::create(int& argc, char**& argv,
                                                                           GtkDesktopOptions options) {
  if (!gtk_init_check(&argc, &argv)) return std::unexpected("cannot open display");
  g_set_prgname(options.app_id.c_str());
  g_set_application_name(options.title.c_str());
  auto impl = std::make_unique<Impl>(options.title);
  impl->options = std::move(options);
  // The start benchmark's bare anchor (bench/bare_webview_window.c) makes its web view with
  // the settings below: a change here belongs there too.
  //
  // Nothing of the page is kept between starts (it keeps its state in the launcher), so no
  // disk cache, cookie or storage database is opened for it.
  impl->context = webkit_web_context_new_ephemeral();
  // One page of the program's own, never navigated away from: a document viewer's caches
  // are all it needs.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(impl->context, FALSE);
  impl->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(impl->content,
                                                              impl->options.message_handler.c_str());
  std::string signal = "script-message-received::" + impl->options.message_handler;
  g_signal_connect(impl->content, signal.c_str(), G_CALLBACK(page_message), impl.get());
  WebKitUserScript* script =
      webkit_user_script_new(impl->options.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content, script);
  webkit_user_script_unref(script);

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                            "user-content-manager", impl->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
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
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(decide_policy), impl.get());
  // A file dropped on the view would navigate it; the view takes no drops at all.
  gtk_drag_dest_unset(GTK_WIDGET(impl->view));

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(impl->window);
  gtk_window_set_title(win, impl->options.title.c_str());
  gtk_window_set_default_size(win, impl->options.width, impl->options.height);
  GdkGeometry geometry{};
  geometry.min_width = impl->options.min_width;
  geometry.min_height = impl->options.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(win, FALSE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(impl->view));
  gtk_widget_show(GTK_WIDGET(impl->view));
  gtk_widget_add_events(GTK_WIDGET(impl->view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(impl->view, "button-press-event", G_CALLBACK(view_button_press), impl.get());
  g_signal_connect(impl->view, "motion-notify-event", G_CALLBACK(view_motion), impl.get());
  if (impl->options.draw_icon) {
    if (GList* icons = icon_list(impl->options.draw_icon)) {
      gtk_window_set_icon_list(win, icons);
      // Dialogs the program opens (the folder chooser) carry it as well.
      gtk_window_set_default_icon_list(icons);
      g_list_free_full(icons, g_object_unref);
    }
  }
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(delete_event), impl.get());
  g_signal_connect(impl->window, "destroy", G_CALLBACK(window_destroyed), impl.get());
  return std::unique_ptr<GtkDesktop>(new GtkDesktop(std::move(impl)));
}

void GtkDesktop::register_scheme(const std::string& scheme, SchemeHandler handler, bool cors_enabled) {
  auto [it, inserted] = impl_->schemes.insert_or_assign(scheme, std::move(handler));
  webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), answer_scheme, &it->second, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  if (cors_enabled) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkDesktop::on_page_message(std::function<void(std::string, std::string)> handler) {
  impl_->on_message = std::move(handler);
}
void GtkDesktop::on_close_request(std::function<bool()> handler) { impl_->on_close = std::move(handler); }

void GtkDesktop::load() {
  if (impl_->view) webkit_web_view_load_uri(impl_->view, impl_->options.start_uri.c_str());
}

std::string GtkDesktop::page_uri() const {
  const gchar* uri = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
  return uri ? uri : "";
}

bool GtkDesktop::create_tray(const std::string& id, const std::string& tooltip,
                             const std::vector<TrayItem>& items,
                             std::function<void(const std::string&)> on_item) {
  impl_->on_tray_item = std::move(on_item);
  impl_->indicator =
      APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus",
                                 "icon-name", "applications-games", nullptr));
  if (!impl_->indicator) return false;
  if (auto icon = write_tray_icon(impl_->options)) {
    app_indicator_set_icon_theme_path(impl_->indicator, icon->parent_path().c_str());
    app_indicator_set_icon_full(impl_->indicator, icon->stem().c_str(), impl_->options.title.c_str());
  }
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
  impl_->tray_menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(entry), "ravn-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(tray_item_activated), impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->tray_menu), entry);
  }
  gtk_widget_show_all(impl_->tray_menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->tray_menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

bool GtkDesktop::tray_shown() const {
  if (!impl_->indicator) return false;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(impl_->indicator), "connected")) {
    gboolean connected = FALSE;
    g_object_get(impl_->indicator, "connected", &connected, nullptr);
    if (connected) return true;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

int GtkDesktop::run() {
  impl_->loop_thread = std::this_thread::get_id();
  gtk_main();
  impl_->ended = true;
  return impl_->exit_code;
}

void GtkDesktop::snapshot_png(std::filesystem::path file, std::function<void(int)> done) {
  if (!impl_->view) return done(-1);
  struct Ctx {
    std::filesystem::path file;
    std::function<void(int)> done;
  };
  auto* ctx = new Ctx{std::move(file), std::move(done)};
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool ok = surface && cairo_surface_write_to_png(surface, c->file.c_str()) == CAIRO_STATUS_SUCCESS;
        int colours = -1;
        if (ok) {
          cairo_surface_flush(surface);
          std::set<std::uint32_t> seen;
          const unsigned char* data = cairo_image_surface_get_data(surface);
          int w = cairo_image_surface_get_width(surface);
          int h = cairo_image_surface_get_height(surface);
          int stride = cairo_image_surface_get_stride(surface);
          for (int y = 0; data && y < h && seen.size() < 256; y += 2) {
            const auto* row =
                reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < w && seen.size() < 256; x += 2) seen.insert(row[x]);
          }
          colours = static_cast<int>(seen.size());
        }
        if (surface) cairo_surface_destroy(surface);
        c->done(colours);
      },
      ctx);
}

void GtkDesktop::run_page_script(const std::string& body, std::function<void(std::string)> done) {
  if (!impl_->view) return done("");
  auto* ctx = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> cb(
            static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string out;
        if (value) {
          gchar* s = jsc_value_to_string(value);
          out = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else if (error) {
          out = std::string("error: ") + error->message;
          g_error_free(error);
        }
        (*cb)(std::move(out));
      },
      ctx);
}

void GtkDesktop::show() {
  if (impl_->window) gtk_widget_show(impl_->window);
}
void GtkDesktop::hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}
void GtkDesktop::unminimize() {
  if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}
void GtkDesktop::focus() {
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}
void GtkDesktop::minimize() {
  if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
}
void GtkDesktop::toggle_maximize() {
  if (!impl_->window) return;
  if (maximized()) {
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  } else {
    gtk_window_maximize(GTK_WINDOW(impl_->window));
  }
}
bool GtkDesktop::maximized() const {
  return impl_->window && gtk_window_is_maximized(GTK_WINDOW(impl_->window));
}

void GtkDesktop::start_drag() {
  if (!impl_->window) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(impl_->window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, gtk_get_current_event_time());
}

void GtkDesktop::request_close() {
  if (!impl_->window) return;
  if (impl_->on_close && impl_->on_close()) return;
  gtk_widget_destroy(impl_->window);
}

void GtkDesktop::post_to_page(std::vector<std::string> json_texts, std::function<void()> done) {
  if (!impl_->view || json_texts.empty()) {
    if (done) done();
    return;
  }
  // One script call per hand-over, not per text: the web process sets a call up and copies its
  // arguments each time, and a burst of calls keeps its main thread from the user's input.
  // The texts travel joined into one string argument, each ended by U+001E, which no JSON
  // text holds unescaped (JSON text sequences use it alike); the script splits them again.
  // A text that is not UTF-8 could not be a string argument: it alone is left out.
  std::size_t size = 1;
  for (const auto& text : json_texts) size += text.size() + 1;
  char* joined = static_cast<char*>(g_malloc(size));
  char* end = joined;
  for (const auto& text : json_texts) {
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) continue;
    end = std::copy(text.begin(), text.end(), end);
    *end++ = '\x1e';
  }
  *end++ = '\0';
  json_texts.clear();
  json_texts.shrink_to_fit();
  // Checked above, so the string is taken as it is, without a copy or a second check.
  GVariant* message = g_variant_new_from_data(G_VARIANT_TYPE_STRING, joined, static_cast<gsize>(end - joined),
                                              TRUE, g_free, joined);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "messages", message);
  // The web view neither sinks nor drops the floating reference of the arguments it is given,
  // so left to it every message (a whole snapshot, each progress event) would stay in memory
  // for good: the reference is taken here and dropped once the call has copied them.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      impl_->view,
      "const r = window.__RAVN_IPC__;"
      "if (!r) return;"
      "const texts = messages.split('\\x1e');"
      "texts.pop();"
      "for (const text of texts) {"
      "  if (typeof r.onmessage !== 'function') return;"
      "  try { r.onmessage(text); } catch (e) { console.error(e); }"
      "}",
      -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<HandOver> hand_over(static_cast<HandOver*>(data));
        // Called with an error too when the page's process ended, so a hand-over is never
        // left waiting for a page that is gone.
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        if (*hand_over->alive && hand_over->done) hand_over->done();
      },
      new HandOver{std::move(done), impl_->alive});
  g_variant_unref(arguments);
}

void GtkDesktop::end_page_process() {
  if (impl_->view) webkit_web_view_terminate_web_process(impl_->view);
}

void GtkDesktop::post(std::function<void()> task) {
  if (impl_->ended) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(task), &impl_->ended}, free_task);
}

void GtkDesktop::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (impl_->ended) return;
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task,
                     new Task{std::move(task), &impl_->ended}, free_task);
}

void GtkDesktop::quit(int code) {
  impl_->exit_code = code;
  gtk_main_quit();
}

bool GtkDesktop::show(std::string_view title, std::string_view body) {
  return impl_->notifier.show(title, body);
}

LibnotifyNotifier::LibnotifyNotifier(const std::string& app_name) {
  if (!notify_is_initted()) notify_init(app_name.c_str());
}

bool LibnotifyNotifier::show(std::string_view title, std::string_view body) {
  bool takes_markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) takes_markup = true;
  }
  g_list_free_full(caps, g_free);
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(),
                                                  notification_body(body, takes_markup).c_str(), nullptr);
  GError* error = nullptr;
  bool ok = notify_notification_show(n, &error);
  if (error) g_error_free(error);
  g_object_unref(n);
  return ok;
}

bool write_icon_png(const std::function<void(cairo_t*, int)>& draw, int size,
                    const std::filesystem::path& file) {
  if (!draw || !file.has_parent_path()) return false;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return false;
  std::filesystem::path temp = file.parent_path() / ("." + file.filename().string() + ".tmp");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw(cr, size);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(surface, temp.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (ok) std::filesystem::rename(temp, file, ec);
  if (!ok || ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> user_desktop_dir() {
  const char* env = g_getenv("XDG_DESKTOP_DIR");
  if (env && env[0] == '/') return std::filesystem::path(env);
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  if (dir && dir[0] == '/') return std::filesystem::path(dir);
  return std::nullopt;
}

std::expected<void, std::string> GioOpener::open(std::string_view target) {
  std::string t(target);
  gchar* uri = nullptr;
  GError* error = nullptr;
  if (!t.empty() && t.front() == '/') {
    uri = g_filename_to_uri(t.c_str(), nullptr, &error);
  } else {
    // Links come from the catalog: a scheme other than the web's could start any handler the
    // desktop has registered (a mail client, a remote folder, another program's own scheme).
    gchar* scheme = g_uri_parse_scheme(t.c_str());
    bool web =
        scheme && (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0);
    g_free(scheme);
    if (!web) return std::unexpected("cannot open this kind of address");
    uri = g_strdup(t.c_str());
  }
  if (!uri) {
    std::string message = error ? error->message : "cannot open";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!ok) {
    std::string message = error ? error->message : "cannot open";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

std::optional<std::filesystem::path> GtkDesktop::choose(std::string_view title,
                                                        const std::optional<std::filesystem::path>& initial) {
  auto show = [this, t = std::string(title), initial]() -> std::optional<std::filesystem::path> {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(t.c_str(), impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    if (initial) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial->c_str());
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      chosen = chosen_folder(name);
      g_free(name);
    }
    g_object_unref(dialog);
    return chosen;
  };
  return choose_on_loop(*this, std::this_thread::get_id() == impl_->loop_thread, std::move(show));
}

std::optional<ResizeEdge> resize_edge(double x, double y, int width, int height) {
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  bool west = x < kResizeBorder;
  bool east = x >= width - kResizeBorder;
  bool north = y < kResizeBorder;
  bool south = y >= height - kResizeBorder;
  if (!west && !east && !north && !south) return std::nullopt;
  // Near a corner, a press on either side takes both directions.
  bool near_west = x < kResizeCorner;
  bool near_east = x >= width - kResizeCorner;
  bool near_north = y < kResizeCorner;
  bool near_south = y >= height - kResizeCorner;
  if ((north && near_west) || (west && near_north)) return ResizeEdge::NorthWest;
  if ((north && near_east) || (east && near_north)) return ResizeEdge::NorthEast;
  if ((south && near_west) || (west && near_south)) return ResizeEdge::SouthWest;
  if ((south && near_east) || (east && near_south)) return ResizeEdge::SouthEast;
  if (north) return ResizeEdge::North;
  if (south) return ResizeEdge::South;
  return west ? ResizeEdge::West : ResizeEdge::East;
}

std::optional<std::filesystem::path> chosen_folder(const char* filename) {
  if (!filename || filename[0] != '/' || !g_utf8_validate(filename, -1, nullptr)) return std::nullopt;
  return std::filesystem::path(filename);
}

std::string notification_body(std::string_view body, bool takes_markup) {
  if (!takes_markup) return std::string(body);
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace ravn::platform::desktop

#include "app/shell/window.hpp"

#include <algorithm>

#include <gtk/gtk.h>
#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include "app/shell/page_feed/feed.hpp"
#include "app/shell/app.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/hub.hpp"
#include "base/log.hpp"

namespace app::shell {

// GTK and WebKit signal trampolines.
struct WindowSignals {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    WindowEvent e{w->label(), WindowEvent::Kind::CloseRequested, {}};
    w->app_.window_event(e);
    if (e.prevented) return TRUE;
    // A page that follows its window's close requests decides itself when to close.
    if (w->page_listens("close-requested")) {
      w->app_.deliver(w->label(), "close-requested", nullptr);
      return TRUE;
    }
    return FALSE;
  }
  static void destroy(GtkWidget*, gpointer self) { static_cast<Window*>(self)->gone(); }
  static gboolean state_event(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    auto* w = static_cast<Window*>(self);
    const auto s = ev->new_window_state;
    w->minimized_ = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->maximized_ = (s & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->fullscreen_ = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    const bool focused = (s & GDK_WINDOW_STATE_FOCUSED) != 0;
    // A focused window that is not minimised has the user's attention.
    if (focused && !w->minimized_) gtk_window_set_urgency_hint(GTK_WINDOW(w->window_), FALSE);
    if (focused != w->focused_ && (ev->changed_mask & GDK_WINDOW_STATE_FOCUSED)) {
      w->focused_ = focused;
      WindowEvent e{w->label(), focused ? WindowEvent::Kind::Focused : WindowEvent::Kind::Blurred, {}};
      w->app_.window_event(e);
    }
    return FALSE;
  }
  // A window manager that frames a window copies its input shape when it takes the window on,
  // and may miss a shape set earlier: a click-through window sets it again once it is mapped.
  static gboolean mapped(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (w->click_through_) w->set_click_through(true);
    return FALSE;
  }
  static gboolean configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    WindowEvent e{w->label(), WindowEvent::Kind::Resized, {}};
    w->app_.window_event(e);
    return FALSE;
  }
  static void load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    if (ev == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(self)->new_page();
  }
  // Only the program's own pages are shown: any other main-frame address is refused.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* w = static_cast<Window*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string own = w->app_.origin() + "/";
    if (uri && std::string_view(uri).starts_with(own)) return FALSE;
    base::log::warn("[shell] {}: navigation to {} refused", w->label(), uri ? uri : "?");
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  // The engine's own menu (back, forward, stop, reload) is never offered: a reload would drop
  // the page's state under a running session. The page still hears "contextmenu" and draws
  // its own menu where it wants one.
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }
  // Dragged files: the page hears "drag-enter", "drag-over" and "drag-leave" with the pointer's
  // position in device pixels, and "drag-drop" with the paths; the window-event handler gets
  // the drop. The web view goes on handling the drag itself.
  static gboolean drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
    static_cast<Window*>(self)->drag_motion(x, y);
    return FALSE;
  }
  static void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (!w->dragging_) return;
    w->dragging_ = false;
    w->app_.deliver(w->label(), "drag-leave", nullptr);
  }
  static gboolean drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Paths read during an earlier drag are not this drop's.
    if (context != w->drag_context_) w->drag_paths_.clear();
    w->drag_context_ = context;
    w->dragging_ = false;
    w->dropping_ = true;
    const int scale = gtk_widget_get_scale_factor(w->window_);
    w->drop_at_ = {x * scale, y * scale};
    if (!w->drag_paths_.empty()) w->dropped();
    return FALSE;
  }
  static void drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                        gpointer self) {
    auto* w = static_cast<Window*>(self);
    w->drag_context_ = context;  // compared only, never used
    w->drag_paths_.clear();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          w->drag_paths_.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    if (w->dropping_) w->dropped();
  }
  // The page's process ended: the page is loaded anew (its window event tells the program,
  // as any new page does), unless it ended three times within a minute.
  static void crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    static_cast<Window*>(self)->page_process_ended(reason == WEBKIT_WEB_PROCESS_CRASHED           ? "it crashed"
                                                   : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory"
                                                                                                      : "it was ended");
  }
  // The page's web process asks for its feed (app/page_feed): only the program's own page gets one.
  static gboolean user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (page_feed::log_note(w->label(), message)) return TRUE;
    if (std::string_view(webkit_user_message_get_name(message)) != page_feed::ask_message) return FALSE;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string own = w->app_.origin() + "/";
    if (!uri || !std::string_view(uri).starts_with(own)) {
      base::log::warn("[shell] {}: page feed refused to {}", w->label(), uri ? uri : "?");
      return TRUE;
    }
    auto opened = page_feed::Feed::open();
    if (!opened) {
      base::log::warn("[shell] {}: no page feed: {}", w->label(), opened.error());
      return TRUE;
    }
    w->feed_ = std::move(opened->first);
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&opened->second, 1);  // takes the descriptor
    webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(page_feed::ask_message, nullptr, fds));
    g_object_unref(fds);
    return TRUE;
  }
};

namespace {

// Fixes the size of a window that the user may not resize.
void hold_size(GtkWindow* win, Size s) {
  GdkGeometry fixed{};
  fixed.min_width = fixed.max_width = std::max(1, s.width);
  fixed.min_height = fixed.max_height = std::max(1, s.height);
  gtk_window_set_geometry_hints(win, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

}  // namespace

Window::Window(Application& app, WindowSpec spec) : app_(app), spec_(std::move(spec)) { build(); }

Window::~Window() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
  if (hub_) hub_->close();
}

void Window::build() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_application_add_window(app_.gtk(), win);
  gtk_window_set_title(win, (spec_.title.empty() ? app_.config().product_name : spec_.title).c_str());
  gtk_window_set_default_size(win, spec_.width, spec_.height);
  GdkGeometry hints{};
  int mask = 0;
  if (spec_.min_width || spec_.min_height) {
    hints.min_width = spec_.min_width.value_or(0);
    hints.min_height = spec_.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (spec_.max_width || spec_.max_height) {
    hints.max_width = spec_.max_width.value_or(G_MAXINT16);
    hints.max_height = spec_.max_height.value_or(G_MAXINT16);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  // GTK sizes a window it may not resize by its page's natural size; the window keeps the size
  // it is given instead, and the window manager is told it cannot change it.
  gtk_window_set_resizable(win, TRUE);
  if (!spec_.resizable) hold_size(win, {spec_.width, spec_.height});
  gtk_window_set_decorated(win, spec_.decorations);
  gtk_window_set_deletable(win, spec_.closable);
  gtk_window_set_keep_above(win, spec_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec_.skip_taskbar);
  gtk_window_set_accept_focus(win, spec_.focus || spec_.focus_on_click);
  if (!spec_.focus) gtk_window_set_focus_on_map(win, FALSE);
  if (spec_.all_workspaces) gtk_window_stick(win);
  if (spec_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (spec_.x && spec_.y) gtk_window_move(win, *spec_.x, *spec_.y);
  // Without a compositing manager nothing shows through a transparent window: its clear parts
  // paint black, and the software renderer may leave the whole window unpainted. Such a window
  // is opaque there, and the page's own ground shows as it is.
  const bool see_through = spec_.transparent && app_.composited();
  if (see_through) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string script = bridge_script(spec_.label);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                       "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (see_through) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(WindowSignals::delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(WindowSignals::destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(WindowSignals::state_event), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(WindowSignals::configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(WindowSignals::mapped), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WindowSignals::load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(WindowSignals::create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(WindowSignals::context_menu), this);
  if (spec_.drop_files) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(WindowSignals::drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(WindowSignals::drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(WindowSignals::drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(WindowSignals::drag_data), this);
  }
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(WindowSignals::crashed), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(WindowSignals::user_message), this);

  hub_ = std::make_shared<ChannelHub>(view_);
  gtk_widget_show(GTK_WIDGET(view_));
  if (spec_.maximized) gtk_window_maximize(win);
  if (spec_.fullscreen) gtk_window_fullscreen(win);
  load(spec_.url);
  if (spec_.visible) show();
}

void Window::page_process_ended(const char* why) {
  feed_.reset();
  constexpr std::int64_t minute_us = 60'000'000;
  const std::int64_t now = g_get_monotonic_time();
  crashes_ = crashed_at_us_ != 0 && now - crashed_at_us_ < minute_us ? crashes_ + 1 : 1;
  crashed_at_us_ = now;
  if (crashes_ > 3) {
    base::log::error("[shell] {}: the page's process ended ({}), the fourth time within a minute: the page is not loaded again",
                     label(), why);
    return;
  }
  base::log::error("[shell] {}: the page's process ended ({}): its page is loaded again", label(), why);
  load(spec_.url);
}

void Window::new_page() {
  if (hub_) hub_->close();
  hub_ = std::make_shared<ChannelHub>(view_);
  page_listens_.clear();
  WindowEvent e{label(), WindowEvent::Kind::PageLoaded, {}};
  app_.window_event(e);
}

bool Window::page_listens(std::string_view event) const {
  const auto it = page_listens_.find(event);
  return it != page_listens_.end() && it->second > 0;
}

void Window::page_listen(const std::string& event, bool on) {
  int& n = page_listens_[event];
  n = std::max(0, n + (on ? 1 : -1));
}

void Window::drag_motion(int x, int y) {
  const int scale = gtk_widget_get_scale_factor(window_);
  const nlohmann::json payload = {{"position", {{"x", x * scale}, {"y", y * scale}}}};
  app_.deliver(label(), dragging_ ? "drag-over" : "drag-enter", payload);
  dragging_ = true;
}

void Window::dropped() {
  dropping_ = false;
  WindowEvent e{label(), WindowEvent::Kind::FileDrop, std::move(drag_paths_)};
  drag_paths_.clear();
  if (e.paths.empty()) return;
  app_.window_event(e);
  app_.deliver(label(), "drag-drop",
               nlohmann::json{{"paths", e.paths}, {"position", {{"x", drop_at_.x}, {"y", drop_at_.y}}}});
}

void Window::gone() {
  if (hub_) hub_->close();
  window_ = nullptr;
  view_ = nullptr;
  WindowEvent e{label(), WindowEvent::Kind::Destroyed, {}};
  app_.window_event(e);
  app_.window_gone(this);  // deletes this
}

void Window::load(const std::string& url) {
  std::string_view path = url;
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string full = app_.origin() + "/" + std::string(path);
  webkit_web_view_load_uri(view_, full.c_str());
}

void Window::eval(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Window::show() {
  gtk_widget_show(window_);
  if (spec_.focus) gtk_window_present(GTK_WINDOW(window_));
}
void Window::hide() { gtk_widget_hide(window_); }
void Window::close() {
  // The same path as the window manager's close button: the handler may keep the window.
  if (!WindowSignals::delete_event(window_, nullptr, this)) gtk_widget_destroy(window_);
}
void Window::destroy() { gtk_widget_destroy(window_); }
void Window::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }
void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
void Window::toggle_maximize() {
  if (maximized_) gtk_window_unmaximize(GTK_WINDOW(window_));
  else gtk_window_maximize(GTK_WINDOW(window_));
}
void Window::focus() { gtk_window_present(GTK_WINDOW(window_)); }
void Window::request_attention() { gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE); }
void Window::set_size(Size s) {
  if (!spec_.resizable) hold_size(GTK_WINDOW(window_), s);
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, s.width), std::max(1, s.height));
}
void Window::set_position(Point p) { gtk_window_move(GTK_WINDOW(window_), p.x, p.y); }
void Window::set_fullscreen(bool on) {
  if (on) gtk_window_fullscreen(GTK_WINDOW(window_));
  else gtk_window_unfullscreen(GTK_WINDOW(window_));
}
void Window::set_decorations(bool on) { gtk_window_set_decorated(GTK_WINDOW(window_), on); }
void Window::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
void Window::set_background_color(double r, double g, double b, double a) {
  GdkRGBA c{r, g, b, a};
  webkit_web_view_set_background_color(view_, &c);
}
void Window::set_theme(std::optional<std::string> theme) {
  theme_ = theme.value_or("");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme_ == "dark", nullptr);
}
void Window::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void Window::set_click_through(bool on) {
  click_through_ = on;
  if (!on) {
    gtk_widget_input_shape_combine_region(window_, nullptr);
    return;
  }
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(window_, none);
  cairo_region_destroy(none);
}

void Window::set_shape(std::optional<std::vector<Rect>> rects) {
  if (!rects) {
    gtk_widget_shape_combine_region(window_, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const Rect& r : *rects) {
    const cairo_rectangle_int_t c{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &c);
  }
  gtk_widget_shape_combine_region(window_, region);
  cairo_region_destroy(region);
}

Point Window::inner_position() const {
  Point p;
  if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_get_origin(g, &p.x, &p.y);
  return p;
}
Point Window::outer_position() const {
  Point p;
  if (GdkWindow* g = gtk_widget_get_window(window_)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    p = {r.x, r.y};
  }
  return p;
}
Size Window::inner_size() const {
  Size s;
  gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
  return s;
}
Size Window::outer_size() const {
  if (GdkWindow* g = gtk_widget_get_window(window_)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    return {r.width, r.height};
  }
  return inner_size();
}
double Window::scale_factor() const { return gtk_widget_get_scale_factor(window_); }
std::string Window::title() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(window_));
  return t ? t : "";
}
std::string Window::theme() const { return theme_.empty() ? "light" : theme_; }
bool Window::is_visible() const { return gtk_widget_get_visible(window_); }
bool Window::is_focused() const { return gtk_window_is_active(GTK_WINDOW(window_)); }
bool Window::is_decorated() const { return gtk_window_get_decorated(GTK_WINDOW(window_)); }
bool Window::is_resizable() const { return spec_.resizable; }
bool Window::is_maximized() const { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
bool Window::is_minimized() const { return minimized_; }
bool Window::is_fullscreen() const { return fullscreen_; }
bool Window::wants_attention() const { return gtk_window_get_urgency_hint(GTK_WINDOW(window_)); }
std::string Window::uri() const {
  const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return u ? u : "";
}

}  // namespace app::shell

// A window of the program: a GTK window holding one web view, known by its label. Every
// method runs on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/config.hpp"

namespace app::page_feed {
class Feed;
}

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace app::shell {

class Application;
struct ChannelHub;

struct Point {
  int x = 0, y = 0;
};
struct Size {
  int width = 0, height = 0;
};
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// A monitor of the desktop. Geometry and work area are in physical pixels.
struct Monitor {
  std::string name;
  Rect geometry;
  Rect work_area;
  double scale = 1;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

class Window {
public:
  friend class Application;
  Window(Application& app, WindowSpec spec);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  [[nodiscard]] const std::string& label() const { return spec_.label; }

  // Operations.
  void show();
  void hide();
  // Asks to close: the window-event handler sees a close request it may prevent.
  void close();
  // Closes without asking.
  void destroy();
  void minimize();
  void unminimize();
  void toggle_maximize();
  void focus();
  // Asks the window system to draw the user's attention to the window (the urgency hint); it
  // lasts until the window is focused.
  void request_attention();
  void set_size(Size s);
  void set_position(Point p);
  void set_fullscreen(bool on);
  void set_decorations(bool on);
  void set_title(const std::string& title);
  void set_background_color(double r, double g, double b, double a);
  void set_theme(std::optional<std::string> theme);  // "dark", "light" or none
  void start_dragging();
  // Lets pointer events pass through to whatever lies below (an empty input shape), or not.
  void set_click_through(bool on);
  // Cuts the window to these rectangles (window coordinates, logical pixels); none: the whole
  // window again.
  void set_shape(std::optional<std::vector<Rect>> rects);
  void load(const std::string& url);

  // Queries.
  [[nodiscard]] Point inner_position() const;
  [[nodiscard]] Point outer_position() const;
  [[nodiscard]] Size inner_size() const;
  [[nodiscard]] Size outer_size() const;
  [[nodiscard]] double scale_factor() const;
  [[nodiscard]] std::string title() const;
  [[nodiscard]] std::string theme() const;
  [[nodiscard]] bool is_visible() const;
  [[nodiscard]] bool is_focused() const;
  [[nodiscard]] bool is_decorated() const;
  [[nodiscard]] bool is_resizable() const;
  [[nodiscard]] bool is_maximized() const;
  [[nodiscard]] bool is_minimized() const;
  [[nodiscard]] bool is_fullscreen() const;
  [[nodiscard]] bool wants_attention() const;
  [[nodiscard]] const WindowSpec& spec() const { return spec_; }
  // The page's current address.
  [[nodiscard]] std::string uri() const;

  [[nodiscard]] WebKitWebView* web_view() const { return view_; }
  [[nodiscard]] GtkWidget* widget() const { return window_; }
  // The channels of the page now shown (replaced on every new page load).
  [[nodiscard]] std::shared_ptr<ChannelHub> hub() const { return hub_; }
  // The page feed of the page now shown, if its web process asked for one.
  [[nodiscard]] std::weak_ptr<page_feed::Feed> page_feed() const { return feed_; }
  // Runs a script in the page, without waiting for it.
  void eval(const std::string& script);
  // Whether the page now shown listens to `event` (it says so through the event service).
  [[nodiscard]] bool page_listens(std::string_view event) const;

private:
  friend struct WindowSignals;
  friend struct ShellCommands;
  void build();
  void new_page();
  void page_process_ended(const char* why);
  void gone();
  void drag_motion(int x, int y);
  void dropped();
  // The page says it (no longer) listens to `event`.
  void page_listen(const std::string& event, bool on);

  Application& app_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<ChannelHub> hub_;
  std::shared_ptr<page_feed::Feed> feed_;
  // When the page's process last ended, and how often in a row within a short time.
  std::int64_t crashed_at_us_ = 0;
  int crashes_ = 0;
  bool minimized_ = false, maximized_ = false, fullscreen_ = false, focused_ = false;
  std::string theme_;
  // The events the page listens to, with the number of its listeners of each.
  std::map<std::string, int, std::less<>> page_listens_;
  bool click_through_ = false;
  bool dragging_ = false, dropping_ = false;
  Point drop_at_;
  std::vector<std::string> drag_paths_;
  const void* drag_context_ = nullptr;  // the drag that drag_paths_ belong to
};

}  // namespace app::shell

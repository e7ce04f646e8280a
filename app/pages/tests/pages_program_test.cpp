// Program mode in the real shell window: the main page's session connects to a stand-in of the
// program's viewer commands, which plays a Windows host that shows one program. The picker and
// the shown program are screenshotted to <build>/test-output/pages/program-*.png; the X window
// takes the picker's size, then the size fitted to the program's picture, and its old size once
// the session is left. The window icon is the program's own command: the shown program's icon
// goes onto the X window and comes off again. The test runs itself again under dbus-run-session
// with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/embedded_pages.hpp"
#include "app/testing/live_pages.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "base/asio.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

// Xlib's macros (Status among them) would clash with the program's headers: after them.
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using app::shell::Call;

// A 1×1 red PNG: the shown program's icon.
constexpr const char* kRed =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGO4Iyf3HwAFCgIYn0f7egAAAABJRU5ErkJggg==";

// The red icon and the clip's green as a grep -E pattern over a screen pixel's "#RRGGBB".
constexpr const char* kRedOnScreen = "#[C-F][0-9A-F][0-4][0-9A-F][0-4][0-9A-F]";
constexpr const char* kGreenOnScreen = "#[0-4][0-9A-F][9A-C][0-9A-F][2-6][0-9A-F]";

json page_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, 180s); }

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

struct Geometry {
  int width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) { return out << g.width << "×" << g.height; }

// The size xwininfo gives the X window `xid`.
Geometry window_size(const tl_test::Desktop& desktop, unsigned long xid) {
  const std::string info = tl_test::beside_main_loop(
      [&] { return output_of("DISPLAY=" + desktop.display() + " xwininfo -id " + std::to_string(xid)); });
  Geometry g;
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) {
    if (const auto at = line.find("Width: "); at != std::string::npos) g.width = std::stoi(line.substr(at + 7));
    if (const auto at = line.find("Height: "); at != std::string::npos) g.height = std::stoi(line.substr(at + 8));
  }
  return g;
}

// The X window's _NET_WM_ICON as xprop reads it: the largest of its icons, its size and pixels
// (ARGB), with the sizes of all; none when the window has no icon.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
  std::string sizes;
  [[nodiscard]] std::uint32_t at(int x, int y) const { return argb[static_cast<std::size_t>(y * width + x)]; }
};

std::optional<WindowIcon> window_icon(const tl_test::Desktop& desktop, unsigned long xid) {
  // The format given here has xprop print the numbers rather than its drawing of the icons; all
  // of them, as -len allows.
  const std::string text = tl_test::beside_main_loop([&] {
    return output_of("DISPLAY=" + desktop.display() + " xprop -id " + std::to_string(xid) +
                     " -notype -len 100000000 -f _NET_WM_ICON 32c '=$0+' _NET_WM_ICON");
  });
  const auto eq = text.find('=');
  if (!text.starts_with("_NET_WM_ICON") || eq == std::string::npos) return std::nullopt;
  std::vector<std::uint32_t> values;
  std::istringstream in(text.substr(eq + 1));
  for (std::string item; std::getline(in, item, ',');) values.push_back(static_cast<std::uint32_t>(std::stoul(item)));
  std::optional<WindowIcon> largest;
  std::string sizes;
  for (std::size_t at = 0; at + 2 <= values.size();) {
    const std::size_t n = std::size_t{values[at]} * values[at + 1];
    if (at + 2 + n > values.size()) return std::nullopt;
    sizes += (sizes.empty() ? "" : " ") + std::to_string(values[at]) + "×" + std::to_string(values[at + 1]);
    if (!largest || n > largest->argb.size())
      largest = WindowIcon{static_cast<int>(values[at]), static_cast<int>(values[at + 1]),
                           {values.begin() + static_cast<long>(at + 2), values.begin() + static_cast<long>(at + 2 + n)}, ""};
    at += 2 + n;
  }
  if (largest) largest->sizes = sizes;
  return largest;
}

// Saves `icon` as a PNG at `path`, to be looked at.
void save_icon(const WindowIcon& icon, const fs::path& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height);
  guchar* row = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < icon.height; ++y, row += stride)
    for (int x = 0; x < icon.width; ++x) {
      const std::uint32_t p = icon.at(x, y);
      guchar* out = row + 4 * x;
      out[0] = static_cast<guchar>(p >> 16);
      out[1] = static_cast<guchar>(p >> 8);
      out[2] = static_cast<guchar>(p);
      out[3] = static_cast<guchar>(p >> 24);
    }
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

// The page's view of the session in program mode.
std::string phase(WebKitWebView* view) {
  const json p = page_js(view, "return window.__tlSession.screen.appMode?.phase ?? null;");
  return p.is_string() ? p.get<std::string>() : "";
}

TEST_F(EmbeddedPages, ProgramPickerOpenProgramWindowSizeAndIcon) {
  const fs::path clip = tl_test::binary_dir() / "test-output" / "program-fixture";
  ASSERT_TRUE(tl_test::make_clips(clip, "green1080")) << "the clip could not be made";

  app::shell::Application app(tl_test::pages_config(tl_test::main_window(1100, 700)), {"pages-program-test"});
  asio::io_context runtime;
  tl_test::ScriptedSession viewer;
  viewer.settings = {{"viewer", json::object()}};
  std::vector<json> icons;    // the icons set_app_icon was given, in order
  std::vector<json> opened;   // viewer_open_app's arguments
  viewer.own = [&](const Call& call) {
    const std::string& cmd = call.command();
    if (cmd == "set_app_icon") {
      icons.push_back(call.args().value("icon", json()));
      return app::dispatch::invoke(app::program_commands(), runtime.get_executor(), app, call);
    }
    if (cmd == "viewer_open_app") opened.push_back(call.args());
    return false;
  };
  app.invoke_handler = [&](const Call& call) { return viewer.handle(call); };

  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);
  const fs::path picker_shot = shots / "program-picker.png";
  const fs::path open_shot = shots / "program-open.png";
  fs::remove(picker_shot);
  fs::remove(open_shot);

  unsigned long xid = 0;
  bool connected = false, picking = false, shown = false, painted = false, left = false;
  bool picker_painted = false, open_painted = false;
  Geometry before, picker, fitted, after;
  std::optional<WindowIcon> icon_before, icon_shown, icon_after;
  json picker_rows;

  const auto size_becomes = [&](Geometry& seen, const Geometry& want) {
    return tl_test::pump_slowly_until([&] { return (seen = window_size(*desktop_, xid)) == want; }, 60s);
  };

  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    app::shell::Window* main = app.window("main");
    WebKitWebView* view = main->web_view();
    xid = gdk_x11_window_get_xid(gtk_widget_get_window(main->widget()));
    before = window_size(*desktop_, xid);
    icon_before = window_icon(*desktop_, xid);

    // Program mode without a wanted program: the picker.
    tl_test::pump_until([&] { return page_js(view, "return !!window.__tlSession && !!document.querySelector('[data-screen=\"home\"]');") == true; }, 180s);
    page_js(view, "window.__tlSession.screen.programNext = { id: '123456789', want: null, host: 'Office', icon: null }; return true;");
    connected = viewer.connect_page(view);
    if (!connected) {
      app.exit(1);
      return;
    }
    viewer.send({{"kind", "hello"}, {"hostName", "Office"}, {"os", "windows"}, {"fingerprint", ""}, {"historyStarted", nullptr}});
    viewer.send({{"kind", "hostVersion"}, {"version", "2.1.0"}});
    viewer.send({{"kind", "permissions"}, {"permissions", {{"control", true}, {"admin", true}}}});
    viewer.send({{"kind", "deviceScreen"}, {"on", true}});
    viewer.send({{"kind", "apps"},
                 {"apps", json::array({{{"id", 1}, {"name", "WordPad"}, {"icon", nullptr}},
                                       {{"id", 3}, {"name", "Sheets"}, {"icon", nullptr}},
                                       {{"id", 4}, {"name", "Notes"}, {"icon", kRed}}})}});
    viewer.send({{"kind", "windows"}, {"windows", json::array({{{"id", 70}, {"app", "Mail"}, {"title", "Inbox"}, {"icon", nullptr}}})}});
    picking = tl_test::page_shows(view, "document.querySelector('[data-program-picker] [data-picker-app=\"4\"]')");
    picker_rows = page_js(view, R"(return {
        windows: [...document.querySelectorAll('[data-picker-window] [data-row-title]')].map((e) => e.innerText),
        apps: [...document.querySelectorAll('[data-picker-app] span[dir]')].map((e) => e.innerText) };)");
    size_becomes(picker, {760, 560});
    // on the screen once Notes' red icon shows there
    const json notes = page_js(view, R"(const r = document.querySelector('[data-picker-app="4"] img').getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)");
    picker_painted = notes.is_array() && screen_shows(std::to_string(xid), notes[0].get<int>(), notes[1].get<int>(), kRedOnScreen, 120s);
    desktop_->screenshot(picker_shot);

    // Notes picked: the host opens it and shows its window, with its icon and a 1920×1080 picture.
    page_js(view, "document.querySelector('[data-picker-app=\"4\"]').click(); return true;");
    tl_test::pump_until([&] { return !opened.empty(); }, 60s);
    viewer.send({{"kind", "shownApp"}, {"app", "Notes"}, {"title", "todo.txt"}, {"icon", kRed}});
    shown = tl_test::pump_until([&] { return phase(view) == "open"; }, 60s);
    painted = viewer.play_until_painted(view, clip, "green1080");
    // 88 % of the 1280×800 screen at most: 1920×1080 × (1280 × 0.88 / 1920)
    size_becomes(fitted, {1126, 634});
    tl_test::pump_until([&] { return !icons.empty() && icons.back().is_string(); }, 60s);
    tl_test::pump_slowly_until([&] {
      icon_shown = window_icon(*desktop_, xid);
      return icon_shown && (!icon_before || icon_shown->argb != icon_before->argb);
    }, 30s);
    // on the screen once the picture reaches the window's far corner
    open_painted = screen_shows(std::to_string(xid), 1100, 610, kGreenOnScreen, 120s);
    desktop_->screenshot(open_shot);

    // Leaving: the old size and the program's own icon again.
    page_js(view, "window.__tlSession.leave(); return true;");
    left = tl_test::page_shows(view, "document.querySelector('[data-page=\"main\"][data-screen=\"home\"]')");
    size_becomes(after, before);
    tl_test::pump_until([&] { return !icons.empty() && icons.back().is_null(); }, 60s);
    tl_test::pump_slowly_until([&] {
      icon_after = window_icon(*desktop_, xid);
      return !icon_after || !icon_shown || icon_after->argb != icon_shown->argb;
    }, 30s);
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(connected);
  ASSERT_NE(xid, 0u);
  EXPECT_EQ(before, (Geometry{1100, 700}));

  // the picker lists the open window and the apps
  EXPECT_TRUE(picking) << picker_rows.dump();
  EXPECT_EQ(picker_rows, (json{{"windows", {"Inbox"}}, {"apps", {"WordPad", "Sheets", "Notes"}}})) << picker_rows.dump();
  EXPECT_EQ(picker, (Geometry{760, 560}));
  EXPECT_TRUE(picker_painted) << "the picker never reached the screen";

  // the program shown, fitted to its picture
  EXPECT_EQ(opened, (std::vector<json>{{{"id", 4}}}));
  EXPECT_TRUE(shown) << "the program never showed";
  EXPECT_TRUE(painted) << "the picture never painted";
  EXPECT_EQ(fitted, (Geometry{1126, 634}));
  EXPECT_TRUE(open_painted) << "the fitted picture never reached the screen";

  // its icon on the window: 512×512, corners clear, a white tile, the red icon in the middle
  ASSERT_FALSE(icons.empty());
  ASSERT_TRUE(icon_shown.has_value()) << "the window got no icon";
  save_icon(*icon_shown, shots / "program-window-icon.png");
  const int side = icon_shown->width;
  EXPECT_TRUE(side >= 32 && icon_shown->height == side) << icon_shown->sizes;
  if (side >= 32 && icon_shown->height == side) {
    const auto pixel = [&](int x, int y) { return icon_shown->at(x * side / 512, y * side / 512); };
    const auto channel = [](std::uint32_t argb, int shift) { return (argb >> shift) & 0xff; };
    EXPECT_EQ(channel(pixel(2, 2), 24), 0u) << std::hex << pixel(2, 2);
    const std::uint32_t tile = pixel(80, 256);
    for (int shift : {24, 16, 8, 0}) EXPECT_GE(channel(tile, shift), 0xf0u) << std::hex << tile;
    const std::uint32_t middle = pixel(256, 256);
    EXPECT_TRUE(channel(middle, 24) == 0xff && channel(middle, 16) > 200 && channel(middle, 8) < 60 && channel(middle, 0) < 60)
        << std::hex << middle;
  }

  // after leaving: the old size, and the window's icon as it was before the program showed
  EXPECT_TRUE(left);
  EXPECT_EQ(after, before);
  ASSERT_TRUE(icons.back().is_null()) << json(icons).dump();
  EXPECT_EQ(icon_after.has_value(), icon_before.has_value());
  if (icon_after && icon_before) {
    EXPECT_EQ(icon_after->argb, icon_before->argb);
  }

  EXPECT_TRUE(fs::exists(picker_shot));
  EXPECT_TRUE(fs::exists(open_shot));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_PROGRAM", .folder_prefix = "tl-pages-program", .plain_language = true});
  return true;
}();

}  // namespace

// The two ends of the main road for its test and its benchmark: the host, the test build of the
// program started in a session of its own (dbus-run-session, HOME, XDG folders, X display) with
// an unattended password in its settings; and the viewer's main window in this process, driven
// with xdotool on its own display as a user would.
#pragma once

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/applog.hpp"
#include "app/shell/config.hpp"
#include "app/testing/live_pages.hpp"
#include "testing/command.hpp"
#include "testing/child.hpp"
#include "testing/desktop.hpp"
#include "testing/xclient.hpp"

extern char** environ;

namespace road {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The two desktops of a road: the host's display first, then the viewer's, which the test
// process's own windows use. Sizes as Xvfb takes them ("1280x800x24").
struct Screens : ::testing::Environment {
  Screens(std::string host_geometry, std::string viewer_geometry)
      : host_size(std::move(host_geometry)), viewer_size(std::move(viewer_geometry)) {}
  void SetUp() override {
    ASSERT_NO_THROW(host = std::make_unique<tl_test::Desktop>(host_size));
    ASSERT_NO_THROW(viewer = std::make_unique<tl_test::Desktop>(viewer_size));
    ::setenv("DISPLAY", viewer->display().c_str(), 1);
  }
  void TearDown() override {
    viewer.reset();
    host.reset();
  }
  std::string host_size, viewer_size;
  std::unique_ptr<tl_test::Desktop> host, viewer;
};

class HostProgram {
public:
  HostProgram(fs::path root, std::string program, std::string display, std::string server, std::string password)
      : root_(std::move(root)), program_(std::move(program)), display_(std::move(display)), server_(std::move(server)),
        password_(std::move(password)) {}
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;
  ~HostProgram() { stop(); }

  // Makes the folders, writes the settings and starts the program; false when it cannot start.
  bool start() {
    for (const char* d : {"home", "config", "data", "cache", "run"}) fs::create_directories(root_ / d);
    ::chmod((root_ / "run").c_str(), 0700);
    fs::create_directories(config_dir());
    // Without a password the host asks its user about every connection.
    std::ofstream(config_dir() / "settings.json")
        << (password_.empty() ? json::object() : json{{"unattended_password", password_}}).dump();

    std::vector<std::string> env;
    const std::vector<std::pair<std::string, std::string>> own = {
        {"HOME", (root_ / "home").string()},          {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()}, {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()}, {"DISPLAY", display_},
        {"TESSALINE_TEST_SERVER", server_},           {"NO_COLOR", "1"}};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto name = entry.substr(0, entry.find('='));
      bool replaced = name == "DBUS_SESSION_BUS_ADDRESS" || name == "XDG_STATE_HOME";
      for (const auto& [n, v] : own) replaced = replaced || n == name;
      if (!replaced) env.push_back(entry);
    }
    for (const auto& [n, v] : own) env.push_back(n + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string a0 = "dbus-run-session", a1 = "--", a2 = program_;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int r = posix_spawnp(&pid_, "dbus-run-session", nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    if (r != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Ends the program and its session bus.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);  // the bus daemon, if it outlived its session
    pid_ = -1;
  }

  // The program's own process (not its session bus's); -1 while none runs.
  [[nodiscard]] pid_t program_pid() const {
    if (pid_ <= 0) return -1;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = tl_test::read_file(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(tessaline)") == std::string::npos) continue;
      int pgrp = 0;
      char st = 0;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &st, &ppid, &pgrp) == 3 && pgrp == pid_)
        return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
    return -1;
  }

  [[nodiscard]] fs::path config_dir() const { return root_ / "config" / app::shell::identifier; }
  [[nodiscard]] fs::path history() const { return config_dir() / "history.json"; }
  [[nodiscard]] std::string log() const {
    return tl_test::read_file(root_ / "home" / ".local" / "state" / app::applog::app_id / "app.log");
  }
  // The ID the host came online under, from its log; "" until then.
  [[nodiscard]] std::string id() const {
    const std::string text = log();
    constexpr std::string_view mark = "[host] online as ";
    const auto at = text.rfind(mark);
    if (at == std::string::npos) return "";
    const auto from = at + mark.size();
    const auto to = text.find('\n', from);
    if (to == std::string::npos) return "";
    return text.substr(from, to - from);
  }

private:
  fs::path root_;
  std::string program_, display_, server_, password_;
  pid_t pid_ = -1;
};

using tl_test::Compositor;

// Whether `p` holds within `limit`, looked at every `step`.
template <typename P>
bool holds_within(P p, std::chrono::seconds limit, std::chrono::milliseconds step = 200ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A window's place on the screen.
struct Placed {
  int x = 0, y = 0, width = 0, height = 0;
};

// The visible windows titled "Tessaline" on `display` that are `width` x `height` (the program's
// windows all bear its name: their size tells them apart).
inline std::vector<Placed> windows_sized(const std::string& display, int width, int height) {
  const std::string out = tl_test::output_of(fmt::format(
      "DISPLAY='{}' sh -c 'for w in $(xdotool search --onlyvisible --name \"^Tessaline$\"); do "
      "xdotool getwindowgeometry --shell $w; done' 2>/dev/null",
      display));
  std::vector<Placed> found;
  std::optional<Placed> at;
  const auto close = [&] {
    if (at && at->width == width && at->height == height) found.push_back(*at);
    at.reset();
  };
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto name = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (name == "WINDOW") {
      close();
      at = Placed{};
    } else if (at && name == "X") at->x = value;
    else if (at && name == "Y") at->y = value;
    else if (at && name == "WIDTH") at->width = value;
    else if (at && name == "HEIGHT") at->height = value;
  }
  close();
  return found;
}

// The colours of the picture `shot` at `points` ({x, y} each), read at once: [r, g, b] each, in
// their order; null when the picture cannot be read.
inline json pixels(const fs::path& shot, const std::vector<std::array<int, 2>>& points) {
  std::string format = "[";
  for (const auto& [x, y] : points) {
    if (format.size() > 1) format += ",";
    format += fmt::format("[%[fx:int(255*p{{{0},{1}}}.r+0.5)],%[fx:int(255*p{{{0},{1}}}.g+0.5)],"
                          "%[fx:int(255*p{{{0},{1}}}.b+0.5)]]",
                          x, y);
  }
  format += "]";
  const json got =
      json::parse(tl_test::output_of(fmt::format("convert '{}' -format '{}' info: 2>/dev/null", shot.string(), format)),
                  nullptr, false);
  return got.is_array() && got.size() == points.size() ? got : json();
}

// Page helpers: the connect box, its fields by label, its buttons by text, elements' centres;
// whether an element is the topmost at its centre; the session toolbar's entry `id` (a button, or
// the button inside it) when it shows in the bar, and that of the More menu; an element got again
// until it has stayed put.
constexpr const char* road_helpers = R"(
  const box = () => document.querySelector('[data-connect-box]');
  const field = (label) => [...(box()?.querySelectorAll('input') ?? [])].find((i) => i.labels?.[0]?.textContent.trim() === label);
  const button = (text) => [...(box()?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === text);
  const centre = (el) => { if (!el) return null; const r = el.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; };
  const shown = (el) => { const c = centre(el); if (!c) return false; const at = document.elementFromPoint(c[0], c[1]); return !!at && el.contains(at); };
  const own = (el) => (el?.matches('button') ? el : el?.querySelector('button') ?? null);
  const barTool = (id) => [...document.querySelectorAll(`[data-tool=${id}]`)].map(own).find((b) => b && shown(b)) ?? null;
  const menuTool = (id) => own(document.querySelector(`[data-menu-tool=${id}]`));
  // The panel slides in as the session starts: an entry is clicked once it has stayed put.
  const settled = async (get) => {
    let last = null;
    for (let i = 0; i < 60; i += 1) {
      const el = get();
      const c = el && shown(el) ? centre(el) : null;
      if (c && last && c[0] === last[0] && c[1] === last[1]) return el;
      last = c;
      await new Promise((r) => setTimeout(r, 500));
    }
    return null;
  };
)";

inline bool near_colour(const json& got, std::array<int, 3> want, int tolerance = 24) {
  if (!got.is_array() || got.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (!got[i].is_number() || std::abs(got[i].get<int>() - want[i]) > tolerance) return false;
  return true;
}

// Runs `job` on a thread of its own while the main loop turns; its result.
inline int run_pumping(const std::function<int()>& job, std::chrono::seconds limit = 120s) {
  std::atomic<bool> done{false};
  int status = -1;
  std::jthread t([&] {
    status = job();
    done = true;
  });
  tl_test::pump_until([&] { return done.load(); }, limit);
  t.join();
  return status;
}

class Viewer {
public:
  Viewer(WebKitWebView* view, GtkWidget* window, tl_test::Desktop& desktop)
      : view_(view), window_(window), desktop_(desktop) {}

  json js(const std::string& body, std::chrono::seconds limit = 120s) {
    return tl_test::page_script(view_, road_helpers, body, limit);
  }

  bool wait_home(std::chrono::seconds limit) {
    return tl_test::pump_until(
        [&] { return js("return !!window.__tlSession && !!button('Connect') && !!field('Remote ID');") == true; },
        limit);
  }

  // Runs an X client against the viewer's display while the main loop turns; its exit status.
  int x(const std::string& command) {
    return run_pumping([&] { return desktop_.run(command); });
  }

  // The point of the root window at the page's point `at` ([x, y] in CSS pixels); false without one.
  bool on_screen(const json& at, int& sx, int& sy) {
    if (!at.is_array() || at.size() != 2) return false;
    int tx = 0, ty = 0, ox = 0, oy = 0;
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, static_cast<int>(at[0].get<double>()),
                                          static_cast<int>(at[1].get<double>()), &tx, &ty))
      return false;
    gdk_window_get_origin(gtk_widget_get_window(window_), &ox, &oy);
    sx = ox + tx;
    sy = oy + ty;
    return true;
  }

  bool click(const json& at) {
    int sx = 0, sy = 0;
    if (!on_screen(at, sx, sy)) return false;
    return x(fmt::format("xdotool mousemove {} {} click 1", sx, sy)) == 0;
  }

  // Clicks the field labelled `label` and types `text` over what it holds. On a loaded machine
  // the field can lose the focus in the middle of the typing (the home screen settles as the
  // program comes online): a field that does not then hold `text` (read through the page
  // expression `read`, `v` being its value) is clicked and typed again, once. False without the
  // field.
  bool type_into(const std::string& label, const std::string& text, const std::string& read) {
    return type_at(fmt::format("field({})", json(label).dump()), text, read);
  }

  // As type_into, for the input or text area that the page expression `element` gives.
  bool type_at(const std::string& element, const std::string& text, const std::string& read = "v") {
    const std::string holds = fmt::format("((v) => {})({}.value) === {}", read, element, json(text).dump());
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!click_on(element)) return false;
      x(fmt::format("xdotool key ctrl+a type --delay 60 '{}'", text));
      if (js(fmt::format("await wait(() => {}, 10000); return {};", holds, holds)) == true) break;
    }
    return true;
  }

  // Clicks the element that the page expression `element` gives, scrolled into view first;
  // false without it.
  bool click_on(const std::string& element) {
    return click(js(fmt::format("const e = {}; e?.scrollIntoView({{block: 'center'}}); return centre(e);", element)));
  }

  // Types `id` into the ID field, then `password` into the password field; what the fields hold
  // then (the ID's digits). Connect is left to press.
  json type_in(const std::string& id, const std::string& password) {
    if (!type_into("Remote ID", id, "v.replace(/\\D/g, '')")) return {{"error", "no Remote ID field"}};
    if (!type_into("Password (optional)", password, "v")) return {{"error", "no password field"}};
    // The keys reach the page a moment after xdotool has sent them.
    return js(fmt::format(
        "const typed = () => [field('Remote ID').value.replace(/\\D/g, ''), field('Password (optional)').value];"
        "await wait(() => JSON.stringify(typed()) === JSON.stringify({}), 20000);"
        "return {{typed: typed()}};",
        json{id, password}.dump()));
  }

  bool press_connect() { return click(js("return centre(button('Connect'));")); }

  // Turns on the connect box's "remember the password" switch; whether it is on.
  bool remember_password() {
    const char* get = "box()?.querySelector('[role=switch]')";
    if (!click(js(fmt::format("return centre({});", get)))) return false;
    return js(fmt::format("return await wait(() => {}?.getAttribute('aria-checked') === 'true', 10000);", get)) == true;
  }

  // The session toolbar's entry `id` ("record", "board", ...) once it is offered and has stayed
  // put: in the toolbar when it shows there, else in the More menu, which is opened for it.
  // {"at": its centre, "place": "bar" or "menu"}, or {"error": ...}.
  json tool(const std::string& id) {
    const std::string get = fmt::format("() => barTool({})", json(id).dump());
    json entry = js(fmt::format(
        "const b = await settled({0});"
        "if (b) {{ await wait(() => !b.disabled, 30000); const s = await settled({0});"
        "  return s && !s.disabled ? {{at: centre(s), place: 'bar'}} : {{error: 'not offered in the toolbar'}}; }}"
        "return {{more: centre(document.querySelector('[data-more]'))}};",
        get));
    if (!entry.contains("more")) return entry;
    if (!click(entry["more"])) return {{"error", "no More button"}, {"entry", entry}};
    const std::string in_menu = fmt::format("() => menuTool({})", json(id).dump());
    return js(fmt::format(
        "const b = await wait({0}, 10000);"
        "if (!b) return {{error: 'not in the More menu'}};"
        "await wait(() => !b.disabled, 30000); const s = await settled({0});"
        "return s && !s.disabled ? {{at: centre(s), place: 'menu'}} : {{error: 'not offered in the More menu'}};",
        in_menu));
  }

  json type_and_connect(const std::string& id, const std::string& password) {
    json typed = type_in(id, password);
    if (!press_connect()) typed["error"] = "no Connect button";
    return typed;
  }

  // From the home screen to a session with `host` (on `host_screen`): waits for the host to come
  // online (its ID into `id`), moves its window out of the middle of its screen, types the ID and
  // `password`, presses Connect and waits until the host's picture shows. The session's state
  // as wait_picture gives it, or {"error": ...}.
  json open_session(const HostProgram& host, tl_test::Desktop& host_screen, const std::string& password,
                    std::string& id) {
    if (!wait_home(180s)) return {{"error", "the viewer's home screen did not show"}};
    if (!tl_test::pump_until([&] { return !(id = host.id()).empty(); }, 120s))
      return {{"error", "the host did not come online\n" + host.log()}};
    (void)host_screen.run("xdotool search --onlyvisible --name '^Tessaline$' windowmove 0 0");
    const json typed = type_and_connect(id, password);
    if (typed.contains("error")) return typed;
    return wait_picture(120s);
  }

  // Waits until the session view paints the host's picture.
  json wait_picture(std::chrono::seconds limit) {
    json seen;
    tl_test::pump_until(
        [&] {
          seen = js("const s = window.__tlSession; return {active: s.active, picture: s.media.picture};");
          return seen.value("active", false) && seen.value("picture", false);
        },
        limit);
    return seen;
  }

  // A screenshot of the viewer's display at `shot` and its colour at the video canvas's centre.
  json canvas_centre_colour(const fs::path& shot) {
    int sx = 0, sy = 0;
    if (!on_screen(js("return centre(document.querySelector('[data-testid=video-canvas]'));"), sx, sy))
      return {{"error", "no video canvas"}};
    if (!tl_test::beside_main_loop([&] { return desktop_.screenshot(shot); })) return {{"error", "no screenshot"}};
    const fs::path out = fs::path(shot).replace_extension(".centre.txt");
    const std::string cmd = fmt::format(
        "convert '{}' -format '[%[fx:int(255*p{{{},{}}}.r+0.5)],%[fx:int(255*p{{{},{}}}.g+0.5)],"
        "%[fx:int(255*p{{{},{}}}.b+0.5)]]' info: > '{}'",
        shot.string(), sx, sy, sx, sy, sx, sy, out.string());
    if (tl_test::beside_main_loop([&] { return std::system(cmd.c_str()); }) != 0)
      return {{"error", "cannot read the screenshot"}};
    return json::parse(tl_test::read_file(out), nullptr, false);
  }

  // Two clicks on the picture as a person makes them: its centre, then, two seconds later, a
  // point a quarter in (a move, then a click). What the host's display (`host`, `width` x
  // `height`) shows of them: its pointer once it reached each point ("centre", "quarter"; the
  // last place seen when it did not within 30 s) and where a window of the test's own at the
  // quarter point, filled with the host's ground `rgb`, got the second click ("press", null
  // without one); {"error": ...} when a step could not be made.
  json click_twice(const tl_test::Desktop& host, int width, int height, std::uint32_t rgb) {
    const json placed = settled_picture();
    if (!placed.is_object()) return {{"error", "no picture"}, {"placed", placed}};
    const int cx = placed["centre"][0], cy = placed["centre"][1], qx = placed["quarter"][0], qy = placed["quarter"][1];
    // Where the host's input puts a point at fractions (fx, fy) of its screen.
    const auto at = [&](double fx, double fy) {
      return std::array<int, 2>{static_cast<int>(std::lround(fx * (width - 1))),
                                static_cast<int>(std::lround(fy * (height - 1)))};
    };
    const auto want_centre = at(0.5, 0.5), want_quarter = at(0.25, 0.25);
    // The picture is scaled down: one pixel here is a pixel and a half there.
    const auto near = [](std::pair<int, int> got, std::array<int, 2> want) {
      return std::abs(got.first - want[0]) <= 3 && std::abs(got.second - want[1]) <= 3;
    };
    tl_test::XClient watcher(host.display());
    const xcb_window_t target =
        watcher.overlay(static_cast<std::int16_t>(want_quarter[0] - 150), static_cast<std::int16_t>(want_quarter[1] - 150),
                        300, 300, rgb);
    std::pair<int, int> pointer{-1, -1};
    const auto reaches = [&](std::array<int, 2> want) {
      tl_test::pump_until(
          [&] {
            const auto p = watcher.pointer();
            pointer = {p.first, p.second};
            return near(pointer, want);
          },
          30s);
      return json{pointer.first, pointer.second};
    };
    json out;
    if (x(fmt::format("xdotool mousemove {} {} click 1", cx, cy)) != 0) return {{"error", "xdotool failed"}};
    out["centre"] = reaches(want_centre);
    tl_test::pump_until([] { return false; }, 2s);
    if (x(fmt::format("xdotool mousemove {} {}", qx, qy)) != 0 || x("xdotool click 1") != 0)
      return {{"error", "xdotool failed"}};
    out["quarter"] = reaches(want_quarter);
    out["press"] = nullptr;
    tl_test::pump_until(
        [&] {
          while (const auto e = watcher.queued())
            if (e->type == XCB_BUTTON_PRESS && e->window == target) {
              out["press"] = json{e->root_x, e->root_y};
              return true;
            }
          return false;
        },
        30s);
    out["want"] = {{"centre", want_centre}, {"quarter", want_quarter}};
    return out;
  }

  // The window fits itself to the first picture: where the picture sits (as picture_place gives
  // it) once it has stayed put for a second; null when it did not within 30 s.
  json settled_picture() {
    json placed, last;
    tl_test::pump_until(
        [&] {
          last = std::exchange(placed, picture_place());
          if (placed.is_object() && placed == last) return true;
          tl_test::pump_until([] { return false; }, 1s);
          return false;
        },
        30s);
    return placed;
  }

  // The picture's centre and the point a quarter in, on the screen, as the page places it.
  json picture_place() {
    const json placed = js(R"(
      const b = document.querySelector('[data-picture-box]')?.getBoundingClientRect();
      const c = document.querySelector('[data-testid="video-canvas"]');
      if (!b || !c || !c.width || !c.height) return null;
      const s = Math.min(b.width / c.width, b.height / c.height);
      const w = c.width * s, h = c.height * s, left = b.left + (b.width - w) / 2, top = b.top + (b.height - h) / 2;
      return { centre: [left + w / 2, top + h / 2], quarter: [left + w / 4, top + h / 4] };)");
    int cx = 0, cy = 0, qx = 0, qy = 0;
    if (!placed.is_object() || !on_screen(placed["centre"], cx, cy) || !on_screen(placed["quarter"], qx, qy)) return nullptr;
    return {{"centre", {cx, cy}}, {"quarter", {qx, qy}}};
  }

  // Clicks Disconnect; the confirmation's title once it shows.
  json click_disconnect() {
    if (!click(js("return centre(document.querySelector('[data-disconnect]'));"))) return {{"error", "no Disconnect"}};
    return js(
        "const d = await wait(() => document.querySelector('[role=dialog]'), 10000);"
        "if (!d) return {title: null};"
        "const h = d.querySelector('h1, h2, h3, [id$=title]');"
        "return {title: (h ?? d).textContent.trim()};");
  }

  // Confirms the disconnection; whether the home screen is back.
  json confirm_and_wait_home(std::chrono::seconds limit) {
    if (!click(js("return centre(document.querySelector('[role=dialog] [data-confirm]'));")))
      return {{"error", "no confirm button"}};
    return js(fmt::format("const s = window.__tlSession; await wait(() => !s.active && box(), {});"
                          "return {{active: s.active, home: !!box()}};",
                          std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()),
              limit + 10s);
  }

private:
  WebKitWebView* view_;
  GtkWidget* window_;
  tl_test::Desktop& desktop_;
};

}  // namespace road

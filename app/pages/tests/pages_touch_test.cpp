// The main window's touch presentation in the real shell, under Xvfb and openbox, with a
// scripted backend: a landscape tablet of 1024×768 with "tessaline.mobile" set shows the rail
// beside the library of devices and the recent sessions; a saved device connected from its panel
// brings the connecting screen with the device's last screenshot over the whole window, and its
// Cancel, clicked with the X pointer, gives the attempt up. Leaves screenshots in
// <build>/test-output/pages/ (touch-rail.png, touch-connecting.png). The test runs itself again
// under dbus-run-session with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/testing/embedded_pages.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

json touch_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, 180s); }

constexpr std::uint64_t kDesk = 111222333;
// The device's screen: one solid colour, looked for on the real screen afterwards.
constexpr const char* kScreenColour = "#E0218A";
// The teal of the rail's chosen tab, as the screen shows it.
constexpr const char* kTeal = "#[01][0-9A-F][89A][0-9A-F][789][0-9A-F]";

json devices() {
  return json::array({json{{"id", kDesk},
                           {"alias", "Front desk"},
                           {"hostName", "desk-01"},
                           {"os", "windows"},
                           {"lastConnected", 0},
                           {"savedPassword", true},
                           {"wakeable", false}},
                      json{{"id", 444555666},
                           {"alias", nullptr},
                           {"hostName", "lab-02"},
                           {"os", "linux"},
                           {"lastConnected", 0},
                           {"savedPassword", false},
                           {"wakeable", false}}});
}

// One outgoing session of ten minutes, an hour ago.
json history() {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  return json::array({json{{"id", 1},
                           {"direction", "outgoing"},
                           {"peerId", std::to_string(kDesk)},
                           {"peerName", "Front desk"},
                           {"started", now - 3600},
                           {"ended", now - 3000},
                           {"endReason", nullptr},
                           {"permissions", nullptr},
                           {"unattended", true},
                           {"files", json::array()},
                           {"inputEvents", 0},
                           {"foldersBrowsed", 0},
                           {"sound", false},
                           {"microphone", false},
                           {"screenshots", 0},
                           {"events", json::array()}}});
}

json errand_replies(const json& asks) {
  json out = json::array();
  for (const auto& ask : asks) {
    const std::string kind = ask.value("kind", "");
    if (kind == "screenshot") {
      out.push_back({{"kind", "screenshot"},
                     {"picture", "data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' width='160' height='90'>"
                                 "<rect width='160' height='90' fill='%23E0218A'/></svg>"}});
    } else if (kind == "running") {
      out.push_back({{"kind", "running"}, {"apps", json::array()}});
    } else {
      out.push_back({{"kind", "done"}, {"ok", true}, {"reason", ""}});
    }
  }
  return out;
}

TEST_F(EmbeddedPages, TabletRailAndConnectingScreen) {
  app::shell::WindowSpec main = tl_test::main_window(1024, 768);
  main.transparent = true;
  app::shell::Application app(tl_test::pages_config(main), {"pages-touch-test"});
  // The attempt stays open until it is cancelled, as a host that does not answer leaves it.
  std::optional<app::shell::Call> attempt;
  int cancels = 0;
  app.invoke_handler = [&](app::shell::Call call) {
    const std::string& cmd = call.command();
    if (cmd == "support_info" || cmd == "dev_autoconnect" || cmd == "tray_labels") {
      call.reply(nullptr);
    } else if (cmd == "account_info") {
      call.reply({{"signedIn", false}});
    } else if (cmd == "get_settings") {
      call.reply({{"unattended", false}});
    } else if (cmd == "update_state") {
      call.reply({{"version", nullptr}, {"action", nullptr}, {"installing", false}});
    } else if (cmd == "host_info") {
      call.reply({{"id", "123 456 789"}, {"status", {{"kind", "online"}, {"id", "123 456 789"}}}, {"unsupported", nullptr}});
    } else if (cmd == "recent_list") {
      call.reply(devices());
    } else if (cmd == "history_list") {
      call.reply(history());
    } else if (cmd == "viewer_cooldown") {
      call.reply(0);
    } else if (cmd == "presence") {
      json flags = json::array();
      for (std::size_t i = 0; i < call.args().value("ids", json::array()).size(); ++i) flags.push_back(i == 0);
      call.reply(flags);
    } else if (cmd == "errand") {
      call.reply(errand_replies(call.args().value("asks", json::array())));
    } else if (cmd == "viewer_connect") {
      attempt = call;
    } else if (cmd == "viewer_cancel_connect") {
      ++cancels;
      if (attempt) attempt->reply_error("cancelled");
      attempt.reset();
      call.reply(nullptr);
    } else {
      return false;
    }
    return true;
  };

  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);
  fs::remove(shots / "touch-rail.png");
  fs::remove(shots / "touch-connecting.png");

  bool railed = false;
  json rail;
  bool rail_painted = false;
  bool connecting = false;
  json screen;
  bool painted = false;
  bool cancelled = false;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    // The page reads the touch flag once as it loads.
    tl_test::pump_until([&] { return touch_js(view, "return !!document.querySelector('[data-home]');") == true; }, 180s);
    touch_js(view, "localStorage.setItem('tessaline.mobile', '1'); location.reload(); return null;");
    railed = tl_test::pump_until(
        [&] {
          return touch_js(view, "return !!document.querySelector('[data-rail] [data-recent-sessions] [data-session-row]') &&"
                                " document.querySelectorAll('[data-device]').length === 2 &&"
                                " !!document.querySelector('[data-presence]');") == true;
        },
        180s);
    // Animations are left out, so that the colours read from the screen hold still.
    touch_js(view,
             "const style = document.createElement('style');"
             "style.textContent = '*, *::before, *::after { backdrop-filter: none !important;"
             " animation: none !important; transition: none !important; }';"
             "document.head.append(style); return null;");
    rail = touch_js(view, R"(
      const text = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent.replace(/\s+/g, ' ').trim());
      return {
        layout: document.querySelector('[data-home]').dataset.railLayout,
        width: Math.round(document.querySelector('[data-rail]').getBoundingClientRect().width),
        columns: document.querySelector('[data-library]').dataset.library,
        sessions: text('[data-recent-sessions] [data-session-row] [dir="auto"]'),
        controls: document.querySelectorAll('[data-window-controls]').length,
        tab: (() => { const r = document.querySelector('[data-tab="recent"]').getBoundingClientRect(); return [Math.round(r.left + 6), Math.round(r.top + r.height / 2)]; })()
      };)");
    std::string window;
    tl_test::pump_until([&] { return !(window = desktop_->visible_window("Tessaline")).empty(); }, 60s);
    // The rail is on the screen once its chosen tab shows its teal there.
    rail_painted = rail.is_object() && !window.empty() &&
                   screen_shows(window, rail["tab"][0].get<int>(), rail["tab"][1].get<int>(), kTeal, 120s);
    desktop_->screenshot(shots / "touch-rail.png");

    // The saved device's panel takes its screenshot; connecting from it covers the window.
    touch_js(view, "document.querySelector('[data-device=\"111222333\"]').click(); return null;");
    tl_test::pump_until(
        [&] {
          return touch_js(view, "const img = document.querySelector('[data-device-panel] [data-screen] img');"
                                " return !!img && img.complete && img.naturalWidth > 0;") == true;
        },
        120s);
    touch_js(view, R"(
      [...document.querySelectorAll('[data-device-panel] footer button')].find((b) => b.textContent.trim() === 'Connect')?.click();
      return null;)");
    connecting = tl_test::pump_until(
        [&] {
          return touch_js(view, "const img = document.querySelector('[data-connecting-screen] [data-connecting-shot]');"
                                " return !!img && img.complete && img.naturalWidth > 0;") == true;
        },
        120s);
    screen = touch_js(view, R"(
      const s = document.querySelector('[data-connecting-screen]');
      const box = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
      const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
      return s && {
        box: box(s),
        name: s.querySelector('[data-connecting-name]').textContent.trim(),
        id: s.querySelector('[data-connecting-id]').textContent.replace(/\s+/g, ' ').trim(),
        steps: [...s.querySelectorAll('[data-step]')].map((e) => [e.textContent.trim(), e.dataset.state]),
        picture: centre(s.querySelector('[data-connecting-shot]')),
        cancel: centre(s.querySelector('[data-connecting-cancel]'))
      };)");
    painted = screen.is_object() && !window.empty() &&
              screen_shows(window, screen["picture"][0].get<int>(), screen["picture"][1].get<int>(), kScreenColour, 120s);
    desktop_->screenshot(shots / "touch-connecting.png");

    // Cancel with the X pointer: the screen is on top where the user touches.
    if (screen.is_object() && !window.empty()) {
      const std::string click = "xdotool mousemove --window " + window + " " + std::to_string(screen["cancel"][0].get<int>()) +
                                " " + std::to_string(screen["cancel"][1].get<int>()) + " click 1";
      auto done = std::async(std::launch::async, [&] { return desktop_->run(click); });
      tl_test::pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s);
      cancelled = tl_test::pump_until(
          [&] { return cancels == 1 && touch_js(view, "return !document.querySelector('[data-connecting-screen]');") == true; }, 60s);
    }
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(railed) << "the rail home never showed";
  EXPECT_EQ(rail["layout"], "side") << rail.dump();
  EXPECT_EQ(rail["width"], 372) << rail.dump();
  EXPECT_EQ(rail["columns"], "3") << rail.dump();
  EXPECT_EQ(rail["sessions"], (json{"Front desk"})) << rail.dump();
  EXPECT_EQ(rail["controls"], 0) << rail.dump();
  EXPECT_TRUE(rail_painted) << "the rail home never reached the screen";
  ASSERT_TRUE(connecting) << "the connecting screen never showed the device's screenshot";
  ASSERT_TRUE(screen.is_object()) << screen.dump();
  EXPECT_EQ(screen["box"], (json{0, 0, 1024, 768})) << screen.dump();
  EXPECT_EQ(screen["name"], "Front desk") << screen.dump();
  EXPECT_EQ(screen["id"], "111-222-333 · Windows") << screen.dump();
  // a saved password lets it in without anyone accepting
  EXPECT_EQ(screen["steps"], json::array({json::array({"Reaching the computer", "active"})})) << screen.dump();
  EXPECT_TRUE(painted) << "the connecting screen never reached the screen";
  EXPECT_TRUE(cancelled) << "Cancel never gave the attempt up";
  EXPECT_TRUE(fs::exists(shots / "touch-rail.png"));
  EXPECT_TRUE(fs::exists(shots / "touch-connecting.png"));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_TOUCH", .folder_prefix = "tl-pages-touch", .plain_language = true});
  return true;
}();

}  // namespace

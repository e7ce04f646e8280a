// The device panel in the real shell window: the main page served from the embedded table, a
// saved Linux device answered by a scripted backend, and its panel opened from the recent
// devices with a screenshot, health figures and the Linux tabs. Leaves a screenshot in
// <build>/test-output/pages/device-panel.png. The test runs itself again under
// dbus-run-session with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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

json panel_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, 180s); }

constexpr std::uint64_t kLinuxBox = 111222333;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// The device's screen: one solid colour, looked for on the real screen afterwards.
constexpr const char* kScreenColour = "#E0218A";

json saved_linux_device() {
  return json::array({json{{"id", kLinuxBox},
                           {"alias", "Build box"},
                           {"hostName", "build-01"},
                           {"os", "linux"},
                           {"lastConnected", 0},
                           {"savedPassword", true},
                           {"wakeable", false}}});
}

// One reply per ask, as the backend's errand command gives them.
json errand_replies(const json& asks) {
  json out = json::array();
  for (const auto& ask : asks) {
    const std::string kind = ask.value("kind", "");
    if (kind == "screenshot") {
      out.push_back({{"kind", "screenshot"},
                     {"picture", std::string("data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' width='160' "
                                             "height='90'><rect width='160' height='90' fill='") +
                                     "%23E0218A" + "'/></svg>"}});
    } else if (kind == "health") {
      out.push_back({{"kind", "health"},
                     {"cpu", 83},
                     {"gpu", nullptr},
                     {"ramUsed", 3 * kGiB},
                     {"ramTotal", 8 * kGiB},
                     {"diskUsed", 40 * kGiB},
                     {"diskTotal", 160 * kGiB},
                     {"cpuTemp", 52},
                     {"gpuTemp", nullptr},
                     {"uptime", 90000}});
    } else {
      out.push_back({{"kind", "done"}, {"ok", true}, {"reason", ""}});
    }
  }
  return out;
}

TEST_F(EmbeddedPages, DevicePanelForALinuxDevice) {
  app::shell::WindowSpec main = tl_test::main_window(920, 640);
  main.transparent = true;
  app::shell::Application app(tl_test::pages_config(main), {"pages-devices-test"});
  json errand_ids = json::array();
  app.invoke_handler = [&errand_ids](app::shell::Call call) {
    const std::string& cmd = call.command();
    if (cmd == "recent_list") {
      call.reply(saved_linux_device());
    } else if (cmd == "errand") {
      const json args = call.args();
      errand_ids.push_back(args.value("id", ""));
      call.reply(errand_replies(args.value("asks", json::array())));
    } else if (cmd == "viewer_cooldown") {
      call.reply(0);
    } else if (cmd == "support_info" || cmd == "dev_autoconnect") {
      call.reply(nullptr);
    } else {
      return false;
    }
    return true;
  };

  json shown;
  bool listed = false;
  bool looked = false;
  bool painted = false;
  const fs::path shot = tl_test::binary_dir() / "test-output" / "pages" / "device-panel.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    listed = tl_test::pump_until(
        [&] { return panel_js(view, "return !!document.querySelector('[data-group=\"unattended\"] [data-device]');") == true; },
        180s);
    // Blurs and animations are left out, so that the colours read from the screen are the
    // page's own and hold still.
    panel_js(view,
             "const style = document.createElement('style');"
             "style.textContent = '*, *::before, *::after { backdrop-filter: none !important;"
             " animation: none !important; transition: none !important; }';"
             "document.head.append(style); return null;");
    panel_js(view, "document.querySelector('[data-group=\"unattended\"] [data-device]').click(); return null;");
    looked = tl_test::pump_until(
        [&] {
          return panel_js(view,
                          "const img = document.querySelector('[data-device-panel] [data-screen] img');"
                          "return !!img && img.complete && img.naturalWidth > 0 &&"
                          " !!document.querySelector('[data-device-panel] [data-bar=\"CPU\"] [data-value]')?.textContent.trim();") ==
                 true;
        },
        120s);
    shown = panel_js(view, R"(
      const panel = document.querySelector('[data-device-panel]');
      const text = (sel) => [...panel.querySelectorAll(sel)].map((e) => e.textContent.trim());
      return {
        name: panel.querySelector('[data-device-name]').textContent.trim(),
        tabs: text('[role="tab"]'),
        bars: text('[data-bar] [data-value]'),
        amber: text('[data-amber]'),
        age: panel.querySelector('[data-screen-age]').textContent.trim(),
        running: !!panel.querySelector('[data-running]'),
        width: Math.round(panel.getBoundingClientRect().width),
        right: Math.round(innerWidth - panel.getBoundingClientRect().right)
      };)");
    // The panel is on the screen once the middle of the device's screen shows its colour in the
    // window.
    const json middle = panel_js(view, R"(
      const r = document.querySelector('[data-device-panel] [data-screen]').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };)");
    std::string window;
    tl_test::pump_until([&] { return !(window = desktop_->visible_window("Tessaline")).empty(); }, 60s);
    painted = middle.is_object() && !window.empty() &&
              screen_shows(window, middle["x"].get<int>(), middle["y"].get<int>(), kScreenColour, 120s);
    desktop_->screenshot(shot);
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(listed) << "the saved device never showed";
  ASSERT_TRUE(looked) << shown.dump();
  EXPECT_EQ(shown["name"], "Build box") << shown.dump();
  EXPECT_EQ(shown["tabs"], (json{"General", "Files", "Setup"})) << shown.dump();
  EXPECT_EQ(shown["bars"], (json{"83%", "38%", "—", "25%"})) << shown.dump();
  EXPECT_EQ(shown["amber"], (json{"83%"})) << shown.dump();
  EXPECT_EQ(shown["age"].get<std::string>().rfind("Screen, ", 0), 0u) << shown.dump();
  // A Linux device lists no open programs; the panel stands at the window's right edge.
  EXPECT_EQ(shown["running"], false);
  EXPECT_EQ(shown["width"], 400) << shown.dump();
  EXPECT_EQ(shown["right"], 0) << shown.dump();
  ASSERT_FALSE(errand_ids.empty());
  EXPECT_EQ(errand_ids[0], std::to_string(kLinuxBox));
  EXPECT_TRUE(painted) << "the panel never reached the screen";
  EXPECT_TRUE(fs::exists(shot));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_DEVICES", .folder_prefix = "tl-pages-devices", .plain_language = true});
  return true;
}();

}  // namespace

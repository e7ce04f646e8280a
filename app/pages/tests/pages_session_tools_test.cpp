// The session's stream and management tools in the real shell window: the main page's session
// connects to a stand-in of the program's viewer commands, which sends a Windows host's greeting,
// its displays and its management offer, and answers the list of running programs. Screenshots
// go to <build>/test-output/pages/session-tools-*.png.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
using app::shell::Call;

json tools_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, std::chrono::seconds(180)); }

bool tools_pump(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(180)) {
  return tl_test::pump_until(done, timeout);
}

// The viewer commands of one session without a picture (each pull answers "idle"), with the
// requests of `viewer_manage` kept in order.
struct ToolsStandIn : tl_test::ScriptedSession {
  std::vector<json> manage;

  ToolsStandIn() {
    settings = {{"viewer", {{"toolbar", "top"}}}};
    own = [this](const Call& call) {
      if (call.command() == "viewer_video_pull") {
        call.reply_error("idle");
        return true;
      }
      if (call.command() != "viewer_manage") return false;
      manage.push_back(call.args());
      call.reply(nullptr);
      return true;
    };
  }
};

TEST_F(EmbeddedPages, SessionToolsQualityPickerAndActionsDialog) {
  app::shell::Application app(tl_test::pages_config(tl_test::main_window(1100, 700)), {"pages-session-tools-test"});
  ToolsStandIn viewer;
  app.invoke_handler = [&](const Call& call) { return viewer.handle(call); };

  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);
  bool connected = false;
  json picker;
  json dialog;
  std::vector<fs::path> taken;

  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    connected = viewer.connect_page(view);
    if (!connected) {
      app.exit(1);
      return;
    }
    viewer.send({{"kind", "hello"}, {"hostName", "Build box"}, {"os", "windows"}, {"fingerprint", ""}, {"historyStarted", nullptr}});
    viewer.send({{"kind", "permissions"}, {"permissions", {{"control", true}, {"admin", true}}}});
    viewer.send({{"kind", "manageable"}, {"actions", {"restart", "kill", "processes", "programs", "privacy"}}});
    viewer.send({{"kind", "displays"},
                 {"displays",
                  {{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"primary", true}, {"current", true}},
                   {{"x", 1920}, {"y", 0}, {"width", 2560}, {"height", 1440}, {"primary", false}, {"current", false}}}}});

    tools_pump([&] { return tools_js(view, "return !!document.querySelector('[data-bar=\"top\"] [data-control=\"quality\"] button');") == true; });
    tools_js(view, "document.querySelector('[data-bar=\"top\"] [data-control=\"quality\"] button').click(); return true;");
    tools_pump([&] {
      picker = tools_js(view, R"(
        const list = document.querySelector('[data-underline-list]');
        if (!list) return null;
        const r = list.getBoundingClientRect();
        return { options: [...list.querySelectorAll('[role="option"]')].map((o) => [o.textContent.trim(), o.getAttribute('aria-disabled') === 'true', o.getAttribute('aria-selected') === 'true']),
                 rect: [r.left, r.top, r.width] };)");
      return picker.is_object();
    }, std::chrono::seconds(30));
    tools_js(view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    tl_test::settle(3000ms);
    taken.push_back(shots / "session-tools-quality.png");
    desktop_->screenshot(taken.back());
    tools_js(view, "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");

    tools_js(view, "document.querySelector('[data-tool=\"actions\"] button').click(); return true;");
    tools_pump([&] { return tools_js(view, "return !!document.querySelector('[data-dialog=\"remote-actions\"] [role=\"tab\"]');") == true; });
    tools_js(view, R"(
      [...document.querySelectorAll('[data-dialog="remote-actions"] [role="tab"]')].find((t) => t.textContent.trim() === 'Running programs').click();
      return true;)");
    tools_pump([&] { return !viewer.manage.empty(); }, std::chrono::seconds(30));
    if (!viewer.manage.empty()) {
      const json id = viewer.manage.back()["id"];
      viewer.send({{"kind", "manageList"},
                   {"id", id},
                   {"rows",
                    {{{"key", "4012"}, {"name", "sleep"}, {"detail", "12 MB"}},
                     {{"key", "512"}, {"name", "explorer.exe"}, {"detail", "88 MB"}},
                     {{"key", "77"}, {"name", "notepad.exe"}, {"detail", "9 MB"}}}}});
      viewer.send({{"kind", "manageDone"}, {"id", id}, {"ok", true}, {"reason", nullptr}});
    }
    tools_pump([&] {
      dialog = tools_js(view, R"(
        const d = document.querySelector('[data-dialog="remote-actions"]');
        const rows = [...d.querySelectorAll('[data-key]')];
        if (rows.length === 0) return null;
        return { title: d.querySelector('h2').textContent, tabs: [...d.querySelectorAll('[role="tab"]')].map((t) => t.textContent.trim()),
                 rows: rows.map((r) => r.innerText.split('\n').map((s) => s.trim()).filter(Boolean)) };)");
      return dialog.is_object();
    }, std::chrono::seconds(30));
    tools_js(view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    tl_test::settle(3000ms);
    taken.push_back(shots / "session-tools-actions.png");
    desktop_->screenshot(taken.back());
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(connected);
  ASSERT_TRUE(picker.is_object()) << picker.dump();
  // the horizontal toolbar lists the short texts; what is above the 800-line screen of the
  // 1280×800 desktop is disabled
  const json want = json::array({json::array({"Smart", false, true}), json::array({"480p", false, false}),
                                 json::array({"720p", false, false}), json::array({"1080p", true, false}),
                                 json::array({"2K", true, false}), json::array({"4K", true, false}),
                                 json::array({"8K", true, false})});
  EXPECT_EQ(picker["options"], want) << picker.dump();
  EXPECT_EQ(picker["rect"][2], 192) << picker.dump();

  ASSERT_TRUE(dialog.is_object()) << dialog.dump();
  EXPECT_EQ(dialog["title"], "Actions: Build box");
  EXPECT_EQ(dialog["tabs"], json::array({"Computer", "Running programs", "Installed programs"}));
  ASSERT_EQ(dialog["rows"].size(), 3u) << dialog.dump();
  EXPECT_EQ(dialog["rows"][0], json::array({"sleep", "PID 4012 · 12 MB", "End"})) << dialog.dump();
  ASSERT_FALSE(viewer.manage.empty());
  EXPECT_EQ(viewer.manage.back()["action"], "processes");
  EXPECT_TRUE(viewer.manage.back()["target"].is_null());
  for (const fs::path& shot : taken) EXPECT_TRUE(fs::exists(shot)) << shot;
}

// Before main: the test program runs itself again under dbus-run-session with private folders,
// which it removes afterwards (listing the tests needs neither).
const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_SESSION", .folder_prefix = "tl-pages-session-tools", .plain_language = true});
  return true;
}();

}  // namespace

// The teambook window in the real shell window: the teambook page served from the embedded
// table, a book of 60 computers in 3 companies answered by a scripted backend, a screenshot, and
// a row dragged with the X pointer onto a company, which asks the backend to move it. Leaves a
// screenshot in <build>/test-output/pages/teambook.png. The test runs itself again under
// dbus-run-session with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <future>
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

// The add button's teal, as the screen shows it.
constexpr const char* kTeal = "#[01][0-9A-F][89A][0-9A-F][789][0-9A-F]";

json book_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, 180s); }

// 60 computers, 20 in each of three companies; every fifth one online.
json book() {
  json folders = json::array({json{{"id", 1}, {"name", "Acme"}, {"parent", nullptr}},
                              json{{"id", 2}, {"name", "Beta"}, {"parent", nullptr}},
                              json{{"id", 3}, {"name", "Gamma"}, {"parent", nullptr}}});
  json entries = json::array();
  for (int i = 1; i <= 60; ++i) {
    entries.push_back({{"id", i},
                       {"peerId", std::to_string(300000000 + i)},
                       {"alias", "Desk " + std::to_string(i)},
                       {"folder", 1 + (i - 1) / 20},
                       {"os", i % 3 == 0 ? "linux" : "windows"},
                       {"version", i % 2 == 0 ? "1.2.0" : "1.3.1"},
                       {"lastSeen", nullptr}});
  }
  return {{"entries", entries}, {"folders", folders}, {"canManage", true}};
}

TEST_F(EmbeddedPages, TeambookWindowDragsARowOntoACompany) {
  app::shell::WindowSpec window;
  window.label = "teambook";
  window.url = "teambook";
  window.title = "Team address book";
  window.width = 960;
  window.height = 680;
  window.transparent = true;
  app::shell::Application app(tl_test::pages_config(window), {"pages-teambook-test"});
  std::vector<json> changes;
  app.invoke_handler = [&changes](app::shell::Call call) {
    const std::string& cmd = call.command();
    if (cmd == "team_call") {
      const json args = call.args();
      if (args.value("method", "") != "GET") changes.push_back(args);
      call.reply(book());
    } else if (cmd == "presence") {
      json flags = json::array();
      for (const auto& id : call.args().value("ids", json::array())) flags.push_back(id.get<std::string>().back() % 5 == 0);
      call.reply(flags);
    } else {
      return false;
    }
    return true;
  };

  bool listed = false;
  bool painted = false;
  json places;
  std::string x_window;
  const fs::path shot = tl_test::binary_dir() / "test-output" / "pages" / "teambook.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  // Runs an xdotool command beside the main loop, which keeps turning, so the page sees each
  // step of the drag as it happens.
  auto pointer = [&](const std::string& args) {
    auto done = std::async(std::launch::async, [&] { return desktop_->run("xdotool " + args); });
    tl_test::pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s);
    tl_test::settle(150ms);
  };
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("teambook")->web_view();
    listed = tl_test::pump_until(
        [&] {
          return book_js(view, "return document.querySelectorAll('[data-entry]').length === 60 &&"
                               " document.querySelectorAll('[data-dot]').length === 60;") == true;
        },
        180s);
    book_js(view,
            "const style = document.createElement('style');"
            "style.textContent = '*, *::before, *::after { backdrop-filter: none !important;"
            " animation: none !important; transition: none !important; }';"
            "document.head.append(style); return null;");
    places = book_js(view, R"(
      const centre = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
      };
      return {
        row: centre('[data-entry="5"] [data-name]'),
        company: centre('[data-sidebar] [data-folder="2"]'),
        add: centre('[data-add-computer]')
      };)");
    tl_test::pump_until([&] { return !(x_window = desktop_->visible_window("Team address book")).empty(); }, 60s);
    // The window is on the screen once the teal of the add button shows there.
    painted = places.is_object() && !x_window.empty() &&
              screen_shows(x_window, places["add"][0].get<int>(), places["add"][1].get<int>(), kTeal, 120s);
    desktop_->screenshot(shot);
    if (listed && places.is_object() && !x_window.empty()) {
      const auto at = [&](const json& p, int dx = 0, int dy = 0) {
        return "mousemove --window " + x_window + " " + std::to_string(p[0].get<int>() + dx) + " " + std::to_string(p[1].get<int>() + dy);
      };
      pointer(at(places["row"]));
      pointer("mousedown 1");
      for (int step = 1; step <= 4; ++step) pointer(at(places["row"], 6 * step, 3 * step));
      for (int step = 0; step < 3; ++step) pointer(at(places["company"], 0, step));
      pointer("mouseup 1");
      tl_test::pump_until([&] { return !changes.empty(); }, 30s);
    }
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(listed) << "the book never showed";
  ASSERT_FALSE(x_window.empty());
  EXPECT_TRUE(painted) << "the book never reached the screen";
  EXPECT_TRUE(fs::exists(shot));
  ASSERT_EQ(changes.size(), 1u) << json(changes).dump();
  EXPECT_EQ(changes[0], (json{{"method", "POST"}, {"path", "/v1/team/book/entries/move"}, {"body", {{"ids", {5}}, {"folder", 2}}}}));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_TEAMBOOK", .folder_prefix = "tl-pages-teambook", .plain_language = true});
  return true;
}();

}  // namespace

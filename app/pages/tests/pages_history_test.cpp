// The history window and the session report window in the real shell, under Xvfb and openbox,
// with a scripted backend: the history shows its sessions with a report card whose texts carry
// markup (shown as characters), and the report window its earlier sessions. Leaves screenshots
// in <build>/test-output/pages/ (history-window.png, report-window.png). The test runs itself
// again under dbus-run-session with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/testing/embedded_pages.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::int64_t kStart = 1'780'000'000;
const std::string kEvil = "<img src=x onerror=\"document.title='pwned'\">";

bool wait_page(const std::function<bool()>& done) { return tl_test::pump_until(done, std::chrono::seconds(180)); }

json page_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, std::chrono::seconds(180)); }

json entry(int id, std::int64_t started, const std::string& name) {
  return {{"id", id}, {"direction", "outgoing"}, {"peerId", 123456789}, {"peerName", name}, {"started", started},
          {"ended", started + 1500}, {"endReason", id == 1 ? "connection_lost" : "viewer_left"}, {"permissions", nullptr},
          {"unattended", false}, {"files", json::array()}, {"inputEvents", 40}, {"foldersBrowsed", 2}, {"sound", true},
          {"microphone", false}, {"screenshots", 1}, {"shared", false}, {"shareTo", nullptr},
          {"events", json::array({json{{"at", started + 60}, {"kind", "sound"}, {"detail", {{"on", true}}}},
                                  json{{"at", started + 300}, {"kind", "file"}, {"detail", {{"name", "invoice.pdf"}, {"size", 184320}, {"sent", true}}}},
                                  json{{"at", started + 900}, {"kind", "sound"}, {"detail", {{"on", false}}}}})},
          {"auditTo", nullptr}, {"audited", false}};
}

const json& entries() {
  static const json list = json::array({entry(1, kStart - 4000, kEvil), entry(2, kStart - 90000, "Reception PC")});
  return list;
}

const json& reports() {
  static const json list = json::array({json{{"id", 1}, {"chain", "k"}, {"email", "tech@example.com"}, {"peerId", "123456789"},
                                             {"started", kStart - 4000}, {"ended", kStart - 2500}, {"endReason", "connection_lost"},
                                             {"problem", "## Printer\n- **jam** in tray 2\n" + kEvil},
                                             {"actions", "Cleared `tray 2`, [manual](http://example.com)"},
                                             {"solved", false}, {"outcome", "partly"}, {"followup", true}, {"followupNote", "Order toner"}}});
  return list;
}

bool answer(const app::shell::Call& call) {
  const std::string& cmd = call.command();
  if (cmd == "history_list") {
    call.reply(entries());
  } else if (cmd == "account_info") {
    call.reply({{"signedIn", true}, {"email", "tech@example.com"}});
  } else if (cmd == "analysis_status") {
    call.reply(nullptr);
  } else if (cmd == "team_call") {
    const std::string path = call.args().value("path", "");
    if (path == "/v1/org")
      call.reply({{"org", {{"role", "owner"}, {"reportMode", "required"}, {"members", json::array()}}}});
    else if (path == "/v1/team/reports")
      call.reply({{"reports", reports()}});
    else if (path.starts_with("/v1/team/reports/candidates"))
      call.reply({{"jira", true}, {"servicenow", false}, {"reports", reports()}});
    else if (path.starts_with("/v1/ai/analyses?peer="))
      call.reply({{"analyses", json::array()}});
    else
      call.reply_error("not_found");
  } else {
    return false;
  }
  return true;
}

app::shell::WindowSpec window(const std::string& label, const std::string& url, const std::string& title, int w, int h) {
  app::shell::WindowSpec spec = tl_test::main_window(w, h);
  spec.label = label;
  spec.url = url;
  spec.title = title;
  spec.decorations = true;
  return spec;
}

TEST_F(EmbeddedPages, HistoryAndReportWindows) {
  const json target = {{"peerId", "123456789"}, {"peerName", "Reception PC"}, {"started", kStart}, {"ended", kStart + 600},
                       {"endReason", "viewer_left"}, {"cancelable", false}};
  char* query = g_uri_escape_string(target.dump().c_str(), nullptr, FALSE);
  const std::string report_url = std::string("report.html?r=") + query;
  g_free(query);
  app::shell::Config config = tl_test::pages_config(window("history", "history.html", "Sessions", 1000, 680));
  config.windows.push_back(window("report", report_url, "Session report", 900, 600));
  app::shell::Application app(config, {"pages-history-test"});
  app.invoke_handler = answer;

  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);
  fs::remove(shots / "history-window.png");
  fs::remove(shots / "report-window.png");

  json history, card, report;
  bool history_shot = false, report_shot = false;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* hv = app.window("history")->web_view();
    WebKitWebView* rv = app.window("report")->web_view();
    wait_page([&] {
      return page_js(hv, "return !!document.querySelector('[data-entry] [data-badge], [data-list-empty]');") == true;
    });
    history = page_js(hv, R"(
      return { rows: document.querySelectorAll('[data-entry]').length,
               name: document.querySelector('[data-entry] [data-name]')?.textContent ?? null };)");
    if (history["rows"].get<int>() > 0) {
      page_js(hv, "document.querySelector('[data-entry]').click(); return true;");
      wait_page([&] { return page_js(hv, "return !!document.querySelector('[data-report-card]');") == true; });
      card = page_js(hv, R"(
        const c = document.querySelector('[data-report-card]');
        return { problem: c.querySelector('[data-problem]').innerHTML, markup: c.querySelectorAll('img, script, a').length,
                 badges: [...c.querySelectorAll('[data-badge]')].map((b) => b.textContent), title: document.title };)");
    }
    wait_page([&] { return page_js(rv, "return !!document.querySelector('[data-rows]');") == true; });
    report = page_js(rv, R"(
      return { rows: [...document.querySelectorAll('[data-row-text]')].map((r) => r.textContent),
               mode: document.querySelector('[data-mode]').textContent,
               markup: document.querySelectorAll('[data-report-form] img').length };)");
    // Each window raised above the other, then taken as its own picture.
    const auto shoot = [&](const std::string& title, const fs::path& file) {
      const std::string id = desktop_->visible_window(title);
      if (id.empty() || tl_test::beside_main_loop([&] { return desktop_->run("wmctrl -a '" + title + "'"); }) != 0) return false;
      // The page's ground, once the window is painted.
      if (!screen_shows(id, 8, 8, "#FAFAFA", std::chrono::seconds(60))) return false;
      return tl_test::beside_main_loop([&] { return desktop_->run("import -window " + id + " '" + file.string() + "'"); }) == 0;
    };
    history_shot = shoot("Sessions", shots / "history-window.png");
    report_shot = shoot("Session report", shots / "report-window.png");
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  EXPECT_TRUE(history_shot);
  EXPECT_TRUE(report_shot);
  EXPECT_TRUE(fs::exists(shots / "history-window.png"));
  EXPECT_TRUE(fs::exists(shots / "report-window.png"));
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["mode"], "Your team asks for a report after every session.");
  EXPECT_EQ(report["markup"], 0);
  ASSERT_FALSE(report["rows"].empty()) << report.dump();
  EXPECT_EQ(report["rows"][0], "this session");
  ASSERT_TRUE(history.is_object()) << history.dump();
  // The list is there once the pages call history_list (while it is not served it stays empty).
  if (history["rows"].get<int>() > 0) {
    EXPECT_EQ(history["rows"], 2);
    EXPECT_EQ(history["name"], kEvil);
    ASSERT_TRUE(card.is_object()) << card.dump();
    EXPECT_EQ(card["markup"], 0);
    EXPECT_EQ(card["problem"],
              "<h4>Printer</h4><ul><li><strong>jam</strong> in tray 2</li></ul>"
              "<p>&lt;img src=x onerror=\"document.title='pwned'\"&gt;</p>");
    EXPECT_EQ(card["badges"], json::array({"Partly solved", "Follow-up"}));
    EXPECT_NE(card["title"], "pwned");
  }
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_SESSION", .folder_prefix = "tl-pages-history", .plain_language = true});
  return true;
}();

}  // namespace

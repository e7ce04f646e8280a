// The session report on the main road: a signed-in viewer whose team requires a report after
// every session. The host is the test build of the program on a desktop of its own; the viewer
// is the program in this process on another, driven with xdotool, with account-lab as its account
// server. After a session that the viewer ends, the report window opens by itself; the history
// window, opened from the settings menu, lists the session as outgoing, under the host's name,
// ended with "The viewer left"; the window manager's close (wmctrl -c) reaches the report page
// and leaves the window open; a report filled in and sent reaches the lab as the merge request
// of that session, after which the window goes. Screenshots go to
// <build>/test-output/report-road/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/config.hpp"
#include "app/testing/live_pages.hpp"
#include "app/testing/main_road.hpp"
#include "app/testing/signed_in_road.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/paths.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* road_password = "road-Rp4m";
constexpr const char* token = "tok-report";
constexpr const char* merge_path = "/v1/team/reports/merge";

road::Screens* const screens = tl_test::add_screen(new road::Screens("1280x720x24", "1280x800x24"));

// The viewer's own history: its last entry, once it has an end.
std::optional<json> ended_entry(const fs::path& history) {
  const json list = json::parse(tl_test::read_file(history), nullptr, false);
  if (!list.is_array() || list.empty() || !list.back().is_object()) return std::nullopt;
  const json& e = list.back();
  if (!e.contains("ended") || e["ended"].is_null()) return std::nullopt;
  return e;
}

// The bodies the lab received at `path` by POST, in order.
json posted(const tools::account_lab::Lab& lab, const std::string& path) {
  json out = json::array();
  for (const auto& r : lab.requests())
    if (r.method == "POST" && r.target == path) out.push_back(json::parse(r.body, nullptr, false));
  return out;
}

TEST(ReportRoad, ARequiredReportAfterTheSessionIsSentFromItsWindow) {
  ASSERT_TRUE(screens->host && screens->viewer);
  tl_test::Desktop& viewer_screen = *screens->viewer;
  const fs::path shots = tl_test::binary_dir() / "test-output" / "report-road";
  fs::create_directories(shots);
  tools::Lab rendezvous;
  ASSERT_TRUE(rendezvous.start());
  const std::string server = fmt::format("127.0.0.1:{}", rendezvous.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);

  // A team member whose team requires a report; no earlier reports, no ticket integrations.
  road::SignedIn account;
  ASSERT_TRUE(account.start("tech@x", token));
  auto& lab = account.lab;
  lab.script("/v1/account/policy",
             {.status = 200, .body = R"({"recording_policy":"off","recording_upload":false,"recording_team":7})"});
  lab.script("/v1/org", {.status = 200, .body = R"({"org":{"id":7,"role":"technician","reportMode":"required",)"
                                                R"("requireReport":true,"members":[]}})"});
  lab.script("/v1/team/reports", {.status = 200, .body = R"({"reports":[]})"});
  lab.script("/v1/team/reports/candidates", {.status = 200, .body = R"({"jira":false,"servicenow":false,"reports":[]})"});
  lab.script("/v1/ai/analyses", {.status = 200, .body = R"({"analyses":[]})"});
  lab.script(merge_path, {.status = 200, .body = R"({"ok":true})"});

  road::HostProgram host(fs::path(std::getenv("HOME")) / "host-side", TL_TESSALINE, screens->host->display(), server,
                         road_password);
  ASSERT_TRUE(host.start()) << host.log();
  const fs::path history = fs::path(std::getenv("XDG_CONFIG_HOME")) / app::shell::identifier / "history.json";

  const std::string problem = "Printer offline", actions = "Restarted the spooler";
  std::string id;
  json session, left, report, list, detail, close, filled, after;
  std::optional<json> entry;
  const int status = tl_test::run_program("", [&](tl_test::LiveProgram program) {
    const auto give_up = [&](const std::string& why) {
      ADD_FAILURE() << why;
      program.app.exit(1);
    };
    road::Viewer viewer(program.view(), GTK_WIDGET(program.main.widget()), viewer_screen);
    session = viewer.open_session(host, *screens->host, road_password, id);
    if (session.contains("error")) return give_up(session["error"].get<std::string>());
    session["hostName"] = viewer.js("return window.__tlSession.hostName;");
    // The window fits itself to the picture before its Disconnect button stays in one place.
    session["placed"] = viewer.settled_picture();
    left = viewer.click_disconnect();
    if (left.value("title", "") != "Disconnect?") return give_up("no confirmation: " + left.dump());
    left = viewer.confirm_and_wait_home(60s);
    if (!tl_test::pump_until([&] { return (entry = ended_entry(history)).has_value(); }, 30s))
      return give_up("the viewer's history has no ended session\n" + left.dump() + "\n" + tl_test::read_file(history));

    // The report window opens by itself once the session is over.
    app::shell::Window* report_window = nullptr;
    if (!tl_test::pump_until([&] { return (report_window = program.app.window("report")) != nullptr; }, 60s))
      return give_up("no report window");
    if (!tl_test::page_shows(report_window->web_view(), "document.querySelector('[data-report-form] [data-rows]')", 120s))
      return give_up("the report window shows no sessions");
    road::Viewer form(report_window->web_view(), report_window->widget(), viewer_screen);
    report = form.js(R"(
      return { peer: document.querySelector('[data-peer-name]').textContent.trim(),
               mode: document.querySelector('[data-mode]').textContent.trim(),
               rows: [...document.querySelectorAll('[data-row-text]')].map((r) => r.textContent.trim()),
               skip: !!document.querySelector('[data-skip]') };)");

    // The history window, from the settings menu as a user opens it; the main window is raised
    // above the report window first.
    (void)viewer.x("wmctrl -F -a 'Tessaline'");
    const std::string menu_entry = "document.querySelector('[data-settings-menu] [data-entry=history]')";
    if (!viewer.click_on("document.querySelector('[data-settings-button]')") ||
        viewer.js(fmt::format("return !!(await wait(() => {}, 10000));", menu_entry)) != true || !viewer.click_on(menu_entry))
      return give_up("no Sessions entry in the settings menu");
    app::shell::Window* history_window = nullptr;
    if (!tl_test::pump_until([&] { return (history_window = program.app.window("history")) != nullptr; }, 60s))
      return give_up("no history window");
    if (!tl_test::page_shows(history_window->web_view(), "document.querySelector('[data-entry], [data-list-empty]')", 120s))
      return give_up("the history window shows no list");
    road::Viewer sessions(history_window->web_view(), history_window->widget(), viewer_screen);
    list = sessions.js(R"(
      await wait(() => document.querySelector('[data-entry] [data-badge]'), 30000);
      return [...document.querySelectorAll('[data-list] [data-entry]')].map((e) => ({
        name: e.querySelector('[data-name]')?.textContent.trim() ?? null,
        badge: e.querySelector('[data-badge]')?.textContent.trim() ?? null }));)");
    (void)viewer.x("wmctrl -F -a 'Sessions'");
    if (!sessions.click_on("document.querySelector('[data-list] [data-entry]')")) return give_up("no history row");
    detail = sessions.js(R"(
      const d = await wait(() => document.querySelector('[data-entry-detail]'), 30000);
      if (!d) return null;
      return { title: d.querySelector('[data-title]').textContent.trim(),
               side: d.querySelector('[data-title] + p').textContent.trim(),
               how: d.querySelector('[data-how]')?.textContent.trim() ?? null,
               box: d.querySelector('[data-report-box]')?.textContent.trim() ?? null };)");
    tl_test::pump_until([] { return false; }, 1s);  // the detail's paint reaches the screen
    tl_test::beside_main_loop([&] { return viewer_screen.screenshot(shots / "history.png"); });

    // The window manager's close reaches the report page, which keeps its window.
    (void)viewer.x("wmctrl -F -a 'Session report'");
    close["page listens"] = report_window->page_listens("close-requested");
    form.js("window.__closeAsks = 0; await window.__TESSALINE__.listen('close-requested', () => window.__closeAsks++); return true;");
    close["wmctrl"] = viewer.x("wmctrl -F -c 'Session report'");
    close["asked"] = form.js("return await wait(() => window.__closeAsks, 30000);");
    // A window the page closed would be hidden before this round trip's answer.
    close["windows"] = form.js("return await window.__TESSALINE__.invoke('plugin:window|get_all_windows');");
    close["visible"] = program.app.window("report") != nullptr && report_window->is_visible();
    close["pending"] = viewer.js("return !!window.__tlSession.pendingReport;");

    // The report, typed and sent as a user does.
    filled["problem"] = form.type_at("document.querySelector('[data-note=problem]')", problem);
    filled["actions"] = form.type_at("document.querySelector('[data-note=actions]')", actions);
    filled["outcome"] = form.click_on("document.querySelector('[data-outcome=solved]')");
    filled["enabled"] = form.js("return await wait(() => !document.querySelector('[data-send]').disabled, 10000);");
    tl_test::beside_main_loop([&] { return viewer_screen.screenshot(shots / "report.png"); });
    filled["send"] = form.click_on("document.querySelector('[data-send]')");
    // Sent: the window goes and the main window forgets the report.
    after["window gone"] = tl_test::pump_until([&] { return program.app.window("report") == nullptr; }, 60s);
    after["pending"] = viewer.js(
        "await wait(() => !window.__tlSession.pendingReport, 10000); return !!window.__tlSession.pendingReport;");
  });
  ASSERT_EQ(status, 0);
  host.stop();

  ASSERT_TRUE(entry);
  const std::string host_name = session.value("hostName", "");
  EXPECT_FALSE(host_name.empty()) << session;
  EXPECT_EQ(session.value("picture", false), true) << session;
  EXPECT_EQ(left.value("home", false), true) << left;
  EXPECT_EQ((*entry)["direction"], "outgoing") << *entry;
  EXPECT_EQ((*entry)["peerName"], host_name) << *entry;
  EXPECT_EQ((*entry)["endReason"], "viewer_left") << *entry;

  EXPECT_EQ(report, (json{{"peer", host_name},
                          {"mode", "Your team asks for a report after every session."},
                          {"rows", {"this session"}},
                          {"skip", false}}));

  EXPECT_EQ(list, (json::array({{{"name", host_name}, {"badge", "No report"}}})));
  ASSERT_TRUE(detail.is_object()) << detail;
  EXPECT_EQ(detail["title"], host_name);
  EXPECT_TRUE(detail["side"].get<std::string>().starts_with("You connected")) << detail;
  EXPECT_EQ(detail["how"], "The viewer left") << detail;
  EXPECT_TRUE(detail["box"].get<std::string>().starts_with("Your team asks for a report on this session.")) << detail;

  EXPECT_EQ(close["page listens"], true) << close;
  EXPECT_EQ(close["wmctrl"], 0) << close;
  EXPECT_EQ(close["asked"], 1) << close;
  EXPECT_NE(std::find(close["windows"].begin(), close["windows"].end(), "report"), close["windows"].end()) << close;
  EXPECT_EQ(close["visible"], true) << close;
  EXPECT_EQ(close["pending"], true) << close;

  EXPECT_EQ(filled, (json{{"problem", true}, {"actions", true}, {"outcome", true}, {"enabled", true}, {"send", true}}));
  EXPECT_EQ(after, (json{{"window gone", true}, {"pending", false}}));
  // One merge of this session, with the notes as typed.
  const json& id_field = (*entry)["peerId"];
  const json peer_id = id_field.is_number() ? json(std::to_string(id_field.get<std::uint64_t>())) : id_field;
  const json want = {
      {"peerId", peer_id},
      {"peerName", host_name},
      {"sessions", {{{"started", (*entry)["started"]}, {"ended", (*entry)["ended"]}, {"endReason", "viewer_left"}}}},
      {"notes",
       {{"problem", problem},
        {"actions", actions},
        {"outcome", "solved"},
        {"solved", true},
        {"followup", false},
        {"followupNote", ""}}},
      {"issueKey", nullptr}};
  EXPECT_EQ(posted(lab, merge_path), json::array({want}));
  EXPECT_TRUE(account.asked_with(merge_path, token));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_road_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_REPORT_ROAD_SESSION", .folder_prefix = "tl-report-road", .plain_language = true});
  return true;
}();

}  // namespace

// The settings window's team sections in the real shell window: members, roles, team rules and
// integrations of an owner's team answered by a scripted backend, each shown and photographed.
// Leaves screenshots in <build>/test-output/pages/team-<section>.png. The test runs itself
// again under dbus-run-session with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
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

// The chosen navigation item's light teal, as the screen shows it.
constexpr const char* kChosen = "#E[0-2]F[0-1]E[E-F]";

json org() {
  return {{"name", "Acme team"},
          {"role", "owner"},
          {"reportMode", "optional"},
          {"logFiles", true},
          {"logRetentionDays", 90},
          {"requireMfa", false},
          {"members", json::array({json{{"account", 1}, {"email", "owner@example.com"}, {"role", "owner"}, {"mfa", true}, {"lastLogin", 1780000000}},
                                   json{{"account", 2}, {"email", "tech@example.com"}, {"role", "technician"}, {"mfa", true}, {"lastLogin", nullptr}},
                                   json{{"account", 3}, {"email", "admin@example.com"}, {"role", "admin"}, {"mfa", false}}})},
          {"invites", json::array({json{{"email", "new@example.com"}}})}};
}

json team_answer(const std::string& method, const std::string& path) {
  if (path == "/v1/org") return {{"org", org()}};
  if (path == "/v1/team/book")
    return {{"entries", json::array()},
            {"canManage", true},
            {"reportMode", "optional"},
            {"folders", json::array({json{{"id", 1}, {"name", "Acme"}, {"parent", nullptr}}, json{{"id", 2}, {"name", "Globex"}, {"parent", nullptr}}})},
            {"access", {{"2", {1}}}}};
  if (path == "/v1/team/custom-roles")
    return {{"roles", json::array({json{{"id", 5}, {"name", "Helpdesk"}, {"perms", {{"control", true}, {"download", true}}}}})}};
  if (path == "/v1/ai/hours") return {{"team", {{"kind", "analiz"}, {"forced", false}}}};
  if (path == "/v1/team/allowed-ips") return {{"ips", {"10.0.0.0/8"}}, {"yourIp", "198.51.100.4"}};
  if (path == "/v1/team/deploy-keys") return {{"keys", json::array({json{{"key", "abcdef0123456789"}, {"folder", 1}, {"created", 1780000000}}})}};
  if (path == "/v1/team/integrations")
    return {{"webhooks", json::array({json{{"id", 1}, {"url", "https://hooks.example.com/in"}, {"events", {"session.ended"}}, {"deliveries", json::array()}}})},
            {"events", {"session.started", "session.ended", "report.created"}},
            {"apiKeys", json::array()},
            {"jira", nullptr},
            {"servicenow", nullptr},
            {"mail", nullptr}};
  (void)method;
  return nullptr;
}

TEST_F(EmbeddedPages, SettingsWindowShowsTheTeamSections) {
  app::shell::WindowSpec window;
  window.label = "settings";
  window.url = "settings";
  window.title = "Settings";
  window.width = 960;
  window.height = 720;
  app::shell::Application app(tl_test::pages_config(window), {"pages-teamadmin-test"});
  app.invoke_handler = [](app::shell::Call call) {
    const std::string& cmd = call.command();
    if (cmd == "team_call") {
      const json args = call.args();
      call.reply(team_answer(args.value("method", ""), args.value("path", "")));
    } else if (cmd == "get_settings") {
      call.reply(json{{"viewer", json::object()}});
    } else if (cmd == "account_info") {
      call.reply(json{{"signedIn", true}});
    } else if (cmd == "get_autostart") {
      call.reply(false);
    } else if (cmd == "audio_inputs" || cmd == "audio_outputs") {
      call.reply(json::array());
    } else if (cmd == "mic_test") {
      call.reply(nullptr);
    } else {
      return false;
    }
    return true;
  };

  // Each section and what shows it is drawn.
  const std::vector<std::pair<std::string, std::string>> sections = {
      {"members", "[data-member=\"2\"] [data-folders]"},
      {"roles", "[data-role-row=\"5\"]"},
      {"team", "[data-deploy-key]"},
      {"integrations", "[data-integration=\"webhooks\"]"},
  };
  std::vector<std::string> shown;
  const fs::path dir = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(dir);
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("settings")->web_view();
    std::string x_window;
    tl_test::pump_until([&] { return !(x_window = desktop_->visible_window("Settings")).empty(); }, 60s);
    for (const auto& [section, ready] : sections) {
      const bool drawn = tl_test::pump_until(
          [&] {
            return tl_test::run_js(view,
                                   "const nav = document.querySelector('[data-nav=\"" + section +
                                       "\"]'); if (nav && nav.getAttribute('aria-current') !== 'page') nav.click();"
                                       " return document.querySelector('" +
                                       ready + "') !== null;",
                                   60s) == true;
          },
          120s);
      if (!drawn) continue;
      // The screen shows the section once its navigation item has its light teal there.
      const json at = tl_test::run_js(view,
                                      "const r = document.querySelector('[data-nav=\"" + section +
                                          "\"]').getBoundingClientRect(); return [Math.round(r.left + 3), Math.round(r.top + r.height / 2)];",
                                      60s);
      if (!at.is_array() || x_window.empty() || !screen_shows(x_window, at[0].get<int>(), at[1].get<int>(), kChosen, 120s)) continue;
      const fs::path shot = dir / ("team-" + section + ".png");
      fs::remove(shot);
      desktop_->screenshot(shot);
      if (fs::exists(shot)) shown.push_back(section);
    }
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(shown, (std::vector<std::string>{"members", "roles", "team", "integrations"}));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_TEAMADMIN", .folder_prefix = "tl-pages-teamadmin", .plain_language = true});
  return true;
}();

}  // namespace

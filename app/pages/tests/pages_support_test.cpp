// The support screen and the sign-in code form in the real shell window, with a scripted
// backend: a branded support screen (its terms, then its steps) in the main window, and the
// account section's code form in the settings window, each photographed once the screen shows
// it. Leaves screenshots in <build>/test-output/pages/ (support-terms.png, support-screen.png,
// sign-in-code.png). The test runs itself again under dbus-run-session with private HOME and XDG
// folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <map>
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

json page_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, 120s); }

bool page_until(WebKitWebView* view, const std::string& expression) {
  return tl_test::pump_until([&] { return page_js(view, "return !!(" + expression + ");") == true; }, 180s);
}

// A point 4 pixels in from the left edge of the first element of `selector`, at half its height,
// as [x, y] in the window; null without one.
json inner_left_of(WebKitWebView* view, const std::string& selector) {
  return page_js(view, "const e = document.querySelector('" + selector +
                           "'); if (!e) return null; const r = e.getBoundingClientRect();"
                           " return [Math.round(r.left + 4), Math.round(r.top + r.height / 2)];");
}

fs::path shots_dir() {
  const fs::path dir = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(dir);
  return dir;
}

// The brand of an organisation: its name, colour (violet), message and terms.
json brand() {
  return {{"name", "Acme Support"},
          {"message", "Our technician Tom helps you with your printer."},
          {"color", "#7C3AED"},
          {"logo", nullptr},
          {"agreement", "Acme Support may see and control this computer while you let it.\nYou can end the session at any time."}};
}

json support_view(bool agreed) {
  return {{"brand", brand()}, {"technician", "Tom"}, {"delivered", agreed}, {"agreed", agreed}};
}

TEST_F(EmbeddedPages, SupportScreenShowsTheBrandItsTermsAndItsSteps) {
  app::shell::Application app(tl_test::pages_config(tl_test::main_window(960, 640)), {"pages-support-test"});
  const std::map<std::string, json> answers = {
      {"support_info", support_view(false)},
      {"account_info", {{"signedIn", false}}},
      {"get_settings", {{"unattended", false}}},
      {"tray_labels", nullptr},
      {"update_state", {{"version", nullptr}, {"action", nullptr}, {"installing", false}}},
      {"host_info", {{"id", "123 456 789"}, {"status", {{"kind", "online"}, {"id", "123 456 789"}}}, {"unsupported", nullptr}}},
      {"support_agree", nullptr},
  };
  app.invoke_handler = [&](const app::shell::Call& call) {
    auto it = answers.find(call.command());
    if (it == answers.end()) return false;
    call.reply(it->second);
    return true;
  };

  const fs::path dir = shots_dir();
  for (const char* name : {"support-terms.png", "support-screen.png"}) fs::remove(dir / name);
  bool terms = false, terms_shown = false, steps = false, steps_shown = false;
  json header;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    std::string x_window;
    tl_test::pump_until([&] { return !(x_window = desktop_->visible_window("Tessaline")).empty(); }, 120s);
    // The brand's violet on the accept button and on the bar at the top.
    terms = page_until(view, "document.querySelector('main[data-screen=\"support\"] [data-terms] [data-accept]')");
    const json accept = inner_left_of(view, "[data-accept]");
    terms_shown = terms && accept.is_array() && !x_window.empty() &&
                  screen_shows(x_window, accept[0].get<int>(), accept[1].get<int>(), "#7[A-D]3[8-B]E[B-F]") &&
                  screen_shows(x_window, 480, 2, "#7[A-D]3[8-B]E[B-F]");
    if (terms_shown) desktop_->screenshot(dir / "support-terms.png");

    // Accepted and sent: the steps, the one waiting for the request in the brand's colour.
    app.emit("support-brand", support_view(true));
    steps = page_until(view, "document.querySelector('[data-step=\"waiting\"][data-state=\"active\"]')");
    header = page_js(view, R"(
      return { name: document.querySelector('[data-support-name]')?.textContent ?? null,
               message: document.querySelector('[data-support-message]')?.textContent ?? null,
               steps: [...document.querySelectorAll('[data-step-text]')].map((s) => s.textContent) };)");
    const json icon = inner_left_of(view, "[data-support-icon]");
    steps_shown = steps && icon.is_array() && !x_window.empty() &&
                  screen_shows(x_window, icon[0].get<int>(), icon[1].get<int>(), "#7[A-D]3[8-B]E[B-F]");
    if (steps_shown) {
      // the spinning step's icon turns on: give the frame a moment to hold still in the picture
      tl_test::settle(300ms);
      desktop_->screenshot(dir / "support-screen.png");
    }
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(terms) << "the terms never showed";
  EXPECT_TRUE(terms_shown) << "the terms in the brand's colour never reached the screen";
  ASSERT_TRUE(steps) << "the steps never showed";
  EXPECT_TRUE(steps_shown) << "the steps never reached the screen";
  EXPECT_EQ(header["name"], "Acme Support");
  EXPECT_EQ(header["message"], "Our technician Tom helps you with your printer.");
  EXPECT_EQ(header["steps"], json({"Invite opened", "Sent to Tom", "Waiting for the connection request"}));
  EXPECT_TRUE(fs::exists(dir / "support-terms.png"));
  EXPECT_TRUE(fs::exists(dir / "support-screen.png"));
}

TEST_F(EmbeddedPages, SettingsWindowShowsTheSignInCodeForm) {
  app::shell::WindowSpec window;
  window.label = "settings";
  window.url = "settings";
  window.title = "Settings";
  window.width = 880;
  window.height = 720;
  app::shell::Application app(tl_test::pages_config(window), {"pages-support-test"});
  app.invoke_handler = [](const app::shell::Call& call) {
    const std::string& cmd = call.command();
    if (cmd == "team_call") {
      call.reply_error("signed_out");
    } else if (cmd == "get_settings") {
      call.reply(json{{"shareHistory", false}, {"viewer", json::object()}});
    } else if (cmd == "account_info") {
      call.reply(json{{"signedIn", false}});
    } else if (cmd == "get_autostart") {
      call.reply(false);
    } else if (cmd == "audio_inputs" || cmd == "audio_outputs") {
      call.reply(json::array());
    } else if (cmd == "mic_test" || cmd == "account_start") {
      call.reply(nullptr);
    } else if (cmd == "host_info") {
      call.reply(json{{"id", "123 456 789"}, {"status", {{"kind", "online"}, {"id", "123 456 789"}}}, {"unsupported", nullptr}});
    } else {
      return false;
    }
    return true;
  };

  const fs::path shot = shots_dir() / "sign-in-code.png";
  fs::remove(shot);
  bool form = false, shown = false;
  json sent, lines;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("settings")->web_view();
    std::string x_window;
    tl_test::pump_until([&] { return !(x_window = desktop_->visible_window("Settings")).empty(); }, 120s);
    page_until(view,
               "(() => { const nav = document.querySelector('[data-nav=\"account\"]');"
               " if (nav && nav.getAttribute('aria-current') !== 'page') nav.click();"
               " return document.querySelector('[data-account] [data-email]'); })()");
    // An address typed and sent; a code typed into the form that follows.
    page_js(view, R"(
      const email = document.querySelector('[data-email]');
      email.value = 'ana@example.com';
      email.dispatchEvent(new Event('input', { bubbles: true }));
      document.querySelector('[data-send-code]').click();
      return null;)");
    form = page_until(view, "document.querySelector('[data-code-form] [data-code]')");
    sent = page_js(view, R"(
      const code = document.querySelector('[data-code]');
      code.value = '482913';
      code.dispatchEvent(new Event('input', { bubbles: true }));
      code.focus();
      return document.querySelector('[data-code-form] p').textContent;)");
    // Sign in turns teal once the code is there.
    page_until(view, "!document.querySelector('[data-sign-in]').disabled");
    // Its label on one line beside the field.
    lines = page_js(view, R"(
      const range = document.createRange();
      range.selectNodeContents(document.querySelector('[data-sign-in]'));
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;)");
    const json button = inner_left_of(view, "[data-sign-in]");
    shown = form && button.is_array() && !x_window.empty() &&
            screen_shows(x_window, button[0].get<int>(), button[1].get<int>(), "#[01][0-9A-D]9[4-8]8[6-B]");
    if (shown) desktop_->screenshot(shot);
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(form) << "the code form never showed";
  EXPECT_EQ(sent, "We sent a code to ana@example.com.");
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(shown) << "the code form never reached the screen";
  EXPECT_TRUE(fs::exists(shot));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_SUPPORT", .folder_prefix = "tl-pages-support", .plain_language = true});
  return true;
}();

}  // namespace

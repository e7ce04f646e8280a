// Signing in from the settings window of the real program: the program in-process on a private
// desktop, account-lab on loopback as its account server (trusted through its own authority),
// rendezvous-lab as its server. The lab mails a fresh code for every address that asks and
// gives a token only for that code with the request it was mailed for; the user types the
// address, reads the code from the lab's mailbox, types it, and sees the signed-in card; signing
// out brings the e-mail form back and tells the lab. Leaves signed-in.png in
// <build>/test-output/pages/. The test runs itself again under dbus-run-session with private
// folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/testing/live_pages.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/paths.hpp"
#include "tools/account-lab/lab.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Tall enough for the settings window's 880 × 820.
struct TallScreen : ::testing::Environment {
  void SetUp() override { ASSERT_NO_THROW(desktop = std::make_unique<tl_test::Desktop>("1600x1000x24")); }
  void TearDown() override { desktop.reset(); }
  std::unique_ptr<tl_test::Desktop> desktop;
};
TallScreen* const screen = tl_test::add_screen(new TallScreen);

// The lab's sign-in by mail: a new six-digit code and request for every start, a token for the
// code of the last request only.
class Mailbox {
public:
  explicit Mailbox(tools::account_lab::Lab& lab) {
    lab.handle("/v1/auth/start", [this](const tools::account_lab::Seen& seen) {
      const json body = json::parse(seen.body, nullptr, false);
      std::lock_guard lock(mutex_);
      ++sent_;
      to_ = body.is_object() ? body.value("email", "") : "";
      code_ = fmt::format("{:06}", (sent_ * 379'721 + 104'729) % 1'000'000);
      request_ = fmt::format("req-{}", sent_);
      return tools::account_lab::Script{.status = 200, .body = json{{"request", request_}}.dump()};
    });
    lab.handle("/v1/auth/verify", [this](const tools::account_lab::Seen& seen) {
      const json body = json::parse(seen.body, nullptr, false);
      std::lock_guard lock(mutex_);
      const bool right = body.is_object() && !code_.empty() && body.value("code", "") == code_ &&
                         body.value("email", "") == to_ && body.value("request", "") == request_;
      if (!right) return tools::account_lab::Script{.status = 400, .body = R"({"error":"wrong_code"})"};
      code_.clear();
      return tools::account_lab::Script{.status = 200, .body = R"({"token":"tok-mailbox"})"};
    });
    lab.script("/v1/auth/logout", {.status = 204, .body = ""});
  }
  // The code last mailed to `to`, or "" before one was.
  std::string code_for(const std::string& to) const {
    std::lock_guard lock(mutex_);
    return to == to_ ? code_ : "";
  }

private:
  mutable std::mutex mutex_;
  int sent_ = 0;
  std::string to_, code_, request_;
};

constexpr std::string_view kHelpers = R"(
  const type = (el, text) => {
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
)";

json script(WebKitWebView* view, const std::string& body) { return tl_test::page_script(view, kHelpers, body, 180s); }

TEST(SignInWindow, AMailedCodeSignsInAndSigningOutBringsTheFormBack) {
  ASSERT_TRUE(screen->desktop);
  tools::Lab rendezvous;
  ASSERT_TRUE(rendezvous.start());
  const std::string server = fmt::format("127.0.0.1:{}", rendezvous.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  tools::account_lab::Lab account;
  ASSERT_TRUE(account.start());
  Mailbox mailbox(account);
  const fs::path ca = fs::path(std::getenv("HOME")) / "account-ca.pem";
  std::ofstream(ca) << account.ca_pem();
  ::setenv("TESSALINE_TEST_ACCOUNT_SERVER", account.base_url().c_str(), 1);
  ::setenv("TESSALINE_TEST_ACCOUNT_CA", ca.c_str(), 1);
  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);
  fs::remove(shots / "signed-in.png");

  json sent, card, info_signed_in, after_out, info_signed_out;
  std::string code;
  bool painted = false;
  const int status = tl_test::run_program(server, [&](tl_test::LiveProgram program) {
    WebKitWebView* main = program.view();
    ASSERT_TRUE(tl_test::page_shows(main, "document.querySelector('[data-settings-button]')"));
    ASSERT_EQ(tl_test::page_script(main, "", R"(
      document.querySelector('[data-settings-button]').click();
      (await wait(() => document.querySelector('[data-settings-menu] [data-entry="settings"]'), 60000)).click();
      return true;)",
                                   60s),
              true);
    ASSERT_TRUE(tl_test::pump_slowly_until([&] { return !screen->desktop->visible_window("Settings").empty(); }, 180s));
    app::shell::Window* settings = program.app.window("settings");
    ASSERT_NE(settings, nullptr);
    WebKitWebView* view = settings->web_view();
    ASSERT_TRUE(tl_test::page_shows(view, "document.querySelector('[data-settings]')"));

    // The address, sent from the account section.
    sent = script(view, R"(
      (await wait(() => document.querySelector('[data-nav="account"]'), 60000)).click();
      type(await wait(() => document.querySelector('[data-account] [data-email]'), 60000), 'ana@example.com');
      document.querySelector('[data-send-code]').click();
      const form = await wait(() => document.querySelector('[data-code-form] p'), 60000);
      return form ? form.textContent : document.querySelector('[data-account-error]')?.textContent ?? null;)");
    tl_test::pump_until([&] { return !(code = mailbox.code_for("ana@example.com")).empty(); }, 60s);

    // The mailed code: the signed-in card.
    card = script(view, fmt::format(R"(
      type(document.querySelector('[data-code]'), '{}');
      (await wait(() => !document.querySelector('[data-sign-in]').disabled && document.querySelector('[data-sign-in]'), 30000)).click();
      const email = await wait(() => document.querySelector('[data-account-card] [data-account-email]'), 60000);
      return email ? email.textContent : document.querySelector('[data-account-error]')?.textContent ?? null;)",
                                    code));
    info_signed_in = script(view, "return await window.__TESSALINE__.invoke('account_info', {});");
    // The picture once the window shows the account section chosen, in its light teal.
    const json at = script(view, R"(
      const r = document.querySelector('[data-nav="account"]').getBoundingClientRect();
      return [Math.round(r.left + 3), Math.round(r.top + r.height / 2)];)");
    const std::string x_window = screen->desktop->visible_window("Settings");
    if (at.is_array() && !x_window.empty()) {
      const std::string look = fmt::format("import -window {} -depth 8 -crop 1x1+{}+{} txt:- | grep -qiE '{}'", x_window,
                                           at[0].get<int>(), at[1].get<int>(), "#E[0-2]F[0-1]E[E-F]");
      painted = tl_test::pump_slowly_until([&] { return tl_test::beside_main_loop([&] { return screen->desktop->run(look); }) == 0; }, 120s);
    }
    if (painted) tl_test::beside_main_loop([&] { return screen->desktop->screenshot(shots / "signed-in.png"); });

    // Signing out: the e-mail form again.
    after_out = script(view, R"(
      document.querySelector('[data-sign-out]').click();
      return !!(await wait(() => document.querySelector('[data-account] [data-email-form]'), 60000));)");
    info_signed_out = script(view, "return await window.__TESSALINE__.invoke('account_info', {});");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sent, "We sent a code to ana@example.com.");
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(card, "ana@example.com");
  EXPECT_EQ(info_signed_in.is_object() && info_signed_in.value("signedIn", false), true) << info_signed_in;
  EXPECT_EQ(after_out, true);
  EXPECT_EQ(info_signed_out.is_object() && !info_signed_out.value("signedIn", true), true) << info_signed_out;
  EXPECT_TRUE(painted) << "the signed-in card never reached the screen";
  EXPECT_TRUE(fs::exists(shots / "signed-in.png"));

  // What the lab saw: the address with the page's language, the code with its request, and the
  // sign-out with the token it gave.
  json start = json::object(), verify = json::object();
  std::string logout_auth;
  for (const auto& seen : account.requests()) {
    if (seen.target == "/v1/auth/logout" && seen.headers.contains("authorization")) logout_auth = seen.headers.at("authorization");
    const json body = json::parse(seen.body, nullptr, false);
    if (!body.is_object()) continue;
    if (seen.target == "/v1/auth/start") start = body;
    if (seen.target == "/v1/auth/verify") verify = body;
  }
  EXPECT_EQ(start.value("email", ""), "ana@example.com") << start;
  EXPECT_EQ(start.value("lang", ""), "en") << start;
  EXPECT_EQ(verify.value("request", ""), "req-1") << verify;
  EXPECT_EQ(verify.value("code", ""), code) << verify;
  EXPECT_EQ(logout_auth, "Bearer tok-mailbox");
  // The lab stops before the mailbox its answers read goes away.
  account.stop();
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_SIGN_IN_WINDOW_SESSION", .folder_prefix = "tl-sign-in-window", .plain_language = true});
  return true;
}();

}  // namespace

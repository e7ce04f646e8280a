// The addresses of the sign-in and share commands as the desktop's own handlers receive them:
// the program in-process on a private desktop (Xvfb, a private session bus and folders), with
// rendezvous-lab and account-lab on loopback, and the desktop's real opener finding handlers for
// "https" and "mailto" in the session's data folder; each handler writes the address it was
// given to a file. The passkey page and a mail link arrive unchanged, and the host panel's Share
// button of the real main page reaches the mail handler.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "testing/desktop_screen.hpp"
#include "tools/account-lab/lab.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

tl_test::DesktopScreen* const opener_screen = tl_test::add_screen(new tl_test::DesktopScreen);

// A handler for `scheme`: a desktop file in the user's data folder, named the default for its
// scheme in the user's mimeapps.list, whose program writes its one argument to `<out>/<scheme>`.
void install_handler(const fs::path& out, const std::string& scheme) {
  const fs::path data = std::getenv("XDG_DATA_HOME");
  const fs::path config = std::getenv("XDG_CONFIG_HOME");
  fs::create_directories(data / "applications");
  const fs::path program = out / ("handle-" + scheme);
  std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (out / scheme).string() << ".tmp\"\nmv \""
                         << (out / scheme).string() << ".tmp\" \"" << (out / scheme).string() << "\"\n";
  fs::permissions(program, fs::perms::owner_all);
  std::ofstream(data / "applications" / ("tl-" + scheme + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Test " << scheme << "\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/" << scheme << ";\n";
  std::ofstream(config / "mimeapps.list", std::ios::app)
      << (scheme == "https" ? "[Default Applications]\n" : "") << "x-scheme-handler/" << scheme << "=tl-" << scheme
      << ".desktop\n";
}

TEST(RealOpener, PasskeyPageMailLinkAndTheHostPanelsShare) {
  ASSERT_TRUE(opener_screen->desktop);
  // The opener's plain way: no desktop environment's own opener, no browser variable.
  for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
                        "BROWSER", "XDG_SESSION_DESKTOP"})
    ::unsetenv(v);
  const fs::path out = fs::path(std::getenv("HOME")) / "opened";
  fs::create_directories(out);
  install_handler(out, "https");
  install_handler(out, "mailto");

  tools::Lab rendezvous;
  ASSERT_TRUE(rendezvous.start());
  ::setenv("TESSALINE_TEST_SERVER", fmt::format("127.0.0.1:{}", rendezvous.port()).c_str(), 1);
  tools::account_lab::Lab account;
  ASSERT_TRUE(account.start());
  const fs::path ca = out / "account-ca.pem";
  std::ofstream(ca) << account.ca_pem();
  ::setenv("TESSALINE_TEST_ACCOUNT_SERVER", account.base_url().c_str(), 1);
  ::setenv("TESSALINE_TEST_ACCOUNT_CA", ca.c_str(), 1);
  const std::string link = "0123456789abcdefABCDEF" + std::string(42, 'e');
  account.script("/v1/auth/verify", {.status = 200, .body = R"({"mfa":true,"pending":"p-1","passkey":true})"});
  account.script("/v1/auth/passkey/start", {.status = 200, .body = json{{"link", link}}.dump()});

  // What a handler received, once it has.
  const auto received = [&](const std::string& scheme, const std::string& before = "") {
    std::string got;
    tl_test::pump_until(
        [&] {
          got = tl_test::read_file(out / scheme);
          return !got.empty() && got != before;
        },
        60s);
    return got;
  };

  json verify, passkey, mail, share;
  std::string passkey_page, mail_link, shared, device_id;
  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    app::shell::Window* main = app.window("main");
    ASSERT_NE(main, nullptr);
    WebKitWebView* view = main->web_view();
    const auto invoke = [&](const std::string& cmd, const json& args) {
      return tl_test::run_js(view,
                             fmt::format("try {{ return {{ok: await window.__TESSALINE__.invoke({}, {})}}; }} "
                                         "catch (e) {{ return {{failed: String(e)}}; }}",
                                         json(cmd).dump(), args.dump()),
                             60s);
    };
    // The page loaded and the host online with its ID.
    tl_test::pump_until(
        [&] {
          const json shown =
              tl_test::run_js(view, "return document.querySelector('[data-host-id]')?.innerText.trim() ?? '';", 60s);
          device_id = shown.is_string() ? shown.get<std::string>() : "";
          return std::ranges::count_if(device_id, [](char c) { return c >= '0' && c <= '9'; }) == 9;
        },
        180s);
    verify = invoke("account_verify", {{"email", "a@x"}, {"code", "123456"}});
    passkey = invoke("account_passkey_start", {{"lang", "de"}});
    passkey_page = received("https");
    mail = invoke("share_by_email", {{"subject", "Hi there"}, {"body", "a&b caf\xc3\xa9\n#1"}});
    mail_link = received("mailto");

    // The host panel's Share.
    share = tl_test::run_js(view,
                            "const b = document.querySelector('button[aria-label=\"Share my ID\"]');"
                            "if (!b) return false; b.click(); return true;",
                            60s);
    shared = received("mailto", mail_link);
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  ASSERT_EQ(app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false), 0);

  EXPECT_EQ(verify, json({{"failed", "mfa_needed_passkey"}}));
  EXPECT_EQ(passkey, json({{"ok", nullptr}}));
  EXPECT_EQ(passkey_page, "https://tessaline.app/de/account/#passkey=" + link);
  EXPECT_EQ(mail, json({{"ok", nullptr}}));
  EXPECT_EQ(mail_link, "mailto:?subject=Hi%20there&body=a%26b%20caf%C3%A9%0A%231");
  EXPECT_EQ(share, true);
  std::string digits;
  for (char c : device_id)
    if (c >= '0' && c <= '9') digits += c;
  EXPECT_TRUE(shared.starts_with("mailto:?subject=")) << shared;
  EXPECT_NE(shared.find("https%3A%2F%2Ftessaline.app%2Fc%2F" + digits), std::string::npos) << shared;
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_ACCOUNT_OPENER_SESSION", .folder_prefix = "tl-account-opener"});
  return true;
}();

}  // namespace

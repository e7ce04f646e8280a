// The update banner of the real main page: the program's start in-process under Xvfb and
// openbox, on a private session bus with private folders, pointed at release-lab by the test
// build's seams, its checks on a virtual clock. Without an AppImage the first check offers the
// version for download; the banner shows it, and its button hands the web site to the desktop's
// opener (a script on PATH here).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "app/program/app_state.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/updater/tests/update_signer.hpp"
#include "app/updater/updater.hpp"
#include "base/clock.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/paths.hpp"
#include "tools/release-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

tl_test::DesktopScreen* const screen = tl_test::add_screen(new tl_test::DesktopScreen);

std::string banner_base64(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

void banner_put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Writes what `view` shows to `path` as a PNG.
bool banner_snapshot(WebKitWebView* view, const fs::path& path) {
  struct Shot {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* s = static_cast<Shot*>(p);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  tl_test::pump_until([&] { return shot.done; }, 30s);
  if (shot.surface == nullptr) return false;
  const bool written = cairo_surface_write_to_png(shot.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot.surface);
  return written;
}

TEST(UpdateWindow, TheBannerOffersTheDownload) {
  ASSERT_TRUE(screen->desktop);
  const fs::path home = std::getenv("HOME");
  const fs::path work = home / "update-window";
  tl_test::UpdateSigner signer(work / "keys");
  signer.make_key("release");
  tools::release_lab::Lab lab(work / "site");
  ASSERT_TRUE(lab.start());
  const std::string package = "#!/bin/sh\nexit 0\n";
  banner_put(work / "site" / "pkg" / "tessaline-2.2.0.AppImage", package);
  banner_put(work / "site" / "release" / "latest" / "update-linux-x86_64.json",
             json{{"version", "2.2.0"},
                  {"url", lab.base_url() + "/pkg/tessaline-2.2.0.AppImage"},
                  {"size", package.size()},
                  {"signature", signer.sign(package, "tessaline 2.2.0 linux-x86_64")}}
                 .dump());
  banner_put(work / "ca.pem", lab.ca_pem());
  banner_put(work / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (work / "opened").string() + "'\n");
  fs::permissions(work / "bin" / "xdg-open", fs::perms(0755));
  ::setenv("PATH", ((work / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::unsetenv("APPIMAGE");
  ::setenv("TESSALINE_TEST_UPDATE_ENDPOINT",
           (lab.base_url() + "/release/latest/update-{{target}}-{{arch}}.json").c_str(), 1);
  ::setenv("TESSALINE_TEST_UPDATE_PUBKEY", banner_base64(signer.public_text()).c_str(), 1);
  // The program's one HTTP client trusts the lab's authority (its account requests go there too
  // and are answered 404).
  ::setenv("TESSALINE_TEST_ACCOUNT_SERVER", lab.base_url().c_str(), 1);
  ::setenv("TESSALINE_TEST_ACCOUNT_CA", (work / "ca.pem").string().c_str(), 1);

  base::VirtualClock clock;
  json banner, opened_answer;
  bool before_check_hidden = false, shot = false;
  app::run::Options options;
  options.clock = &clock;
  options.after_setup = [&](app::shell::Application& app) {
    app::shell::Window* main = app.window("main");
    ASSERT_NE(main, nullptr);
    auto* view = main->web_view();
    ASSERT_TRUE(tl_test::pump_until(
        [&] { return tl_test::run_js(view, "return !!window.__TESSALINE__;", 180s) == true; }, 180s));
    ASSERT_TRUE(tl_test::pump_until(
        [&] { return tl_test::run_js(view, "return !!document.querySelector('[data-spot]');") == true; }, 60s));
    before_check_hidden = tl_test::run_js(view, "return !document.querySelector('[data-update-banner]');") == true;

    // The first check, a minute after the start.
    ASSERT_TRUE(tl_test::pump_until([&] { return clock.sleepers() > 0; }, 10s));
    clock.advance(60s);
    ASSERT_TRUE(tl_test::pump_until(
        [&] { return tl_test::run_js(view, "return !!document.querySelector('[data-update-banner]');") == true; },
        30s));
    banner = tl_test::run_js(view,
                             "const b = document.querySelector('[data-update-banner]');"
                             "return {text: b.querySelector('p').textContent.trim(),"
                             "        button: b.querySelector('button').textContent.trim()};");
    // The page as it renders it.
    const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
    fs::create_directories(shots);
    fs::remove(shots / "update-banner.png");
    tl_test::run_js(view, "document.querySelector('[data-update-banner]').scrollIntoView(); return true;");
    shot = banner_snapshot(view, shots / "update-banner.png");
    tl_test::run_js(view, "document.querySelector('[data-update-banner] button').click(); return true;");
    tl_test::pump_until([&] { return fs::exists(work / "opened"); }, 20s);
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  ASSERT_EQ(app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false), 0);

  EXPECT_TRUE(before_check_hidden);
  EXPECT_TRUE(shot);
  EXPECT_EQ(banner, (json{{"text", "Version 2.2.0 is available"}, {"button", "Download"}}));
  EXPECT_EQ(tl_test::read_file(work / "opened"), std::string(app::updater::website) + "\n");
}

const bool in_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_UPDATE_WINDOW_SESSION", .folder_prefix = "tl-update-window", .plain_language = true});
  return true;
}();

}  // namespace

// The recordings window in the real shell window: the team's uploaded recordings of an owner's
// team answered by a scripted backend, listed and photographed. Leaves
// <build>/test-output/pages/recordings-window.png. The test runs itself again under
// dbus-run-session with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

json recordings() {
  const auto row = [](int id, const char* state, std::int64_t started, const char* email, const char* peer_name,
                      std::int64_t peer, double size, json error, const char* location, const char* kind) {
    return json{{"id", id},          {"state", state}, {"started", started}, {"email", email},
                {"peerName", peer_name}, {"peerId", peer}, {"size", size},     {"error", std::move(error)},
                {"location", location}, {"kind", kind}};
  };
  return json::array({row(42, "done", 1780000000, "tech@example.com", "Front desk", 123456789, 1.5 * kGiB, nullptr,
                          "s3://acme/rec/42.mp4", "s3"),
                      row(43, "failed", 1780000100, "anna@example.com", "", 987654321, 300 * 1024.0,
                          "The storage refused access.", "", "s3"),
                      row(44, "expired", 1780000200, "tech@example.com", "Warehouse", 111222333, 5 * 1024.0 * 1024.0,
                          nullptr, "x", "azure"),
                      row(45, "uploading", 1780000300, "tech@example.com", "Lab", 444555666, 0, nullptr,
                          "\\\\nas\\rec\\45.mp4", "smb")});
}

TEST_F(EmbeddedPages, RecordingsWindowListsTheTeamsRecordings) {
  app::shell::WindowSpec window;
  window.label = "recordings";
  window.url = "recordings";
  window.title = "Recordings";
  window.width = 900;
  window.height = 560;
  app::shell::Application app(tl_test::pages_config(window), {"pages-recordings-test"});
  app.invoke_handler = [](const app::shell::Call& call) {
    const std::string& cmd = call.command();
    if (cmd == "team_call") {
      const json args = call.args();
      const std::string path = args.value("path", "");
      if (path == "/v1/org") {
        const json org = {{"name", "Acme team"}, {"role", "owner"}, {"members", json::array()}, {"invites", json::array()}};
        call.reply(json{{"org", org}});
      } else if (path == "/v1/team/recording") {
        call.reply(json{{"policy", "optional"}, {"storage", {{"kind", "s3"}, {"bucket", "acme"}, {"region", "eu-west-1"}, {"pathStyle", false}, {"accessKey", "AKACME"}}}, {"hasSecret", true}, {"hosted", nullptr}});
      } else if (path == "/v1/team/recordings") {
        call.reply(json{{"recordings", recordings()}});
      } else {
        call.reply_error("not_found");
      }
    } else if (cmd == "get_settings") {
      call.reply(json{{"viewer", json::object()}});
    } else {
      return false;
    }
    return true;
  };

  const fs::path shot = tl_test::binary_dir() / "test-output" / "pages" / "recordings-window.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  json rows;
  bool painted = false;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("recordings")->web_view();
    std::string x_window;
    tl_test::pump_until([&] { return !(x_window = desktop_->visible_window("Recordings")).empty(); }, 120s);
    tl_test::pump_until([&] { return tl_test::run_js(view, "return !!document.querySelector('[data-recording=\"45\"]');", 60s) == true; },
                        180s);
    rows = tl_test::run_js(view, R"(
      return [...document.querySelectorAll('[data-recording]')].map((r) =>
        [r.dataset.recording, r.dataset.state, r.querySelector('[data-size]').textContent, r.querySelector('[data-peer-name]').textContent,
         !!r.querySelector('[data-watch]')]);)",
                           60s);
    // The window's ground, once the page is painted.
    painted = !x_window.empty() && screen_shows(x_window, 8, 100, "#FAFAFA|#FFFFFF", 120s);
    if (painted) {
      tl_test::settle(300ms);
      tl_test::beside_main_loop([&] { return desktop_->run("import -window " + x_window + " '" + shot.string() + "'"); });
    }
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(rows, json::parse(R"([["42", "done", "1.5 GB", "Front desk", true],
                                  ["43", "failed", "1 MB", "987-654-321", false],
                                  ["44", "expired", "5 MB", "Warehouse", false],
                                  ["45", "uploading", "1 MB", "Lab", false]])"));
  EXPECT_TRUE(painted) << "the window never reached the screen";
  EXPECT_TRUE(fs::exists(shot));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_RECORDINGS", .folder_prefix = "tl-pages-recordings", .plain_language = true});
  return true;
}();

}  // namespace

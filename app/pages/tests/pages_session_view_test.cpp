// The session view in the real shell window: the main page's session connects to a stand-in of
// the program's viewer commands, which sends a host's greeting, statistics and a decoded clip.
// The view is shown with its toolbar in each of the four places and its statistics filled in;
// screenshots go to <build>/test-output/pages/session-*.png.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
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

json view_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, std::chrono::seconds(180)); }

bool pump_view(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(180)) {
  return tl_test::pump_until(done, timeout);
}

TEST_F(EmbeddedPages, SessionViewToolbarPlacesAndStatistics) {
  const fs::path clip = tl_test::binary_dir() / "test-output" / "session-view-fixture";
  ASSERT_TRUE(tl_test::make_clips(clip, "blue320")) << "the clip could not be made";

  app::shell::Application app(tl_test::pages_config(tl_test::main_window(1100, 700)), {"pages-session-view-test"});
  tl_test::ScriptedSession viewer;
  viewer.settings = {{"viewer", {{"toolbar", "right"}, {"statsGraph", true}}}};
  viewer.recent = json::array({{{"id", 123456789}, {"alias", "Office"}}});
  app.invoke_handler = [&](const Call& call) { return viewer.handle(call); };

  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);
  bool connected = false;
  bool painted = false;
  json centre;
  json video;
  json places = json::object();
  json stats;
  std::vector<fs::path> taken;

  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    connected = viewer.connect_page(view);
    if (!connected) {
      app.exit(1);
      return;
    }
    viewer.send({{"kind", "hello"}, {"hostName", "Build box"}, {"os", "linux"}, {"fingerprint", "aa:bb"}, {"historyStarted", nullptr}});
    viewer.send({{"kind", "hostVersion"}, {"version", "1.4.0"}});
    viewer.send({{"kind", "stats"}, {"bitrateKbps", 12500}, {"rttMs", 42}});
    for (int kbps : {800, 950, 1200, 950}) viewer.send({{"kind", "throughput"}, {"receivedKbps", kbps}, {"sentKbps", 120}});
    painted = viewer.play_until_painted(view, clip, "blue320");
    video = view_js(view, R"(
      const s = window.__tlSession;
      return { decoder: typeof VideoDecoder, alert: document.querySelector('[data-testid="video-box"] [role="alert"]')?.textContent ?? null,
               config: !!s.media.config, sink: !!s.media.sink, picture: s.media.picture, stats: s.media.sink?.takeStats(),
               canvas: [document.querySelector('[data-testid="video-canvas"]')?.width, document.querySelector('[data-testid="video-canvas"]')?.height] };)");
    pump_view([&] {
      centre = view_js(view, R"(
        const c = document.querySelector('[data-testid="video-canvas"]');
        const x = document.createElement('canvas');
        x.width = 1; x.height = 1;
        const g = x.getContext('2d');
        g.drawImage(c, c.width / 2, c.height / 2, 1, 1, 0, 0, 1, 1);
        return [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];)");
      return centre.is_array() && centre.size() == 3 && centre[2].get<int>() > 150;
    }, std::chrono::seconds(30));

    for (const char* place : {"right", "left", "top", "bottom"}) {
      places[place] = view_js(view, std::string("window.__tlSession.layout.toolbar = '") + place + R"(';
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const rect = (s) => { const e = document.querySelector(s); if (!e) return null; const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
        return {
          view: document.querySelector('[data-session-view]').dataset.toolbar,
          panel: rect('[data-vertical-toolbar]'),
          top: !!document.querySelector('[data-bar="top"] [data-toolbar-box]'),
          bottom: rect('[data-bar="bottom"]'),
          area: rect('[data-picture-area]'),
          width: innerWidth,
          height: innerHeight
        };)");
      tl_test::settle(1500ms);
      taken.push_back(shots / (std::string("session-toolbar-") + place + ".png"));
      desktop_->screenshot(taken.back());
    }
    // the statistics in full: the block of the More menu, with the toolbar at the right
    view_js(view, R"(window.__tlSession.layout.toolbar = 'right';
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      document.querySelector('[data-more]')?.click();
      return true;)");
    pump_view([&] {
      stats = view_js(view, R"(
        const get = (n) => document.querySelector(`[data-more-menu] [data-stat="${n}"]`);
        if (!get('in')) return null;
        return { in: get('in').textContent, out: get('out').textContent, bitrate: get('bitrate').textContent,
                 latency: get('latency').textContent, tone: get('latency').dataset.tone,
                 resolution: get('resolution').textContent, graph: !!document.querySelector('[data-more-menu] [data-stats-graph] path[d^="M"]'),
                 connected: get('connected')?.textContent ?? null };)");
      return stats.is_object() && stats["in"] == "950 kbps";
    }, std::chrono::seconds(30));
    tl_test::settle(1500ms);
    taken.push_back(shots / "session-statistics.png");
    desktop_->screenshot(taken.back());
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(connected);
  EXPECT_TRUE(painted) << video.dump() << ", pulls " << viewer.pulls << ", served " << viewer.served;
  EXPECT_TRUE(centre.is_array() && centre.size() == 3 && std::abs(centre[0].get<int>() - 48) <= 20 &&
              std::abs(centre[1].get<int>() - 96) <= 20 && std::abs(centre[2].get<int>() - 192) <= 20)
      << centre.dump();

  // each place puts the toolbar where it belongs and leaves the rest to the picture
  for (const char* place : {"right", "left", "top", "bottom"}) {
    const json& p = places[place];
    ASSERT_TRUE(p.is_object()) << place << ": " << p.dump();
    EXPECT_EQ(p["view"], place);
    const double width = p["width"].get<double>();
    const json& area = p["area"];
    if (std::string(place) == "right" || std::string(place) == "left") {
      ASSERT_TRUE(p["panel"].is_array()) << p.dump();
      const double left = p["panel"][0].get<double>();
      EXPECT_EQ(p["panel"][2].get<double>(), 208) << p.dump();
      EXPECT_EQ(left, std::string(place) == "left" ? 0 : width - 208) << p.dump();
      EXPECT_EQ(area[2].get<double>(), width - 208) << p.dump();
      EXPECT_FALSE(p["top"].get<bool>());
    } else {
      EXPECT_TRUE(p["panel"].is_null()) << p.dump();
      EXPECT_EQ(p["top"].get<bool>(), std::string(place) == "top") << p.dump();
      EXPECT_EQ(p["bottom"].is_array(), std::string(place) == "bottom") << p.dump();
      EXPECT_EQ(area[2].get<double>(), width) << p.dump();
    }
  }

  ASSERT_TRUE(stats.is_object()) << stats.dump();
  EXPECT_EQ(stats["in"], "950 kbps");
  EXPECT_EQ(stats["out"], "120 kbps");
  EXPECT_EQ(stats["bitrate"], "12.5 Mbps");
  EXPECT_EQ(stats["latency"], "42 ms");
  EXPECT_EQ(stats["tone"], "green");
  EXPECT_EQ(stats["resolution"], "320×240");
  EXPECT_EQ(stats["graph"], true);
  // the session clock, minutes and seconds (a loaded machine can take a minute to get here)
  EXPECT_TRUE(stats["connected"].is_string() && std::regex_match(stats["connected"].get<std::string>(), std::regex(R"(\d+:\d\d)")))
      << stats.dump();
  for (const fs::path& shot : taken) EXPECT_TRUE(fs::exists(shot)) << shot;
}

// Before main: the test program runs itself again under dbus-run-session with private folders,
// which it removes afterwards (listing the tests needs neither).
const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_SESSION", .folder_prefix = "tl-pages-session-view", .plain_language = true});
  return true;
}();

}  // namespace

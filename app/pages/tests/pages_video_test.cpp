// The video canvas in the real shell window: x264 clips made with GStreamer at test time reach
// the page through the shell's calls as a session's pull answers (the handler here stands in for
// the program's viewer commands), WebKit decodes them with WebCodecs and the page paints them.
// Pixel probes read the painted picture; screenshots go to <build>/test-output/pages/video-*.png.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
using app::shell::Call;

json page_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, std::chrono::seconds(30)); }

bool pump_for(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(180)) {
  return tl_test::pump_until(done, timeout);
}

// A live stream of the current clip: its frames over and over, 30 a second, as the host's
// encoder would keep sending them.
gboolean stream_tick(gpointer stand_in) {
  static_cast<tl_test::ScriptedSession*>(stand_in)->tick();
  return G_SOURCE_CONTINUE;
}

TEST_F(EmbeddedPages, VideoCanvasPaintsDecodedClipsInTheShellWindow) {
  const fs::path fixture = tl_test::binary_dir() / "test-output" / "video-fixture";
  ASSERT_TRUE(tl_test::make_clips(fixture, "red320 blue320 green1080 bars320 --probe '" + (fixture / "probe.js").string() + "'"))
      << "the clips could not be made";
  const std::string probe = tl_test::read_file(fixture / "probe.js");
  ASSERT_FALSE(probe.empty());

  app::shell::WindowSpec glow;
  glow.label = "glow-1";
  glow.url = "glow.html";
  glow.title = "Tessaline";
  glow.width = 800;
  glow.height = 600;
  app::shell::Application app(tl_test::pages_config(glow), {"pages-video-test"});
  tl_test::ScriptedSession session;
  session.connect_answer = false;
  app.invoke_handler = [&](const Call& call) { return session.handle(call); };

  struct Seen {
    std::string clip;
    json centre;
    json state;
    bool played = false;
  };
  std::vector<Seen> seen;
  json bars;
  json started;
  json support;
  json accelerations;
  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);

  const std::array<std::pair<const char*, std::array<int, 3>>, 3> colours{{
      {"red320", {208, 32, 32}},
      {"blue320", {48, 96, 192}},
      {"green1080", {32, 176, 64}},
  }};
  const std::array<std::array<int, 3>, 7> smpte{{
      {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}}};

  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("glow-1")->web_view();
    pump_for([&] { return !webkit_web_view_is_loading(view); });
    support = page_js(view, "return [window.isSecureContext, typeof VideoDecoder];");
    {
      const json c = json::parse(tl_test::read_file(fixture / "red320.json"), nullptr, false);
      accelerations = page_js(view, "const c = " + c.dump() + R"(;
        const out = {};
        for (const a of ['prefer-hardware', 'no-preference', 'prefer-software']) {
          try {
            const r = await Promise.race([new Promise((_, no) => setTimeout(() => no('no answer'), 5000)), VideoDecoder.isConfigSupported({codec: c.codec, description: new Uint8Array(c.description),
              codedWidth: c.width, codedHeight: c.height, optimizeForLatency: true, hardwareAcceleration: a})]);
            out[a] = r.supported;
          } catch (e) { out[a] = String(e); }
        }
        return out;)");
    }
    page_js(view, probe + "\nreturn true;");
    started = page_js(view, "window.__tlVideo.start(640, 480); return true;");
    pump_for([&] { return session.events.has_value(); });
    const guint ticker = g_timeout_add(33, &stream_tick, &session);

    auto wait_for_picture = [&](const std::string& clip) {
      const json c = json::parse(tl_test::read_file(fixture / (clip + ".json")), nullptr, false);
      return pump_for([&] {
        const json s = page_js(view, "return window.__tlVideo.state();");
        return s.is_object() && s["width"] == c["width"] && s["height"] == c["height"] && s["painted"].get<int>() > 0;
      }, std::chrono::seconds(60));
    };
    for (const auto& [clip, colour] : colours) {
      Seen s{clip, nullptr, nullptr, session.switch_to(fixture, clip)};
      if (s.played && wait_for_picture(clip)) {
        pump_for([&] {
          s.centre = page_js(view, "return window.__tlVideo.pixel();");
          return tl_test::near_colour(s.centre, colour);
        });
      }
      s.state = page_js(view, "return window.__tlVideo.state();");
      desktop_->screenshot(shots / ("video-" + std::string(clip) + ".png"));
      seen.push_back(std::move(s));
    }
    if (session.switch_to(fixture, "bars320") && wait_for_picture("bars320")) {
      pump_for([&] {
        bars = page_js(view, R"(
          const s = window.__tlVideo.state();
          return [0, 1, 2, 3, 4, 5, 6].map((i) => window.__tlVideo.pixel((i + 0.5) * s.width / 7, s.height / 4));)");
        if (!bars.is_array() || bars.size() != 7) return false;
        for (std::size_t i = 0; i < 7; ++i)
          if (!tl_test::near_colour(bars[i], smpte[i])) return false;
        return true;
      });
      desktop_->screenshot(shots / "video-bars320.png");
    }
    g_source_remove(ticker);
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);

  EXPECT_EQ(support, json({true, "function"}));
  std::printf("decoder choices WebKit supports for %s: %s\n", "red320", accelerations.dump().c_str());
  EXPECT_EQ(started, true);
  ASSERT_EQ(seen.size(), colours.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].played) << seen[i].clip;
    EXPECT_TRUE(tl_test::near_colour(seen[i].centre, colours[i].second)) << seen[i].clip << ": " << seen[i].centre.dump() << " " << seen[i].state.dump();
  }
  ASSERT_TRUE(bars.is_array()) << bars.dump();
  for (std::size_t i = 0; i < smpte.size() && i < bars.size(); ++i)
    EXPECT_TRUE(tl_test::near_colour(bars[i], smpte[i])) << "bar " << i << ": " << bars[i].dump();
  EXPECT_GT(session.shown_reports, 0);
}

// Before main: the test program runs itself again under dbus-run-session with private folders,
// which it removes afterwards (listing the tests needs neither).
const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGES_SESSION", .folder_prefix = "tl-pages-video", .plain_language = true});
  return true;
}();

}  // namespace

// The session view's recordings and its AI analysis capture in the real shell window, with a
// scripted session playing a clip made by the page tests' fixture script:
//   - the record tile starts a recording that the backend writes (photographed while it runs),
//     and stops it, which shows the saved notice (photographed);
//   - a session whose user wants analyses starts a capture with WebKit's own MediaRecorder and
//     stops it, to be sent, when the session ends. What this web view's recorder offers and how
//     many chunks it handed over are printed: some WebKitGTK builds record only "video/mp4" and
//     hand over nothing.
// Leaves record-tile.png and saved-notice.png in <build>/test-output/pages/. The test runs itself
// again under dbus-run-session with private HOME and XDG folders.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
using namespace std::chrono_literals;

constexpr const char* kSaved = "/home/ada/Downloads/Tessaline/Build box.mp4";

json page_js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body, 120s); }

bool page_until(WebKitWebView* view, const std::string& expression, std::chrono::seconds limit = 180s) {
  return tl_test::pump_until([&] { return page_js(view, "return !!(" + expression + ");") == true; }, limit);
}

// [x, y] in the window of the first element of `selector`, `dx` in from its left edge, at half
// its height; null without one.
json point_in(WebKitWebView* view, const std::string& selector, int dx) {
  return page_js(view, "const e = document.querySelector('" + selector +
                           "'); if (!e) return null; const r = e.getBoundingClientRect();"
                           " return [Math.round(r.left + " + std::to_string(dx) + "), Math.round(r.top + r.height / 2)];");
}

fs::path clip_dir() { return tl_test::binary_dir() / "test-output" / "session-recording-fixture"; }

const json kHello = {{"kind", "hello"}, {"hostName", "Build box"}, {"os", "linux"}, {"fingerprint", ""}, {"historyStarted", nullptr}};
const json kRights = {{"kind", "permissions"},
                      {"permissions",
                       {{"control", true}, {"download", true}, {"upload", true}, {"sound", true}, {"microphone", true}, {"admin", true}}}};

TEST_F(EmbeddedPages, RecordTileAndSavedNotice) {
  ASSERT_TRUE(tl_test::make_clips(clip_dir(), "blue320")) << "the clip could not be made";
  app::shell::Application app(tl_test::pages_config(tl_test::main_window(1100, 700)), {"pages-session-recording-test"});
  tl_test::ScriptedSession viewer;
  viewer.settings = {{"viewer", {{"toolbar", "right"}}}};
  std::vector<json> starts, stops, streams, reveals;
  int chunks = 0;
  viewer.own = [&](const Call& call) {
    const std::string& cmd = call.command();
    if (cmd == "recording_start") {
      starts.push_back(call.args());
      call.reply(kSaved);
    } else if (cmd == "recording_stop") {
      stops.push_back(call.args());
      call.reply(true);
    } else if (cmd == "recording_stream" || cmd == "reveal_download") {
      (cmd == "recording_stream" ? streams : reveals).push_back(call.args());
      call.reply(nullptr);
    } else if (cmd == "recording_chunk") {
      ++chunks;
      call.reply(nullptr);
    } else if (cmd == "recording_confirm" || cmd == "recording_alive" || cmd == "recording_stream_pause" || cmd == "recording_cancel") {
      call.reply(nullptr);
    } else {
      return false;
    }
    return true;
  };
  app.invoke_handler = [&](const Call& call) { return viewer.handle(call); };

  const fs::path shots = tl_test::binary_dir() / "test-output" / "pages";
  fs::create_directories(shots);
  for (const char* name : {"record-tile.png", "saved-notice.png"}) fs::remove(shots / name);
  bool painted = false, recording = false, tile_shown = false, saved = false, notice_shown = false;
  json tile, notice;
  const std::string tile_button = "[data-vertical-toolbar] [data-tool=\"record\"] button";
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    std::string x_window;
    tl_test::pump_until([&] { return !(x_window = desktop_->visible_window("Tessaline")).empty(); }, 120s);
    if (!viewer.connect_page(view)) {
      app.exit(1);
      return;
    }
    viewer.send(kHello);
    viewer.send(kRights);
    painted = viewer.play_until_painted(view, clip_dir(), "blue320");

    // Record: the tile turns red with the elapsed time.
    page_until(view, "document.querySelector('" + tile_button + "') && !document.querySelector('" + tile_button + "').disabled");
    page_js(view, "document.querySelector('" + tile_button + "').click(); return null;");
    recording = page_until(view, "document.querySelector('" + tile_button + "[data-record=\"on\"]')");
    tile = page_js(view, "const b = document.querySelector('" + tile_button +
                             "'); return { label: b.getAttribute('aria-label'), short: b.querySelector('[data-record-short]').textContent };");
    const json red = point_in(view, tile_button, 3);
    tile_shown = recording && red.is_array() && !x_window.empty() &&
                 screen_shows(x_window, red[0].get<int>(), red[1].get<int>(), "#F[A-F][C-E][0-9A-F][C-E][0-9A-F]");
    if (tile_shown) desktop_->screenshot(shots / "record-tile.png");

    // Stop: the saved notice over the picture.
    page_js(view, "document.querySelector('" + tile_button + "').click(); return null;");
    saved = page_until(view, "document.querySelector('[data-saved-toast] [data-saved-folder]')");
    notice = page_js(view, R"(
      const t = document.querySelector('[data-saved-toast]');
      return { title: t.querySelector('p').textContent, folder: t.querySelector('[data-saved-folder]').textContent,
               tooltip: t.querySelector('[data-saved-folder]').title, thumbnail: !!t.querySelector('img') };)");
    const json dark = point_in(view, "[data-saved-toast]", 6);
    notice_shown = saved && dark.is_array() && !x_window.empty() &&
                   screen_shows(x_window, dark[0].get<int>(), dark[1].get<int>(), "#[0-3][0-9A-F][0-3][0-9A-F][0-4][0-9A-F]");
    if (notice_shown) desktop_->screenshot(shots / "saved-notice.png");
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(painted) << "the picture never showed";
  ASSERT_TRUE(recording) << "the tile never showed a recording";
  EXPECT_EQ(tile["label"], "Stop recording");
  EXPECT_TRUE(tile["short"].get<std::string>().ends_with(" · Stop")) << tile;
  EXPECT_TRUE(tile_shown) << "the recording tile never reached the screen";
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["ext"], "mp4");
  EXPECT_EQ(starts[0]["partner"], "123456789");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["id"], starts[0]["id"]);
  ASSERT_TRUE(saved) << "the saved notice never showed";
  EXPECT_EQ(stops, std::vector<json>({json{{"id", starts[0]["id"]}, {"incomplete", false}}}));
  EXPECT_EQ(notice, json({{"title", "Recording saved"}, {"folder", "Tessaline"}, {"tooltip", kSaved}, {"thumbnail", true}}));
  EXPECT_TRUE(notice_shown) << "the saved notice never reached the screen";
  EXPECT_EQ(chunks, 0) << "the backend writes the recording; the page sends no chunks";
}

TEST_F(EmbeddedPages, AnalysisCaptureStartsAndStopsWithTheSession) {
  ASSERT_TRUE(tl_test::make_clips(clip_dir(), "blue320")) << "the clip could not be made";
  app::shell::Application app(tl_test::pages_config(tl_test::main_window(1100, 700)), {"pages-session-recording-test"});
  tl_test::ScriptedSession viewer;
  viewer.settings = {{"viewer", {{"toolbar", "right"}, {"analysis", "analiz"}}}};
  std::vector<std::string> order;  // "start", "chunk", "stop"
  json start, stop;
  std::vector<std::size_t> chunk_sizes;
  viewer.own = [&](const Call& call) {
    const std::string& cmd = call.command();
    if (cmd == "team_call") {
      if (call.args().value("path", "") == "/v1/ai/hours") {
        call.reply(json{{"team", nullptr}});
      } else {
        call.reply_error("signed_out");
      }
      return true;
    }
    if (cmd == "analysis_start") {
      order.push_back("start");
      start = call.args();
    } else if (cmd == "analysis_chunk") {
      order.push_back("chunk");
      chunk_sizes.push_back(call.body().size());
    } else if (cmd == "analysis_stop") {
      order.push_back("stop");
      stop = call.args();
    } else {
      return false;
    }
    call.reply(nullptr);
    return true;
  };
  app.invoke_handler = [&](const Call& call) { return viewer.handle(call); };

  bool painted = false, started = false, stopped = false;
  json types, pill;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    types = page_js(view, R"(
      if (typeof MediaRecorder === 'undefined') return [];
      return ['video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm', 'video/mp4'].filter((t) => MediaRecorder.isTypeSupported(t));)");
    if (!viewer.connect_page(view)) {
      app.exit(1);
      return;
    }
    viewer.send(kHello);
    viewer.send(kRights);
    painted = viewer.play_until_painted(view, clip_dir(), "blue320");
    started = tl_test::pump_until([&] { return !order.empty(); }, 60s);
    page_until(view, "document.querySelector('[data-analysis-pill]')", 30s);
    pill = page_js(view, "return document.querySelector('[data-analysis-pill]')?.textContent.trim() ?? null;");
    // A few seconds of capture, then the session ends.
    tl_test::pump_until([] { return false; }, 3s);
    page_js(view, "void window.__tlSession.leave(); return null;");
    stopped = tl_test::pump_until([&] { return !order.empty() && order.back() == "stop"; }, 60s);
    app.exit(0);
  };
  EXPECT_EQ(app.run(), 0);
  std::printf("MediaRecorder types: %s; chunks handed over: %zu\n", types.dump().c_str(), chunk_sizes.size());
  ASSERT_TRUE(painted) << "the picture never showed";
  ASSERT_TRUE(started) << "no capture started; MediaRecorder types " << types;
  EXPECT_EQ(start.value("kind", ""), "analiz") << start;
  EXPECT_EQ(start.value("peerId", ""), "123456789") << start;
  EXPECT_EQ(start.value("lang", ""), "en") << start;
  ASSERT_TRUE(stopped) << "the capture never stopped";
  EXPECT_EQ(stop, json({{"lang", "en"}, {"send", true}}));
  // Once started, chunks (when the recorder hands any over) come before the one stop.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "start");
  EXPECT_EQ(std::count(order.begin(), order.end(), "stop"), 1);
  for (std::size_t size : chunk_sizes) EXPECT_GT(size, 0u);
  EXPECT_TRUE(pill.is_string() && pill.get<std::string>().starts_with("AI recording")) << pill;
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_PAGES_SESSION_RECORDING", .folder_prefix = "tl-pages-session-recording", .plain_language = true});
  return true;
}();

}  // namespace

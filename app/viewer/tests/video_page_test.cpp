// The video road end to end: the real program in-process on a private desktop (Xvfb 1280x720,
// openbox, a private session bus), a host core on rendezvous-lab capturing that same display,
// and the program's main page, which connects, pulls the pictures through the shell's bridge and
// hands the answers over. The records arrive in order, the first is a keyframe, their data is an
// H.264 stream that ffmpeg decodes without a complaint, and the first picture shown completes
// the connect's report.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/testing/embedded_pages.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "core/route/tests/loopback_lab.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

PagesScreen* const screen = tl_test::add_screen(new PagesScreen("1280x720x24"));

bool page_bridged(WebKitWebView* view) {
  return tl_test::pump_until([&] { return tl_test::run_js(view, "return !!window.__TESSALINE__;", 180s) == true; },
                             180s);
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::uint32_t page_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The records' pictures (NAL units each preceded by its length, as the decoder configuration
// says) as an Annex-B stream behind the configuration's parameter sets.
std::vector<std::uint8_t> annexb_of(const std::vector<std::uint8_t>& avcc, const std::vector<std::uint8_t>& data) {
  static constexpr std::uint8_t start[] = {0, 0, 0, 1};
  std::vector<std::uint8_t> out;
  EXPECT_GE(avcc.size(), 7u);
  if (avcc.size() < 7) return out;
  const std::size_t length_size = (avcc[4] & 3) + 1;
  std::size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    const unsigned count = list == 0 ? (avcc[at] & 0x1f) : avcc[at];
    ++at;
    for (unsigned i = 0; i < count && at + 2 <= avcc.size(); ++i) {
      const std::size_t len = std::size_t(avcc[at]) << 8 | avcc[at + 1];
      at += 2;
      out.insert(out.end(), start, start + 4);
      out.insert(out.end(), avcc.begin() + std::ptrdiff_t(at), avcc.begin() + std::ptrdiff_t(std::min(at + len, avcc.size())));
      at += len;
    }
  }
  for (std::size_t p = 0; p + length_size <= data.size();) {
    std::size_t len = 0;
    for (std::size_t b = 0; b < length_size; ++b) len = len << 8 | data[p + b];
    p += length_size;
    EXPECT_LE(p + len, data.size()) << "a NAL unit runs past its picture";
    if (p + len > data.size()) break;
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), data.begin() + std::ptrdiff_t(p), data.begin() + std::ptrdiff_t(p + len));
    p += len;
  }
  return out;
}

// The page's pulls: each answer as hex, until `records` arrived or 20 s passed.
constexpr const char* pull_script = R"(
  const T = window.__TESSALINE__;
  const hex = (a) => {
    const u = a instanceof ArrayBuffer ? new Uint8Array(a)
            : ArrayBuffer.isView(a) ? new Uint8Array(a.buffer, a.byteOffset, a.byteLength)
            : Uint8Array.from(a);
    const digits = new Array(u.length);
    for (let i = 0; i < u.length; ++i) digits[i] = (u[i] < 16 ? '0' : '') + u[i].toString(16);
    return digits.join('');
  };
  const answers = [];
  const until = Date.now() + 20000;
  let seq = 0, records = 0;
  while (records < 20 && Date.now() < until) {
    try {
      const a = await T.invoke('viewer_video_pull', {token: 4242, seq: ++seq});
      const h = hex(a);
      answers.push(h);
      for (let at = 0; at < h.length;) {
        const len = parseInt(h.substr(at + 6, 2) + h.substr(at + 4, 2) + h.substr(at + 2, 2) + h.substr(at, 2), 16);
        at += 8 + 2 * len;
        records += 1;
      }
    } catch (e) {
      if (e !== 'idle') return {error: String(e), answers};
    }
  }
  return {answers};
)";

TEST(VideoPage, ThePagePullsADecodableStream) {
  ASSERT_TRUE(screen->desktop);
  LogCapture host_log;  // first in, last out: the host's threads log until they are joined
  live_test::LiveHost host("secret");
  json connected, pulled, configs, shown, disconnected;
  bool reported = false;

  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    auto state = app::state_of(app);
    ASSERT_TRUE(state);
    state->server.rendezvous = host.server();
    state->server.timings = route_test::loopback_timings();
    app::shell::Window* main = app.window("main");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(page_bridged(main->web_view()));
    LogCapture log;
    connected = tl_test::run_js(main->web_view(),
                                "const T = window.__TESSALINE__;"
                                "window.videoConfigs = [];"
                                "const events = new T.Channel(m => { if (m && m.kind === 'videoConfig')"
                                " window.videoConfigs.push(m); });"
                                "return await T.invoke('viewer_connect', {id: '" +
                                    std::to_string(host.id) +
                                    "', password: 'secret', remember: false,"
                                    " settings: {max_height: 720, fps: 30, bitrate_kbps: 4000}, autoSize: true,"
                                    " events, videoToken: 4242, grant: true, program: true});",
                                90s);
    pulled = tl_test::run_js(main->web_view(), pull_script, 60s);
    configs = tl_test::run_js(main->web_view(), "return window.videoConfigs;");
    std::uint32_t first_stamp = 0;
    if (pulled.contains("answers") && !pulled["answers"].empty()) {
      const auto first = from_hex(pulled["answers"][0].get<std::string>());
      if (first.size() >= 13) first_stamp = page_le32(&first[5]);
    }
    shown = tl_test::run_js(main->web_view(), "return await window.__TESSALINE__.invoke('viewer_video_shown', {stamp: " +
                                                  std::to_string(first_stamp) + "});");
    for (const auto& l : log.lines()) {
      if (l.starts_with("[diag] connect ")) {
        const auto j = json::parse(l.substr(15), nullptr, false);
        reported = reported || (j.is_object() && j.value("stage", "") == "done" && j.value("outcome", "") == "ok");
      }
    }
    disconnected =
        tl_test::run_js(main->web_view(), "return await window.__TESSALINE__.invoke('viewer_disconnect', {token: 4242});");
    app.exit(0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  ASSERT_EQ(app::run::run({fs::read_symlink("/proc/self/exe").string()}, options, false), 0);

  EXPECT_EQ(connected, false) << "connected directly";
  ASSERT_TRUE(pulled.contains("answers")) << pulled;
  EXPECT_FALSE(pulled.contains("error")) << pulled;
  std::vector<std::uint8_t> stream;
  std::uint32_t records = 0;
  for (const auto& hex : pulled["answers"]) {
    const auto answer = from_hex(hex.get<std::string>());
    for (std::size_t at = 0; at < answer.size();) {
      ASSERT_LE(at + 4, answer.size());
      const std::uint32_t len = page_le32(&answer[at]);
      ASSERT_GE(len, 9u);
      ASSERT_LE(at + 4 + len, answer.size());
      const std::uint8_t* r = &answer[at + 4];
      if (records == 0) {
        EXPECT_EQ(r[0], 1u) << "the first record is a keyframe";
      }
      EXPECT_EQ(page_le32(r + 5), records + 1) << "records in order";
      stream.insert(stream.end(), r + 9, r + len);
      ++records;
      at += 4 + len;
    }
  }
  ASSERT_GE(records, 1u);
  ASSERT_TRUE(configs.is_array() && !configs.empty()) << configs;
  EXPECT_EQ(configs[0]["codec"].get<std::string>().substr(0, 5), "avc1.") << configs[0];
  stream = annexb_of(configs[0]["description"].get<std::vector<std::uint8_t>>(), stream);
  const fs::path file = fs::path(std::getenv("HOME")) / "pulled.h264";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  const std::string command = "ffmpeg -nostdin -v error -f h264 -i - -f null - < " + file.string() + " 2>&1";
  std::string complaints;
  FILE* ffmpeg = ::popen(command.c_str(), "r");
  ASSERT_NE(ffmpeg, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, ffmpeg) != nullptr) complaints += buf;
  const int status = ::pclose(ffmpeg);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << complaints;
  EXPECT_EQ(complaints, "");
  EXPECT_TRUE(shown.is_number_unsigned()) << shown;
  EXPECT_TRUE(reported) << "the first picture shown sends the connect report";
  EXPECT_EQ(disconnected, nullptr);
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_VIDEO_PAGE_SESSION", .folder_prefix = "tl-video-page"});
  return true;
}();

}  // namespace

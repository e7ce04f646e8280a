// What the window tests and the benchmarks of the main window's pages share: the shell's set-up
// of a window of the program's pages, and a scripted stand-in of the program's viewer commands
// for one session, fed with the clips the page tests' fixture script makes.
#pragma once

#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/shell/pages.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace tl_test {

// The main window as the program makes it: its page from the program's pages, no frame of the
// window manager (the page draws its own), `width` × `height` logical pixels.
inline app::shell::WindowSpec main_window(int width, int height) {
  app::shell::WindowSpec main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Tessaline";
  main.width = width;
  main.height = height;
  main.decorations = false;
  return main;
}

// The shell's set-up of the one window `window`, its page served from the program's pages.
inline app::shell::Config pages_config(app::shell::WindowSpec window) {
  app::shell::Config config;
  config.windows = {std::move(window)};
  config.assets = &app::shell::program_pages();
  config.version = "0.0.0";
  return config;
}

// Turns the main loop for `time`, so the window repaints before a screenshot.
inline void settle(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  tl_test::pump_until([&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::seconds(30));
}

// Whether `got`, a pixel's [r, g, b] as the page read it, is within `tolerance` of `want` in
// each channel.
inline bool near_colour(const nlohmann::json& got, std::array<int, 3> want, int tolerance = 20) {
  if (!got.is_array() || got.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (!got[i].is_number() || std::abs(got[i].get<int>() - want[i]) > tolerance) return false;
  return true;
}

#ifdef TL_NODE_PATH
// Makes clips into `dir` with the page tests' fixture script: `args` names them, with the
// script's options (`--probe <file>`). False when the script fails.
inline bool make_clips(const std::filesystem::path& dir, const std::string& args) {
  const std::string command = "cd '" + (tl_test::source_dir() / "frontend").string() + "' && '" TL_NODE_PATH
                              "' tests/fixtures/videoClips.mjs '" + dir.string() + "' " + args;
  return std::system(command.c_str()) == 0;
}
#endif

// The records of a clip's `.records` file, each without the length in front of it; none when
// one runs past the end or is shorter than its head (flags, stamp, sequence number).
inline std::optional<std::vector<app::shell::Bytes>> split_records(std::string_view all) {
  std::vector<app::shell::Bytes> records;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    std::uint32_t len = 0;
    for (int b = 0; b < 4; ++b) len |= std::uint32_t(std::uint8_t(all[at + b])) << (8 * b);
    at += 4;
    if (len < 9 || at + len > all.size()) return std::nullopt;
    records.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + len));
    at += len;
  }
  return records;
}

// The program's viewer commands as one scripted session needs them. `viewer_connect` answers
// `connect_answer` at once and keeps the events channel; `viewer_video_pull` takes all that is
// queued, or waits for it (a newer pull answers the waiting one "stale"); `viewer_video_shown`
// and `viewer_video_keyframe` answer as the program does; `get_settings` and `recent_list`
// answer `settings` and `recent`; the viewer's other commands and `team_org` answer nothing.
// The commands `own` takes (it returns true) are its alone.
class ScriptedSession {
public:
  using Bytes = app::shell::Bytes;
  using json = nlohmann::json;

  std::function<bool(const app::shell::Call&)> own;
  json connect_answer = true;
  json settings = {{"viewer", {{"toolbar", "right"}}}};
  json recent = json::array();

  std::optional<app::shell::Channel> events;
  int pulls = 0;
  int served = 0;
  int shown_reports = 0;

  bool handle(const app::shell::Call& call) {
    if (own && own(call)) return true;
    const std::string& cmd = call.command();
    if (cmd == "viewer_connect") {
      auto ch = call.channel("events");
      if (!ch) {
        call.reply_error(ch.error().message());
        return true;
      }
      events = *ch;
      call.reply(connect_answer);
    } else if (cmd == "viewer_video_pull") {
      ++pulls;
      if (waiting_pull_) waiting_pull_->reply_error("stale");
      waiting_pull_ = call;
      serve();
    } else if (cmd == "viewer_video_shown") {
      ++shown_reports;
      call.reply(0);
    } else if (cmd == "viewer_video_keyframe") {
      call.reply(true);
    } else if (cmd == "get_settings") {
      call.reply(settings);
    } else if (cmd == "recent_list") {
      call.reply(recent);
    } else if (cmd == "recording_policy") {
      // Signed out: the session is not held.
      call.reply(json{{"account", nullptr}, {"fresh", true}, {"known", true}, {"policy", nullptr}, {"team", false},
                      {"teamId", nullptr}, {"upload", false}});
    } else if (cmd.starts_with("viewer_") || cmd == "team_org") {
      call.reply(nullptr);
    } else {
      return false;
    }
    return true;
  }

  bool send(const json& event) { return events && events->send(event); }

  // Switches the stream to the clip `name` of `dir`: its set-up on the events channel; its
  // records wait for `again` or `tick`.
  bool switch_to(const std::filesystem::path& dir, const std::string& name) {
    const json config = json::parse(tl_test::read_file(dir / (name + ".json")), nullptr, false);
    const std::string all = tl_test::read_file(dir / (name + ".records"));
    auto records = split_records(all);
    if (config.is_discarded() || all.empty() || !records) return false;
    if (!send(json{{"kind", "videoConfig"},
                   {"codec", config["codec"]},
                   {"description", config["description"]},
                   {"width", config["width"]},
                   {"height", config["height"]}}))
      return false;
    clip_.assign(all.begin(), all.end());
    frames_ = std::move(*records);
    next_ = 0;
    return true;
  }

  // Switches to the clip and queues it whole.
  bool play(const std::filesystem::path& dir, const std::string& name) {
    if (!switch_to(dir, name)) return false;
    again();
    return true;
  }

  // The whole clip once more, from its keyframe, when the pulls took all queued before.
  void again() {
    if (clip_.empty() || !queued_.empty()) return;
    queued_ = clip_;
    serve();
  }

  // The stream's next frame, numbered on from the last one, as a live stream sends it.
  void tick() {
    if (frames_.empty()) return;
    queue(frames_[next_++ % frames_.size()]);
  }

  // Queues `record` behind its length, numbered on from the last one; `stamp` in place of the
  // record's own when given.
  void queue(const Bytes& record, std::optional<std::uint32_t> stamp = std::nullopt) {
    const std::size_t at = queued_.size();
    queued_.resize(at + 4 + record.size());
    put_u32(at, static_cast<std::uint32_t>(record.size()));
    std::copy(record.begin(), record.end(), queued_.begin() + static_cast<long>(at + 4));
    if (stamp) put_u32(at + 5, *stamp);
    put_u32(at + 9, ++seq_);
    serve();
  }

  // Has the page's session connect to this stand-in; true once the page shows the session view.
  bool connect_page(WebKitWebView* view) {
    const auto holds = [view](const std::string& check) {
      return tl_test::pump_until([&] { return tl_test::run_js(view, "return " + check + ";", wait_) == true; }, wait_);
    };
    holds("!!window.__tlSession && !!document.querySelector('[data-screen=\"home\"]')");
    tl_test::run_js(view, "void window.__tlSession.connect('123456789', null, false); return true;", wait_);
    return tl_test::pump_until([&] { return events.has_value(); }, wait_) && holds("!!document.querySelector('[data-session-view]')");
  }

  // Plays the clip `name` of `dir` again every second, as a live stream would, until the page's
  // canvas (which sets its decoder up after the stream's set-up arrived) has painted it.
  bool play_until_painted(WebKitWebView* view, const std::filesystem::path& dir, const std::string& name) {
    if (!play(dir, name)) return false;
    auto next_feed = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return tl_test::pump_until([&] {
      if (std::chrono::steady_clock::now() >= next_feed) {
        next_feed += std::chrono::seconds(1);
        again();
      }
      return tl_test::run_js(view, "return !!document.querySelector('[data-picture-area][data-picture]');", wait_) == true;
    }, std::chrono::seconds(60));
  }

private:
  // Waits are long: the web process starts slowly on a machine busy with other tests.
  static constexpr std::chrono::seconds wait_{180};

  void serve() {
    if (!waiting_pull_ || queued_.empty()) return;
    waiting_pull_->reply_bytes(std::move(queued_));
    ++served;
    queued_.clear();
    waiting_pull_.reset();
  }

  void put_u32(std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) queued_[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }

  std::optional<app::shell::Call> waiting_pull_;
  Bytes queued_;
  Bytes clip_;
  std::vector<Bytes> frames_;
  std::size_t next_ = 0;
  std::uint32_t seq_ = 0;
};

}  // namespace tl_test

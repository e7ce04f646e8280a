// A recording made by the program's own recorder of a real session: a host core on
// rendezvous-lab capturing a private Xvfb, its sound from a user-space ALSA input that plays a
// 1 kHz tone; the viewer connected through `viewer_connect`. The page's steps (start, confirm,
// stream, a keep-alive every second, stop) make a file ffprobe reads as H.264 and AAC of about
// ten seconds, readable by its owner only; the host shows its badge, then hides it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/recording/commands.hpp"
#include "app/testing/live_app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "testing/command.hpp"
#include "testing/log_capture.hpp"
#include "testing/threads.hpp"
#include "testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

fs::path g_sound;

// The host's monitor input plays 1 kHz; the default output (the viewer's player) goes nowhere.
class AlsaEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    char tmpl[] = "/tmp/tl-recording-live-XXXXXX";
    g_sound = mkdtemp(tmpl);
    const auto d = g_sound.string();
    const auto cmd = "sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + d + "/system.raw synth 60 sine 1000 gain -6";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ofstream(g_sound / "asound.conf")
        << "pcm.null { type null }\n"
        << "pcm.sysmon { type asym capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << d
        << "/system.raw\" format \"raw\" } hint { show on description \"Built-in Audio\nMonitor of Built-in Audio\" } }\n"
        << "pcm.!default { type asym playback.pcm \"null\" capture.pcm \"null\" }\n";
    setenv("ALSA_CONFIG_PATH", (g_sound / "asound.conf").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(g_sound); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

class RecordingLive : public tl_test::LiveApp {
protected:
  RecordingLive() : LiveApp({app::connect_commands(), app::recording::recording_commands()}) {}
  void before_state() override {
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  }
};

// Keeps the test's X server until every capture thread of the host has ended. A host session
// that ends waits only a moment for its capture thread and leaves a slow one to end by itself;
// an X server that goes away under it ends the whole process from inside Xlib.
class CaptureEnd {
public:
  CaptureEnd() = default;
  CaptureEnd(const CaptureEnd&) = delete;
  CaptureEnd& operator=(const CaptureEnd&) = delete;
  ~CaptureEnd() { EXPECT_EQ(tl_test::threads_named_settled("tessaline-captu", 0, 60s), 0u); }
};

// Seconds between two steady-clock instants.
double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST_F(RecordingLive, TheRecorderRecordsTheSession) {
  LogCapture log;  // first in, last out: the host's threads log until they are joined
  tl_test::Xvfb xvfb{"1280x720x24"};
  const CaptureEnd capture_end;  // after the host has gone, before the X server goes
  live_test::LiveHost host("secret");
  use_host(host);
  std::atomic<int> splits = 0;
  struct Unlisten {
    app::shell::Application& app;
    std::uint64_t id;
    ~Unlisten() { app.unlisten(id); }
  } const listening{app_, app_.listen(std::string(app::recording::split_event), [&splits](const json&) { ++splits; })};
  const auto connected = call("viewer_connect", json{{"id", std::to_string(host.id)},
                                                     {"password", "secret"},
                                                     {"remember", false},
                                                     // A busy host lowers a picture above 480 lines, which
                                                     // changes the stream's parameter sets and splits the
                                                     // recording; at 480 the format stays.
                                                     {"settings", {{"max_height", 480}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                                                     {"autoSize", true},  // the page's answer under the default quality, "source"
                                                     {"events", {{"__channel", 7u}}},
                                                     {"videoToken", 1u}});
  ASSERT_TRUE(connected.ok) << connected.body;
  ASSERT_TRUE(host.next<core::host::HostEvent::SessionStarted>(30s));
  // The page offers recording once it shows the session's picture.
  ASSERT_TRUE(page_event(0, [](const json& e) { return e.value("kind", "") == "videoConfig"; }));

  const auto started = call("recording_start", json{{"id", "live"}, {"ext", "mp4"}, {"partner", std::to_string(host.id)}});
  ASSERT_TRUE(started.ok) << started.body;
  const fs::path path = started.body.get<std::string>();
  const auto badge_on = host.next<core::host::HostEvent::ViewerRecording>(30s);
  ASSERT_TRUE(badge_on);
  EXPECT_TRUE(badge_on->on);
  ASSERT_TRUE(call("recording_confirm", json{{"id", "live"}}).ok);
  const auto streamed = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("recording_stream", json{{"id", "live"}}).ok);
  // The recording begins at the keyframe the stream asked for: its first bytes in the file.
  ASSERT_TRUE(live_test::poll(
      [&] {
        std::error_code ec;
        return fs::file_size(path, ec) > 0 && !ec;
      },
      30s));
  const auto began = std::chrono::steady_clock::now();
  // Ten seconds of the session, kept alive every second as the page keeps it.
  for (int i = 0; seconds(began, std::chrono::steady_clock::now()) < 10.0; ++i) {
    std::this_thread::sleep_until(began + std::chrono::seconds(i + 1));
    const auto alive = call("recording_alive", json{{"id", "live"}});
    ASSERT_TRUE(alive.ok) << "second " << i << ": " << alive.body;
  }
  // One stream from the first bytes to the stop: the recording was not split.
  EXPECT_EQ(splits.load(), 0);
  const auto stopping = std::chrono::steady_clock::now();
  const auto stopped = call("recording_stop", json{{"id", "live"}});
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopped.ok) << stopped.body;
  EXPECT_EQ(stopped.body, true);
  const auto badge_off = host.next<core::host::HostEvent::ViewerRecording>(30s);
  ASSERT_TRUE(badge_off);
  EXPECT_FALSE(badge_off->on);

  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto codecs = tl_test::output_of("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                         path.string() + "'");
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  // About ten seconds: no second lost, none added. The file's time line runs from the capture
  // of its first picture, which the host made after the stream was asked for and whose bytes
  // were in the file when the ten seconds began (on a loaded machine that picture can travel
  // for a second), to the stop; the sound ends with the picture, rounded up to whole frames.
  const auto duration_text =
      tl_test::output_of("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path.string() + "' 2>&1");
  const double duration = std::strtod(duration_text.c_str(), nullptr);
  EXPECT_GT(duration, seconds(began, stopping) - 1.0) << duration_text;
  EXPECT_LT(duration, seconds(streamed, stopped_at) + 1.0) << duration_text;

  // The recorder started again after the stop meets only refused writes.
  ASSERT_TRUE(call("recording_stream", json{{"id", "live"}}).ok);
  EXPECT_TRUE(live_test::poll([&] { return log.contains("[record] write: recording closed"); }, 30s));
  EXPECT_EQ(call("recording_stop", json{{"id", "live"}}).body, "recording_closed");

  state_->close_viewer();
  EXPECT_TRUE(host.next<core::host::HostEvent::SessionEnded>(30s));
}

}  // namespace

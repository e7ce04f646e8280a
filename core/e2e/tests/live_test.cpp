// A whole session the program's way: the host core with its full session kit on a private
// Xvfb and on user-space ALSA (a 1 kHz monitor input, a speaker file), rendezvous-lab on
// 127.0.0.1, and viewer::connect by device ID with the password. The viewer gets the picture
// in the page's form (which, turned back into Annex-B, ffmpeg decodes without a complaint)
// and the host's sound on its speaker; both ends see who ended the session. A scripted host
// that sends its sound on the stream instead reaches the same speaker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/sound/adpcm.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "testing/far_side_host.hpp"
#include "testing/log_capture.hpp"
#include "testing/panic_lines.hpp"
#include "testing/xvfb.hpp"
#include "tools/session-probe/annexb.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace event = core::viewer::event;
using core::host::HostEvent;
using live_test::LiveHost;
using live_test::next_event;

namespace {

fs::path g_dir;

// The host's monitor input plays 1 kHz; the default output (the viewer's player) writes a file.
class AlsaEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    char tmpl[] = "/tmp/tl-viewer-live-XXXXXX";
    g_dir = mkdtemp(tmpl);
    const auto d = g_dir.string();
    const auto cmd = "sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + d + "/system.raw synth 60 sine 1000 gain -6";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ofstream(g_dir / "asound.conf")
        << "pcm.null { type null }\n"
        << "pcm.sysmon { type asym capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << d
        << "/system.raw\" format \"raw\" } hint { show on description \"Built-in Audio\nMonitor of Built-in Audio\" } }\n"
        << "pcm.speaker { type asym playback.pcm { type file slave.pcm \"null\" file \"" << d
        << "/speaker.raw\" format \"raw\" } hint { show on description \"Test Speaker\" } }\n"
        << "pcm.!default { type asym playback.pcm \"speaker\" capture.pcm \"null\" }\n";
    setenv("ALSA_CONFIG_PATH", (g_dir / "asound.conf").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(g_dir); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

// The frequency of a 16-bit stereo recording, by its zero crossings on the left channel.
double tone_hz(const fs::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  const std::size_t frames = bytes.size() / 4;
  if (frames < 4800) return 0;
  int crossings = 0;
  auto left = [&](std::size_t i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + i * 4, 2);
    return v;
  };
  std::size_t counted = 0;
  for (std::size_t i = 1; i < frames; ++i) {
    const auto a = left(i - 1), b = left(i);
    if (a == 0 && b == 0) continue;  // silence before the tone
    ++counted;
    if ((a < 0) != (b < 0)) ++crossings;
  }
  return counted ? crossings / 2.0 / (double(counted) / 48000.0) : 0;
}

// ffmpeg's complaints about an H.264 Annex-B stream (empty: it decodes cleanly).
std::string ffmpeg_errors(const fs::path& file) {
  const auto cmd = "ffmpeg -nostdin -v error -f h264 -i " + file.string() + " -f null - 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0 && out.empty()) out = "ffmpeg failed";
  }
  return out;
}

// A viewer with the host's password ("secret"); what its connect came to.
LiveHost::Outcome connect_with_password(LiveHost& host, core::viewer::EventSender events,
                                        const proto::SigningKey& viewer_key) {
  auto o = host.options(viewer_key);
  o.password = "secret";
  auto f = host.connect(std::move(events), std::move(o));
  if (f.wait_for(60s) != std::future_status::ready) return base::fail("the viewer did not connect within 60 s");
  return f.get();
}

TEST(ViewerLive, PictureAndSoundFromARealHostThenBothWaysOfEnding) {
  LogCapture log;  // first in, last out: the host's threads log until they are joined
  PanicLines panics;
  tl_test::Xvfb xvfb{"1280x720x24"};
  ASSERT_EQ(xvfb.run("xsetroot -solid '#3060c0'"), 0);
  LiveHost host("secret");
  const auto viewer_key = proto::SigningKey::generate();

  // First session: picture, sound, then the viewer leaves.
  {
    core::viewer::EventSender events;
    auto r = connect_with_password(host, events, viewer_key);
    ASSERT_TRUE(r) << r.error().message();
    auto& handle = *r;
    auto started = host.next<HostEvent::SessionStarted>(30s);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->unattended);

    auto config = next_event<event::VideoConfig>(events, 30s);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->codec.rfind("avc1.", 0), 0u) << config->codec;
    EXPECT_EQ(config->width, 1280u);
    EXPECT_EQ(config->height, 720u);

    std::vector<std::uint8_t> annexb;
    int frames = 0;
    bool first_key = false;
    while (frames < 30) {
      auto frame = next_event<event::VideoFrame>(events, 20s);
      ASSERT_TRUE(frame) << "after " << frames << " frames";
      if (frames == 0) first_key = frame->key;
      session_probe::append_annexb(annexb, config->codec, config->description, frame->data, frame->key);
      ++frames;
    }
    EXPECT_TRUE(first_key);
    const auto file = g_dir / "picture.h264";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(annexb.data()),
                                                static_cast<std::streamsize>(annexb.size()));
    EXPECT_EQ(ffmpeg_errors(file), "");

    // The host's 1 kHz reaches the viewer's speaker.
    const auto speaker = g_dir / "speaker.raw";
    EXPECT_TRUE(live_test::poll(
        [&] { return fs::exists(speaker) && fs::file_size(speaker) > 48000 * 4 / 2; }, 20s))
        << "no host sound played";
    EXPECT_NEAR(tone_hz(speaker), 1000.0, 50.0);

    handle.close();
    auto ended = host.next<HostEvent::SessionEnded>(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "viewer_left");
    auto closed = next_event<event::Closed>(events, 30s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "viewer_left");
  }

  // Second session: the host stops.
  {
    core::viewer::EventSender events;
    auto r = connect_with_password(host, events, viewer_key);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(host.next<HostEvent::SessionStarted>(30s));
    host.handle->stop();
    auto closed = next_event<event::Closed>(events, 30s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "host_disconnected");
  }
  // Neither end panicked on either side.
  EXPECT_EQ(PanicLines::in(log), std::vector<std::string>{});
}

// A host that sends its sound on the session stream, in real time: 1.5 s of a 1 kHz tone in
// 20 ms packets of 48 kHz stereo. The viewer plays it with the speaker's player.
TEST(ViewerLive, SoundOnTheStreamReachesTheSpeaker) {
  LogCapture log;
  viewer_test::ScriptedHost h({.password = "pw"});
  base::Channel<bool> go;
  auto sent = std::make_shared<std::atomic<bool>>(false);
  h.serve([go, sent](viewer_test::HostEnd& e) mutable -> base::Task<void> {
    proto::HostMsg accepted{proto::HostMsg::Accepted{}};
    (void)co_await e.send(std::move(accepted));
    constexpr std::size_t frames = 960;
    core::audio::StepState st{};
    asio::steady_timer pace(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t n = 0; n < 75; ++n) {
      std::vector<std::int16_t> pcm(frames * 2);
      for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(n * frames + i) / 48000.0;
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * t));
      }
      proto::HostMsg sound{proto::HostMsg::Audio{proto::AudioPacket{48000, 2, core::audio::encode_from(pcm, 2, st)}}};
      (void)co_await e.send(std::move(sound));
      next += 20ms;
      pace.expires_at(next);
      co_await pace.async_wait(asio::use_awaitable);
    }
    sent->store(true);
    (void)co_await go.recv();
    proto::HostMsg bye{proto::HostMsg::Bye{}};
    (void)co_await e.send(std::move(bye));
    co_await e.drain();
  });
  auto seams = h.seams();
  seams.session.stream_player = {};  // the speaker's player
  auto o = h.options();
  o.password = "pw";
  core::viewer::EventSender events;
  auto f = h.connect(events, std::move(o), std::move(seams));
  auto r = viewer_test::ScriptedHost::outcome(f);
  ASSERT_TRUE(r && *r);

  const auto speaker = g_dir / "speaker.raw";
  EXPECT_TRUE(live_test::poll(
      [&] { return sent->load() && fs::exists(speaker) && fs::file_size(speaker) > 48000 * 4 / 2; }, 30s))
      << "no stream sound played";
  EXPECT_NEAR(tone_hz(speaker), 1000.0, 50.0);
  EXPECT_FALSE(log.contains("cannot play host sound"));

  go.try_send(true);
  auto closed = live_test::poll(
      [&]() -> std::optional<event::Closed> {
        // The teardown's bounded waits run on the host's virtual clock.
        if (h.clock.asked(h.vclock.now() + 1s)) h.vclock.advance(1s);
        while (auto e = events.try_recv())
          if (auto* c = std::get_if<event::Closed>(&*e)) return *c;
        return std::nullopt;
      },
      30s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "host_disconnected");
}

}  // namespace

// The session's sound in a real session: host::start on rendezvous-lab, a viewer admitted by the
// local user over loopback QUIC with the program's full session kit, and real ALSA in user space:
// a test configuration (through ALSA_CONFIG_PATH) of `file` PCMs whose inputs are sox tones
// stands in for the monitor input, the microphone and the speaker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/host/kit/kit.hpp"
#include "core/host/session/session.hpp"
#include "core/host/shared.hpp"
#include "core/session/sound_sender.hpp"
#include "testing/far_side_viewer.hpp"
#include "core/host/sound/voice.hpp"
#include "core/sound/adpcm.hpp"
#include "core/sound/capture.hpp"
#include "testing/tone.hpp"
#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
namespace audio = core::audio;
namespace fs = std::filesystem;
using core::host::HostEvent;
using core::host::SoundItem;
using core::host::SoundStream;
using proto::HostMsg;
using proto::ViewerMsg;
using viewer_test::HostLab;
using viewer_test::Link;
using viewer_test::Plan;

namespace {

fs::path g_dir;

std::string capture_pcm(const std::string& infile, const std::string& hint) {
  return "{ type asym capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" + infile +
         "\" format \"raw\" } hint { show on description \"" + hint + "\" } }\n";
}

// A microphone (440 Hz), a monitor input (1 kHz) when asked for, and a speaker file.
void configure(bool monitor) {
  const auto d = g_dir.string();
  std::string body = "pcm.null { type null }\n";
  body += "pcm.mic " + capture_pcm(d + "/mic.raw", "Built-in Microphone\nAnalog Stereo");
  if (monitor) body += "pcm.sysmon " + capture_pcm(d + "/system.raw", "Built-in Audio\nMonitor of Built-in Audio");
  body += "pcm.speaker { type asym playback.pcm { type file slave.pcm \"null\" file \"" + d +
          "/speaker.raw\" format \"raw\" } hint { show on description \"Test Speaker\" } }\n";
  body += "pcm.!default { type asym playback.pcm \"speaker\" capture.pcm \"mic\" }\n";
  const auto path = g_dir / (monitor ? "asound-monitor.conf" : "asound-plain.conf");
  std::ofstream(path) << body;
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

class AlsaEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    char tmpl[] = "/tmp/tl-host-sound-e2e-XXXXXX";
    g_dir = mkdtemp(tmpl);
    for (auto [file, hz] : {std::pair{"mic.raw", 440}, std::pair{"system.raw", 1000}}) {
      const auto cmd = "sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + (g_dir / file).string() + " synth 30 sine " +
                       std::to_string(hz) + " gain -6";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  void TearDown() override { fs::remove_all(g_dir); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

// What the viewer heard of the host's system sound.
struct Heard {
  std::mutex m;
  std::vector<proto::AudioPacket> main;
  void add(proto::AudioPacket p) {
    std::lock_guard l(m);
    main.push_back(std::move(p));
  }
  std::size_t count() {
    std::lock_guard l(m);
    return main.size();
  }
  double hz() {
    std::lock_guard l(m);
    std::vector<std::int16_t> pcm;
    std::uint32_t rate = 0;
    std::size_t ch = 1;
    for (const auto& p : main) {
      auto d = audio::decode(p.data, p.channels);
      pcm.insert(pcm.end(), d.begin(), d.end());
      rate = p.sample_rate;
      ch = p.channels;
    }
    return rate ? tl_test::tone_hz(pcm, ch, rate) : 0.0;
  }
};

// The viewer's datagram side: keeps the host's system sound and, when asked, sends its own
// microphone (the 440 Hz input) as main sound.
base::Task<void> hear_and_speak(core::quic::Connection c, proto::secure::DatagramOpener opener,
                                proto::secure::DatagramSealer sealer, std::shared_ptr<Heard> heard, bool speak) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<base::Result<audio::Capture>> mic;
  if (speak) {
    base::Channel<SoundItem> sound(core::host::kSoundQueue);
    mic = audio::Capture::start(audio::Source::microphone("mic"), core::host::sound_sink(sound, SoundStream::Main));
    base::spawn_logged(ex,
                       core::road::send_sound(core::road::datagram_out(c), core::road::shared_sealer(std::move(sealer)),
                                              sound, nullptr, base::Clock::real()),
                       "viewer microphone");
  }
  for (;;) {
    auto d = co_await c.read_datagram();
    if (!d) co_return;
    auto plain = opener.open(*d);
    if (!plain) continue;
    if (auto sd = proto::session::read_sound(*plain); sd && !sd->mic) heard->add(std::move(sd->packet));
  }
}

// The left channel of the speaker file.
std::vector<std::int16_t> speaker_left() {
  std::ifstream in(g_dir / "speaker.raw", std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> left;
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
    std::int16_t v = 0;
    std::memcpy(&v, b.data() + i, 2);
    left.push_back(v);
  }
  return left;
}

struct Session {
  std::shared_ptr<Link> link = std::make_shared<Link>();
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::optional<HostLab> lab;
  std::future<viewer_test::Visit> visit;

  Session(proto::Permissions perms, bool speak) {
    auto kit = std::make_shared<core::host::SessionKit>();
    kit->macs = [] { return std::vector<core::wol::Mac>{}; };
    // No screen here: this session is about sound.
    kit->parts = {core::host::sound_part()};
    lab.emplace(HostLab::Options{.password = std::nullopt, .hand_off = core::host::session_hand_off(kit)});
    Plan plan;
    plan.link = link;
    plan.datagrams = [heard = heard, speak](core::quic::Connection c, proto::secure::DatagramOpener o,
                                            proto::secure::DatagramSealer s) {
      return hear_and_speak(std::move(c), std::move(o), std::move(s), heard, speak);
    };
    visit = lab->join(plan, perms).visit;
  }
  std::size_t count_of(bool (*is)(const HostMsg&)) {
    auto all = link->after_accepted();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), is));
  }
  // Ends the session with Bye; its summary.
  core::host::SessionSummary end() {
    link->say.try_send(ViewerMsg::Bye{});
    auto ended = lab->next<HostEvent::SessionEnded>();
    EXPECT_TRUE(ended);
    link->say.close();
    (void)lab->finish(visit);
    return ended ? ended->summary : core::host::SessionSummary{};
  }
};

bool unavailable(const HostMsg& m) { return m.is<HostMsg::AudioUnavailable>(); }

TEST(SessionSound, SystemSoundReachesTheViewer) {
  LogCapture log;
  configure(true);
  Session s(proto::Permissions{.sound = true}, false);
  s.link->say.try_send(ViewerMsg::HostAudio{true});
  EXPECT_TRUE(tl_test::eventually([&] { return s.heard->count() >= 60; }, 30s));
  EXPECT_NEAR(s.heard->hz(), 1000.0, 50.0);
  EXPECT_EQ(s.count_of(unavailable), 0u);
  const auto summary = s.end();
  EXPECT_TRUE(summary.sound);
  EXPECT_FALSE(summary.microphone);
  // The host microphone is off again after the session.
  EXPECT_FALSE(s.lab->shared().voice.value().on);
}

TEST(SessionSound, NoMonitorInputIsToldEachTime) {
  LogCapture log;
  configure(false);
  Session s(proto::Permissions{.sound = true}, false);
  s.link->say.try_send(ViewerMsg::HostAudio{true});
  ASSERT_TRUE(tl_test::eventually([&] { return s.count_of(unavailable) == 1; }, 30s));
  s.link->say.try_send(ViewerMsg::HostAudio{false});
  s.link->say.try_send(ViewerMsg::HostAudio{true});
  EXPECT_TRUE(tl_test::eventually([&] { return s.count_of(unavailable) == 2; }, 30s));
  EXPECT_FALSE(s.end().sound);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[host] system sound unavailable: ") != std::string::npos; }),
            2);
}

TEST(SessionSound, TheViewersMicrophoneIsPlayedOnlyWithThePermission) {
  struct Row {
    const char* what;
    bool permission;
  };
  for (const Row row : {Row{"microphone", true}, Row{"no microphone permission", false}}) {
    SCOPED_TRACE(row.what);
    LogCapture log;
    configure(true);
    fs::remove(g_dir / "speaker.raw");
    Session s(proto::Permissions{.microphone = row.permission}, true);
    if (row.permission) {
      // Wait until the speaker has played a good stretch past its fade-in.
      EXPECT_TRUE(tl_test::eventually([&] { return speaker_left().size() > 48000; }, 30s));
    } else {
      EXPECT_FALSE(tl_test::eventually([&] { return fs::exists(g_dir / "speaker.raw"); }, 1s));
    }
    const auto summary = s.end();
    EXPECT_EQ(summary.microphone, row.permission);
    if (row.permission) {
      auto left = speaker_left();
      std::size_t at = 0;
      while (at < left.size() && std::abs(left[at]) < 3000) ++at;
      ASSERT_GT(left.size(), at + 2400 + 9600);
      std::vector<std::int16_t> part(left.begin() + static_cast<std::ptrdiff_t>(at + 2400),
                                     left.begin() + static_cast<std::ptrdiff_t>(at + 2400 + 9600));
      EXPECT_NEAR(tl_test::tone_hz(part, 1, 48000), 440.0, 25.0);
    }
  }
}

}  // namespace

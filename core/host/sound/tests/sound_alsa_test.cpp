// The session's own sound on real ALSA in user space: a test configuration of `file` and
// `null` PCMs (through ALSA_CONFIG_PATH) stands in for the monitor input, microphones and the
// speaker; captures and players are the real ones.
#include "core/host/sound/voice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "core/host/tests/host_fixture.hpp"
#include "core/session/datagram_reader.hpp"
#include "core/session/sound_sender.hpp"
#include "core/net/datagram_socket.hpp"
#include "core/net/transport.hpp"
#include "core/sound/adpcm.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"
#include "testing/tone.hpp"

using namespace std::chrono_literals;
namespace audio = core::audio;
namespace fs = std::filesystem;
using core::road::SoundItem;
using core::road::SoundStream;

namespace {

fs::path g_dir;
int g_serial = 0;

std::string capture_pcm(const std::string& infile, const std::string& hint) {
  return "{ type asym capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" + infile +
         "\" format \"raw\" } hint { show on description \"" + hint + "\" } }\n";
}

void use_config(const std::string& body) {
  const auto path = g_dir / ("asound-" + std::to_string(++g_serial) + ".conf");
  std::ofstream(path) << "pcm.null { type null }\n" << body;
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

// A microphone (440 Hz), a monitor input (1 kHz) when asked for, and a speaker file.
void standard(bool monitor = true) {
  const auto d = g_dir.string();
  std::string body = "pcm.mic " + capture_pcm(d + "/mic.raw", "Built-in Microphone\nAnalog Stereo");
  if (monitor) body += "pcm.sysmon " + capture_pcm(d + "/system.raw", "Built-in Audio\nMonitor of Built-in Audio");
  body += "pcm.speaker { type asym playback.pcm { type file slave.pcm \"null\" file \"" + d +
          "/speaker.raw\" format \"raw\" } hint { show on description \"Test Speaker\" } }\n";
  body += "pcm.!default { type asym playback.pcm \"speaker\" capture.pcm \"mic\" }\n";
  use_config(body);
}

class AlsaEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    char tmpl[] = "/tmp/tl-host-sound-XXXXXX";
    g_dir = mkdtemp(tmpl);
    const auto d = g_dir.string();
    for (auto [file, hz] : {std::pair{"mic.raw", 440}, std::pair{"system.raw", 1000}}) {
      const auto cmd = "sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + d + "/" + file + " synth 20 sine " +
                       std::to_string(hz) + " gain -6";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    standard();
  }
  void TearDown() override { fs::remove_all(g_dir); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

// The frequency of the sound in `items` of one stream.
double frequency_of(const std::vector<SoundItem>& items, SoundStream stream) {
  std::vector<std::int16_t> pcm;
  std::uint32_t rate = 0;
  std::size_t ch = 1;
  for (const auto& [s, p] : items) {
    if (s != stream) continue;
    auto d = audio::decode(p.data, p.channels);
    pcm.insert(pcm.end(), d.begin(), d.end());
    rate = p.sample_rate;
    ch = p.channels;
  }
  return rate ? tl_test::tone_hz(pcm, ch, rate) : 0.0;
}

// A session's sound parts with its own pool, the loop's state and the viewer's lane 0.
struct Rig {
  asio::io_context io;
  asio::thread_pool pool{2};
  base::VirtualClock clock;
  base::Channel<SoundItem> sound{core::road::kSoundQueue};
  std::pair<core::host::HostOutbox, core::outbox::Inbox<proto::HostMsg>> lanes = core::outbox::outbox<proto::HostMsg>();
  core::host::SessionState state{.out = lanes.first};
  std::atomic<int> starts{0};
  std::atomic<int> finished{0};  // starts that have returned
  // Gates for the capture starts, by start number; a start without a gate goes ahead.
  std::mutex gate_lock;
  std::map<int, std::shared_future<void>> gates;
  std::optional<core::host::SessionSound> session;

  Rig() {
    state.permissions.sound = true;
    state.permissions.microphone = true;
    state.clock = &clock;
    core::host::SoundParts parts;
    parts.blocking = pool.get_executor();
    parts.capture = [this](audio::Source source, audio::PacketSink sink) -> base::Result<audio::Capture> {
      const int n = ++starts;
      std::shared_future<void> gate;
      {
        std::lock_guard l(gate_lock);
        if (auto it = gates.find(n); it != gates.end()) gate = it->second;
      }
      if (gate.valid()) gate.wait();
      auto r = audio::Capture::start(std::move(source), std::move(sink));
      ++finished;
      return r;
    };
    session.emplace(sound, std::make_shared<std::atomic<float>>(1.0f), parts, clock);
  }
  ~Rig() {
    session.reset();
    pool.join();
  }
  void run(base::Task<void> t) {
    asio::co_spawn(io, std::move(t), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    settle();
  }
  void host_audio(bool on) { run(core::host::switch_system_sound(state, *session, on)); }
  // Runs the context until `done` holds, at most 10 s.
  template <typename P>
  bool until(P done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }
  void settle() {
    io.restart();
    io.poll();
  }
  // Lets continuations of pool work reach the context.
  void linger(std::chrono::milliseconds d = 100ms) {
    io.restart();
    io.run_for(d);
  }
  bool starting() { return session->system->lock()->starting; }
  bool capturing() { return session->system->lock()->capture.has_value(); }
  std::vector<proto::HostMsg> told() {
    std::vector<proto::HostMsg> out;
    while (auto m = lanes.second.try_next()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<SoundItem> drain() {
    std::vector<SoundItem> out;
    while (auto i = sound.try_recv()) out.push_back(std::move(*i));
    return out;
  }
};

bool all_unavailable(const std::vector<proto::HostMsg>& msgs, std::size_t n) {
  if (msgs.size() != n) return false;
  for (const auto& msg : msgs)
    if (!msg.is<proto::HostMsg::AudioUnavailable>()) return false;
  return true;
}

std::size_t count(const LogCapture& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace

TEST(SystemSound, MonitorInputSoundGoesToTheChannel) {
  standard();
  Rig rig;
  rig.host_audio(true);
  ASSERT_TRUE(rig.until([&] { return rig.capturing(); }));
  EXPECT_FALSE(rig.starting());
  EXPECT_TRUE(rig.state.cells->sound_sent.load());
  std::vector<SoundItem> items;
  ASSERT_TRUE(rig.until([&] {
    auto more = rig.drain();
    items.insert(items.end(), more.begin(), more.end());
    return items.size() >= 25;
  }));
  EXPECT_NEAR(frequency_of(items, SoundStream::Main), 1000.0, 30.0);
  EXPECT_TRUE(rig.told().empty());
  rig.host_audio(false);
  EXPECT_FALSE(rig.capturing());
}

TEST(SystemSound, NoMonitorInputIsToldEachTime) {
  standard(false);
  LogCapture log;
  Rig rig;
  for (int i = 1; i <= 2; ++i) {
    rig.host_audio(true);
    ASSERT_TRUE(rig.until([&] { return !rig.starting(); }));
    rig.settle();
    EXPECT_TRUE(all_unavailable(rig.told(), 1)) << i;
    EXPECT_EQ(count(log, "[host] system sound unavailable: "), std::size_t(i));
  }
  EXPECT_EQ(rig.starts.load(), 2);
  EXPECT_FALSE(rig.state.cells->sound_sent.load());
  standard();
}

TEST(SystemSound, WithoutThePermissionAtOnceAndWithoutAStart) {
  LogCapture log;
  Rig rig;
  rig.state.permissions.sound = false;
  rig.host_audio(true);
  EXPECT_TRUE(all_unavailable(rig.told(), 1));
  EXPECT_EQ(rig.starts.load(), 0);
  EXPECT_EQ(count(log, "[host]"), 0u);
}

TEST(SystemSound, OffBeforeTheStartEndsDiscardsTheCapture) {
  standard();
  Rig rig;
  std::promise<void> open;
  rig.gates[1] = open.get_future().share();
  rig.host_audio(true);
  ASSERT_TRUE(rig.until([&] { return rig.starts.load() == 1; }));
  rig.host_audio(false);
  EXPECT_FALSE(rig.starting());
  open.set_value();
  ASSERT_TRUE(rig.until([&] { return rig.finished.load() == 1; }));
  rig.linger();
  EXPECT_FALSE(rig.capturing());
  EXPECT_FALSE(rig.state.cells->sound_sent.load());
  EXPECT_TRUE(rig.told().empty());
  // The discarded capture has stopped: nothing more arrives.
  rig.drain();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.drain().empty());
}

TEST(SystemSound, OnOffOnKeepsOnlyTheSecondStart) {
  standard();
  Rig rig;
  std::promise<void> first;
  rig.gates[1] = first.get_future().share();
  rig.host_audio(true);
  ASSERT_TRUE(rig.until([&] { return rig.starts.load() == 1; }));
  rig.host_audio(false);
  rig.host_audio(true);
  ASSERT_TRUE(rig.until([&] { return rig.capturing(); }));
  EXPECT_EQ(rig.starts.load(), 2);
  first.set_value();
  ASSERT_TRUE(rig.until([&] { return rig.finished.load() == 2; }));
  rig.linger();
  EXPECT_TRUE(rig.capturing());
  EXPECT_FALSE(rig.starting());
  EXPECT_TRUE(rig.state.cells->sound_sent.load());
  EXPECT_TRUE(rig.told().empty());
}

TEST(SystemSound, TwoOnsMakeOneStart) {
  standard();
  Rig rig;
  rig.host_audio(true);
  rig.host_audio(true);
  ASSERT_TRUE(rig.until([&] { return rig.capturing(); }));
  rig.host_audio(true);
  rig.linger(50ms);
  EXPECT_EQ(rig.starts.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// The host microphone

namespace {

struct VoiceRig : Rig {
  base::Watch<core::host::VoiceSetting> setting;
  core::host::EventSender events{16};

  void start_voice() {
    core::host::SoundParts parts = session->parts;
    run(core::host::run_voice(setting, sound, events, parts));
  }
  std::size_t voice_failed() {
    std::size_t n = 0;
    while (auto e = events.try_recv()) n += e->is<core::host::HostEvent::VoiceFailed>();
    return n;
  }
  std::vector<SoundItem> collect(std::size_t n) {
    std::vector<SoundItem> items;
    (void)until([&] {
      auto more = drain();
      items.insert(items.end(), more.begin(), more.end());
      return items.size() >= n;
    });
    return items;
  }
};

}  // namespace

TEST(HostMicrophone, FollowsTheSettingAndCarriesTheMicrophone) {
  standard();
  VoiceRig rig;
  rig.start_voice();
  rig.linger(50ms);
  EXPECT_EQ(rig.starts.load(), 0);  // off: nothing starts
  rig.setting.set({.on = true, .device = "mic"});
  ASSERT_TRUE(rig.until([&] { return rig.finished.load() == 1; }));
  auto items = rig.collect(25);
  ASSERT_GE(items.size(), 25u);
  for (const auto& [stream, p] : items) EXPECT_EQ(stream, SoundStream::Voice);
  EXPECT_NEAR(frequency_of(items, SoundStream::Voice), 440.0, 20.0);
  // Off stops it: nothing more arrives.
  rig.setting.set({.on = false, .device = "mic"});
  rig.linger(100ms);
  rig.drain();
  rig.linger(100ms);
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.voice_failed(), 0u);
}

TEST(HostMicrophone, UnknownNameFallsBackToTheDefaultInput) {
  standard();
  VoiceRig rig;
  rig.start_voice();
  rig.setting.set({.on = true, .device = "Microphone that was unplugged"});
  auto items = rig.collect(10);
  EXPECT_GE(items.size(), 10u);
  EXPECT_EQ(rig.voice_failed(), 0u);
}

TEST(HostMicrophone, NoInputDeviceIsLoggedAndReported) {
  LogCapture log;
  use_config("pcm.broken { type file slave.pcm \"null\" \n }}} not a configuration {\n");
  VoiceRig rig;
  rig.start_voice();
  rig.setting.set({.on = true, .device = std::nullopt});
  ASSERT_TRUE(rig.until([&] { return rig.finished.load() == 1; }));
  rig.linger(50ms);
  EXPECT_EQ(count(log, "[host] microphone: "), 1u);
  EXPECT_EQ(rig.voice_failed(), 1u);
  standard();
}

TEST(HostMicrophone, EndsWhenTheSettingGoes) {
  standard();
  bool ended = false;
  {
    VoiceRig rig;
    auto setting = std::make_optional(base::Watch<core::host::VoiceSetting>(core::host::VoiceSetting{.on = true, .device = std::nullopt}));
    asio::co_spawn(rig.io, core::host::run_voice(*setting, rig.sound, rig.events, rig.session->parts),
                   [&](std::exception_ptr) { ended = true; });
    ASSERT_TRUE(rig.until([&] { return rig.finished.load() == 1; }));
    rig.linger(50ms);
    setting->close();
    ASSERT_TRUE(rig.until([&] { return ended; }));
    rig.drain();
    rig.linger(100ms);
    EXPECT_TRUE(rig.drain().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// The viewer's microphone on the stream

namespace {

proto::AudioPacket mic_packet() {
  std::vector<std::int16_t> pcm(960);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.0576));
  audio::StepState st{};
  return {48000, 1, audio::encode_from(pcm, 1, st)};
}

// The loop's sound messages, with the viewer-microphone player started on the test's context.
struct MicRig : Rig {
  int player_starts = 0;
  std::optional<base::Error> refuse;
  std::vector<audio::SharedPlayback> players;
  core::host::Handlers handlers;

  MicRig() {
    core::host::SoundParts parts = session->parts;
    parts.blocking = io.get_executor();
    parts.voice_player = [this]() -> base::Result<audio::Player> {
      ++player_starts;
      if (refuse) return base::fail(*refuse);
      auto pb = audio::make_playback(48000, 1, &clock);
      players.push_back(pb);
      return audio::Player::start_with([pb]() -> base::Result<audio::OpenedOutput> {
        return audio::OpenedOutput{audio::AnyStream{}, pb};
      });
    };
    auto volume = session->volume;
    session.reset();
    session.emplace(sound, volume, parts, clock);
    core::host::sound_handlers(handlers, [this](core::host::SessionState&) -> core::host::SessionSound& {
      return *session;
    });
  }
  void message(proto::ViewerMsg msg) {
    const auto tag = msg.index();
    asio::co_spawn(io, handlers.on[tag](state, std::move(msg)), [](std::exception_ptr e, core::host::Step) {
      if (e) std::rethrow_exception(e);
    });
    settle();
  }
  void audio_packet() { message(proto::ViewerMsg::Audio{mic_packet()}); }
};

}  // namespace

TEST(ViewerMicrophone, PacketsAreDroppedUntilThePlayerIsUp) {
  MicRig rig;
  rig.audio_packet();  // starts the player (run at once on this context), not played
  ASSERT_EQ(rig.player_starts, 1);
  EXPECT_EQ(rig.players.at(0)->lock()->queue.size(), 0u);
  rig.audio_packet();
  rig.audio_packet();
  EXPECT_EQ(rig.player_starts, 1);
  EXPECT_EQ(rig.players.at(0)->lock()->queue.size(), 2u * 960);
}

TEST(ViewerMicrophone, FailedStartIsRetriedAfterFiveSeconds) {
  LogCapture log;
  MicRig rig;
  rig.refuse = base::Error(std::make_error_code(std::errc::no_such_device), "audio playback did not start");
  rig.audio_packet();
  rig.audio_packet();  // takes the failure
  EXPECT_EQ(rig.player_starts, 1);
  EXPECT_EQ(count(log, "[host] cannot play viewer microphone: audio playback did not start"), 1u);
  rig.clock.advance(4999ms);
  rig.audio_packet();
  EXPECT_EQ(rig.player_starts, 1);
  rig.clock.advance(1ms);
  rig.refuse.reset();
  rig.audio_packet();
  EXPECT_EQ(rig.player_starts, 2);
  rig.audio_packet();
  EXPECT_EQ(rig.players.at(0)->lock()->queue.size(), 960u);
}

TEST(ViewerMicrophone, MutedViewerOrNoPermissionStartsNothing) {
  MicRig rig;
  rig.session->volume->store(0.0f);
  rig.audio_packet();
  rig.audio_packet();
  rig.session->volume->store(1.0f);
  rig.state.permissions.microphone = false;
  rig.audio_packet();
  EXPECT_EQ(rig.player_starts, 0);
}

TEST(SoundMessages, HostAudioAndStampsThroughTheHandlers) {
  standard();
  MicRig rig;
  EXPECT_FALSE(rig.state.cells->sound_stamps.load());
  rig.message(proto::ViewerMsg::SoundStamps{});
  EXPECT_TRUE(rig.state.cells->sound_stamps.load());
  rig.message(proto::ViewerMsg::HostAudio{true});
  ASSERT_TRUE(rig.until([&] { return rig.capturing(); }));
  rig.message(proto::ViewerMsg::HostAudio{false});
  EXPECT_FALSE(rig.capturing());
}

TEST(SoundMessages, SessionEndDiscardsAStartUnderWay) {
  standard();
  Rig rig;
  std::promise<void> open;
  rig.gates[1] = open.get_future().share();
  rig.host_audio(true);
  ASSERT_TRUE(rig.until([&] { return rig.starts.load() == 1; }));
  auto system = rig.session->system;
  rig.session.reset();  // the teardown
  open.set_value();
  ASSERT_TRUE(rig.until([&] { return rig.finished.load() == 1; }));
  rig.linger();
  EXPECT_FALSE(system->lock()->capture.has_value());
  EXPECT_FALSE(rig.state.cells->sound_sent.load());
}

// The part's stop: the sender, the host microphone and the system-sound start are the part's
// tasks, and its stop returns only once they have ended. Here the microphone's start is under
// way on the pool when the session stops; the stop waits for it to come back.
TEST(SoundPart, StopWaitsForAMicrophoneStartUnderWay) {
  asio::io_context io;
  asio::thread_pool pool{1};
  base::VirtualClock clock;
  core::host::EventSender events;
  auto shared = host_test::make_shared_state(clock, events);
  shared->voice.set(core::host::VoiceSetting{true, std::nullopt});
  auto alive = std::make_shared<int>(0);
  std::atomic<bool> entered{false}, returned{false};
  std::promise<void> release;
  auto gate = release.get_future().share();
  core::host::SoundParts parts;
  parts.capture = [alive, gate, &entered, &returned](audio::Source, audio::PacketSink) -> base::Result<audio::Capture> {
    entered = true;
    gate.wait();
    returned = true;
    return base::fail("no microphone here");
  };
  auto lanes = core::outbox::outbox<proto::HostMsg>();
  core::host::SessionState state{.shared = shared, .clock = &clock, .out = std::move(lanes.first)};
  core::host::SessionContext ctx{.executor = {},
                                 .blocking = pool,
                                 .connection = {},
                                 .state = state,
                                 .sealer = nullptr,
                                 .sound = base::Channel<SoundItem>(core::road::kSoundQueue),
                                 .video = base::Channel<proto::HostMsg>(4),
                                 .opener = std::nullopt,
                                 .chat = base::Channel<std::string>()};
  auto part = core::host::sound_part(parts)();
  const long before = alive.use_count();  // the test's and the part's
  std::thread releaser;
  auto body = [&]() -> base::Task<void> {
    ctx.executor = co_await asio::this_coro::executor;
    co_await part->start(ctx);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!entered) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_GT(alive.use_count(), before);
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
    co_await part->stop(ctx);
    EXPECT_TRUE(returned);
    EXPECT_EQ(alive.use_count(), before);
  };
  tl_test::run_threaded(io, body(), 20s);
  releaser.join();
}

// ---------------------------------------------------------------------------------------------
// Both directions over real loopback QUIC

namespace {

proto::secure::Key key_of(std::uint8_t seed) {
  proto::secure::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + seed);
  return k;
}

core::road::SoundSealer sealer_of(std::uint8_t seed) {
  return std::make_shared<base::Guarded<proto::secure::DatagramSealer>>("sealer",
                                                                       proto::secure::DatagramSealer(key_of(seed)));
}

// Waits for a real duration on the context.
base::Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The speaker file's left channel (48 kHz, 16-bit stereo).
std::vector<std::int16_t> speaker_left(const fs::path& file) {
  std::vector<std::int16_t> left;
  std::ifstream f(file, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (std::size_t i = 0; i + 3 < b.size(); i += 4) {
    std::int16_t v;
    std::memcpy(&v, b.data() + i, 2);
    left.push_back(v);
  }
  return left;
}

// Where the speaker's first loud stretch starts, past its fade-in.
std::size_t loud_start(const std::vector<std::int16_t>& left) {
  std::size_t at = 0;
  while (at < left.size() && std::abs(left[at]) < 3000) ++at;
  return at + 2400;
}

// The frames measured once the speaker has played its first loud stretch.
constexpr std::size_t kMeasured = 9600;

struct Quic {
  std::vector<SoundItem> at_viewer;  // host sound as the viewer opened it
  std::shared_ptr<std::atomic<bool>> heard = std::make_shared<std::atomic<bool>>(false);
};

base::Task<void> both_ways(asio::io_context& io, Quic& q) {
  namespace transport = core::transport;
  auto ex = co_await asio::this_coro::executor;
  auto udp = [&] {
    transport::udp::socket sock(io, transport::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return std::make_shared<transport::UdpDatagrams>(std::move(sock));
  };
  auto hs = udp();
  auto host_ep = transport::host_endpoint_on(hs, ex);
  auto viewer_ep = transport::viewer_endpoint_on(udp(), ex);
  if (!host_ep || !viewer_ep) throw std::runtime_error("endpoints");
  auto [h, v] = co_await (transport::host_accept(*host_ep) && transport::viewer_connect(*viewer_ep, hs->local_endpoint()));
  if (!h || !v) throw std::runtime_error("connect");
  core::quic::Connection host = *h, viewer = *v;

  // The host's system sound to the viewer; the viewer's microphone (its main sound) to the host.
  base::Channel<SoundItem> host_sound(core::road::kSoundQueue), viewer_sound(core::road::kSoundQueue);
  auto system = audio::Capture::start(audio::Source::system(), core::host::sound_sink(host_sound, SoundStream::Main));
  auto mic = audio::Capture::start(audio::Source::microphone("mic"), core::host::sound_sink(viewer_sound, SoundStream::Main));
  if (!system || !mic) throw std::runtime_error("captures");
  base::spawn_logged(ex, core::road::send_sound(core::road::datagram_out(host), sealer_of(1), host_sound, nullptr,
                                                base::Clock::real()), "host sound");
  base::spawn_logged(ex, core::road::send_sound(core::road::datagram_out(viewer), sealer_of(2), viewer_sound, nullptr,
                                                base::Clock::real()), "viewer sound");
  core::road::SoundIn in;
  in.next = core::road::datagrams_of(host);
  core::road::SoundHooks hooks;
  hooks.volume = std::make_shared<std::atomic<float>>(1.0f);
  hooks.heard = q.heard;
  base::spawn_logged(ex, core::road::route_datagrams(std::move(in), proto::secure::DatagramOpener(key_of(2)), hooks),
                     "host player");

  proto::secure::DatagramOpener opener(key_of(1));
  while (q.at_viewer.size() < 60) {
    auto d = co_await viewer.read_datagram();
    if (!d) throw std::runtime_error("viewer read");
    auto plain = opener.open(*d);
    if (!plain) continue;
    if (auto sd = proto::session::read_sound(*plain); sd && !sd->mic) q.at_viewer.emplace_back(SoundStream::Main, sd->packet);
  }
  // The viewer's microphone reaches the speaker at its own pace: wait until the measured
  // stretch has been played (a loaded machine can take several seconds).
  for (int i = 0; i < 200; ++i) {
    auto left = speaker_left(g_dir / "speaker.raw");
    if (left.size() > loud_start(left) + kMeasured) break;
    co_await pause(100ms);
  }
  system = base::fail(base::Error(std::make_error_code(std::errc::operation_canceled), "done"));
  mic = base::fail(base::Error(std::make_error_code(std::errc::operation_canceled), "done"));
  host_sound.close();
  viewer_sound.close();
  host.close();
  viewer.close();
  co_await pause(300ms);
}

}  // namespace

TEST(SoundOverQuic, SystemSoundToTheViewerAndTheViewersMicrophoneToTheSpeaker) {
  standard();
  const auto speaker = g_dir / "speaker.raw";
  fs::remove(speaker);
  asio::io_context io;
  Quic q;
  tl_test::run_threaded(io, both_ways(io, q), 30s);

  EXPECT_NEAR(frequency_of(q.at_viewer, SoundStream::Main), 1000.0, 30.0);
  EXPECT_TRUE(q.heard->load());
  // The speaker's file: 48 kHz, 16-bit stereo; measured in its first loud stretch.
  const auto left = speaker_left(speaker);
  const std::size_t at = loud_start(left);
  ASSERT_GT(left.size(), at + kMeasured) << "the speaker got " << left.size() << " frames";
  std::vector<std::int16_t> body(left.begin() + std::ptrdiff_t(at), left.begin() + std::ptrdiff_t(at + kMeasured));
  EXPECT_NEAR(tl_test::tone_hz(body, 1, 48000), 440.0, 30.0);
}

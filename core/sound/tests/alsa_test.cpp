// The sound layer on real ALSA in user space: a test configuration of `file` and `null` PCMs
// (set through ALSA_CONFIG_PATH) stands in for microphones, a monitor input and speakers.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include "core/sound/adpcm.hpp"
#include "core/sound/capture.hpp"
#include "core/sound/chime.hpp"
#include "core/sound/device.hpp"
#include "core/sound/player.hpp"
#include "testing/threads.hpp"

namespace audio = core::audio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path g_dir;
int g_config_serial = 0;

std::string capture_pcm(const std::string& infile) {
  return "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" + infile + "\" format \"raw\" }";
}
std::string playback_pcm(const std::string& file) {
  return "{ type file slave.pcm \"null\" file \"" + file + "\" format \"raw\" }";
}
std::string hint(const std::string& description) {
  return "hint { show on description \"" + description + "\" }";
}

// Writes a configuration under a new name and points ALSA at it; ALSA reloads on the change.
void use_config(const std::string& body) {
  const auto path = g_dir / ("asound-" + std::to_string(++g_config_serial) + ".conf");
  std::ofstream(path) << "pcm.null { type null }\n" << body;
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

std::string standard_config() {
  const auto d = g_dir.string();
  return "pcm.mic { type asym capture.pcm " + capture_pcm(d + "/mic.raw") + " " + hint("Built-in Microphone\nAnalog Stereo") + " }\n" +
         "pcm.headset { type asym capture.pcm " + capture_pcm(d + "/headset.raw") + " " + hint("USB Headset\nUSB Audio") + " }\n" +
         "pcm.twin1 { type asym capture.pcm \"null\" " + hint("Twin Mic") + " }\n" +
         "pcm.twin2 { type asym capture.pcm \"null\" " + hint("Twin Mic") + " }\n" +
         "pcm.loop { type asym capture.pcm \"null\" " + hint("Tessaline system sound") + " }\n" +
         "pcm.sysmon { type asym capture.pcm " + capture_pcm(d + "/system.raw") + " " + hint("Built-in Audio Analog Stereo\nMoNiToR of Built-in Audio") + " }\n" +
         "pcm.speaker { type asym playback.pcm " + playback_pcm(d + "/speaker.raw") + " " + hint("Test Speaker") + " }\n" +
         "pcm.headphones { type asym playback.pcm " + playback_pcm(d + "/headphones.raw") + " " + hint("Headphones") + " }\n" +
         "pcm.!default { type asym playback.pcm \"speaker\" capture.pcm \"mic\" }\n";
}

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

class AlsaEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    char tmpl[] = "/tmp/tl-alsa-XXXXXX";
    g_dir = mkdtemp(tmpl);
    const auto d = g_dir.string();
    // 48 kHz stereo 16-bit: what the test PCMs take by default.
    run("sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + d + "/headset.raw synth 10 sine 1000 gain -6");
    run("sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + d + "/mic.raw synth 10 sine 440 gain -6");
    run("sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + d + "/system.raw synth 10 sine 2000 gain -6");
    use_config(standard_config());
  }
  void TearDown() override { fs::remove_all(g_dir); }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

// Collects log lines while alive.
class LogCapture {
public:
  LogCapture() : old_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::string text() {
    spdlog::default_logger()->flush();
    return out_.str();
  }

private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> old_;
};

std::vector<std::int16_t> read_raw(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// Channel 0 of interleaved stereo, as floats.
std::vector<float> left(const std::vector<std::int16_t>& s) {
  std::vector<float> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = s[2 * i] / 32768.0f;
  return out;
}

double zero_crossing_hz(std::span<const float> x, double rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i)
    if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
  return crossings / 2.0 / (double(x.size()) / rate);
}

// Relative power of one frequency (Goertzel).
double power_at(std::span<const float> x, double f, double rate) {
  const double w = 2 * std::numbers::pi * f / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(x.size() * x.size());
}

struct Segment {
  double start, end;  // seconds
};

// Stretches where the sound is above -40 dB, joining gaps shorter than 15 ms.
std::vector<Segment> segments(const std::vector<float>& x, double rate) {
  std::vector<Segment> out;
  const std::size_t win = static_cast<std::size_t>(rate / 1000);
  bool on = false;
  double start = 0;
  for (std::size_t w = 0; w + win <= x.size(); w += win) {
    float peak = 0;
    for (std::size_t i = w; i < w + win; ++i) peak = std::max(peak, std::abs(x[i]));
    const double t = double(w) / rate;
    if (peak > 0.01f && !on) {
      on = true;
      start = t;
      if (!out.empty() && start - out.back().end < 0.015) {
        start = out.back().start;
        out.pop_back();
      }
    } else if (peak <= 0.01f && on) {
      on = false;
      out.push_back({start, t});
    }
  }
  if (on) out.push_back({start, double(x.size()) / rate});
  return out;
}

// Waits until the speaker file stops growing (its stream closed).
void wait_closed(const fs::path& p) {
  std::uintmax_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto now = fs::exists(p) ? fs::file_size(p) : 0;
    if (now == last && now > 0) return;
    last = now;
  }
}

}  // namespace

TEST(SoundDevices, ListsWithoutRepeatsOrOurOwnLoopback) {
  use_config(standard_config());
  EXPECT_EQ(audio::input_devices(), (std::vector<std::string>{"Built-in Microphone", "USB Headset", "Twin Mic",
                                                               "Built-in Audio Analog Stereo"}));
  EXPECT_EQ(audio::output_devices(), (std::vector<std::string>{"Test Speaker", "Headphones"}));
}

TEST(SoundDevices, MicrophoneByPcmNameByDisplayNameOrTheDefault) {
  use_config(standard_config());
  auto host = audio::Host::default_host();
  ASSERT_TRUE(host);
  EXPECT_EQ(audio::input_device(*host, "headset")->pcm_name(), "headset");
  EXPECT_EQ(audio::input_device(*host, "USB Headset")->pcm_name(), "headset");
  EXPECT_EQ(audio::input_device(*host, std::nullopt)->pcm_name(), "default");
  LogCapture log;
  EXPECT_EQ(audio::input_device(*host, "Gone \"Mic\"")->pcm_name(), "default");
  EXPECT_EQ(log.text(), "[audio] microphone \"Gone \\\"Mic\\\"\" not found, using the default\n");
  // A speaker is no microphone.
  EXPECT_EQ(audio::input_device(*host, "Test Speaker")->pcm_name(), "default");

  auto desc = audio::input_device(*host, "headset")->description();
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->name, "USB Headset");
  EXPECT_EQ(desc->lines, (std::vector<std::string>{"USB Headset", "USB Audio"}));
}

TEST(SoundDevices, MonitorFoundInAnyLetterCaseOrByPcmName) {
  use_config(standard_config());
  auto host = audio::Host::default_host();
  ASSERT_TRUE(host);
  EXPECT_EQ(audio::monitor_device(*host)->pcm_name(), "sysmon");

  use_config("pcm.mic { type asym capture.pcm \"null\" " + hint("Microphone") + " }\n" +
             "pcm.out_Monitor_0 { type asym capture.pcm \"null\" " + hint("Loopback of the speakers") + " }\n");
  host = audio::Host::default_host();
  EXPECT_EQ(audio::monitor_device(*host)->pcm_name(), "out_Monitor_0");

  use_config("pcm.mic { type asym capture.pcm \"null\" " + hint("Microphone") + " }\n" +
             "pcm.spk { type asym playback.pcm \"null\" " + hint("Monitor speakers") + " }\n");
  host = audio::Host::default_host();
  EXPECT_FALSE(audio::monitor_device(*host));
  auto cap = audio::Capture::start(audio::Source::system(), [](audio::Packet) {});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), "system sound needs a monitor input device on Linux");
  use_config(standard_config());
}

TEST(SoundDevices, SpeakerSettingCountsEveryChange) {
  const auto before = audio::OUTPUT_GENERATION.load();
  audio::set_output_device("Headphones");
  audio::set_output_device("Headphones");
  EXPECT_EQ(audio::OUTPUT_GENERATION.load(), before + 2);
  EXPECT_EQ(*audio::OUTPUT_DEVICE.lock(), "Headphones");
  audio::set_output_device(std::nullopt);
  EXPECT_FALSE(*audio::OUTPUT_DEVICE.lock());
}

namespace {

struct Packets {
  std::mutex m;
  std::vector<audio::Packet> got;
  std::size_t count() {
    std::lock_guard l(m);
    return got.size();
  }
  bool wait_for(std::size_t n) {
    for (int i = 0; i < 200 && count() < n; ++i) std::this_thread::sleep_for(50ms);
    return count() >= n;
  }
};

}  // namespace

TEST(SoundCapture, MicrophoneSineArrivesAsPackets) {
  use_config(standard_config());
  // The sink outlives the test body: a dropped capture stops on its own thread, later.
  auto shared = std::make_shared<Packets>();
  auto& packets = *shared;
  {
    LogCapture log;
    auto cap = audio::Capture::start(audio::Source::microphone("USB Headset"), [shared](audio::Packet p) {
      std::lock_guard l(shared->m);
      shared->got.push_back(std::move(p));
    });
    ASSERT_TRUE(cap) << cap.error().message();
    ASSERT_TRUE(packets.wait_for(25));
    EXPECT_NE(log.text().find("[audio] capturing Microphone(Some(\"USB Headset\")) (USB Headset) 48000 Hz 2 ch"),
              std::string::npos)
        << log.text();
  }
  // Dropped: the stream closes shortly and no packet follows.
  std::size_t after_stop = packets.count();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(300ms);
    if (packets.count() == after_stop) break;
    after_stop = packets.count();
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(packets.count(), after_stop);

  std::vector<audio::Packet> got;
  {
    std::lock_guard l(packets.m);
    got = packets.got;
  }
  std::vector<float> pcm;
  for (auto& p : got) {
    EXPECT_EQ(p.sample_rate, 48000u);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.data.size(), 967u);
    auto s = audio::decode(p.data, 2);
    for (std::size_t i = 0; i < s.size(); i += 2) pcm.push_back(s[i] / 32768.0f);
  }
  ASSERT_GE(pcm.size(), 24000u);
  EXPECT_NEAR(zero_crossing_hz(pcm, 48000), 1000.0, 10.0);
  EXPECT_GT(power_at(pcm, 1000, 48000), 100 * power_at(pcm, 1500, 48000));
}

TEST(SoundCapture, SystemSoundFromTheMonitorInput) {
  use_config(standard_config());
  auto shared = std::make_shared<Packets>();
  auto& packets = *shared;
  auto cap = audio::Capture::start(audio::Source::system(), [shared](audio::Packet p) {
    std::lock_guard l(shared->m);
    shared->got.push_back(std::move(p));
  });
  ASSERT_TRUE(cap) << cap.error().message();
  ASSERT_TRUE(packets.wait_for(10));
  std::vector<std::int16_t> s;
  {
    std::lock_guard l(packets.m);
    s = audio::decode(packets.got[5].data, 2);
  }
  std::vector<float> x;
  for (std::size_t i = 0; i < s.size(); i += 2) x.push_back(s[i] / 32768.0f);
  EXPECT_NEAR(zero_crossing_hz(x, 48000), 2000.0, 60.0);
}

namespace {

std::vector<audio::Packet> sine_packets(double hz, int count) {
  std::vector<audio::Packet> out;
  audio::StepState st{};
  std::size_t n = 0;
  for (int k = 0; k < count; ++k) {
    std::vector<std::int16_t> pcm(960 * 2);
    for (std::size_t f = 0; f < 960; ++f, ++n) {
      const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * double(n) / 48000));
      pcm[2 * f] = pcm[2 * f + 1] = v;
    }
    out.push_back({48000, 2, audio::encode_from(pcm, 2, st)});
  }
  return out;
}

// sox's rough frequency estimate of a stretch of a raw 48 kHz stereo 16-bit file.
double sox_frequency(const fs::path& raw, double from, double length) {
  const std::string cmd = fmt::format("sox -t raw -r 48000 -c 2 -b 16 -e signed {} -n trim {} {} remix 1 stat 2>&1",
                                      raw.string(), from, length);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[256];
  double hz = 0;
  while (fgets(line, sizeof line, p)) {
    if (std::strncmp(line, "Rough   frequency:", 18) == 0) hz = std::atof(line + 18);
  }
  pclose(p);
  return hz;
}

}  // namespace

TEST(SoundPlayback, PlayerPlaysIntoTheChosenSpeaker) {
  use_config(standard_config());
  const auto file = g_dir / "headphones.raw";
  audio::set_output_device("Headphones");
  double left_queued = 0;
  {
    auto player = audio::Player::start();
    ASSERT_TRUE(player) << player.error().message();
    EXPECT_EQ(player->rate(), 48000u);
    EXPECT_EQ(player->channels(), 2u);
    const auto start = std::chrono::steady_clock::now();
    auto packets = sine_packets(1000, 50);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::this_thread::sleep_until(start + i * 20ms);
      EXPECT_EQ(player->push_inner(packets[i]), 20u);
    }
    // Until the queue has played out, or stays held: after an underrun the player waits for its
    // target depth again (up to 300 ms on a busy machine), so a stream's last stretch below it is
    // never played. What stays queued is counted with what was heard.
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      {
        auto pb = player->playback()->lock();
        const bool played_out = pb->queue.empty() && (!pb->heard_until || pb->clock->now() >= *pb->heard_until);
        const bool held = pb->refilling && pb->queued_frames() < pb->depth_ms() * pb->fpm();
        if (played_out || held || std::chrono::steady_clock::now() > until) {
          left_queued = static_cast<double>(pb->queued_frames()) / pb->rate;
          break;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
  }
  audio::set_output_device(std::nullopt);
  wait_closed(file);
  const auto x = left(read_raw(file));
  const auto segs = segments(x, 48000);
  ASSERT_FALSE(segs.empty());
  // About a second of sound with what the player held back at the end (underruns on a busy
  // machine split it, but the total stays).
  double total = 0;
  for (auto& s : segs) total += s.end - s.start;
  EXPECT_GT(total + left_queued, 0.7) << total << " s heard, " << left_queued << " s held back";
  EXPECT_LT(total, 1.05);
  // Measured inside the longest unbroken stretch.
  const auto longest = *std::max_element(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) {
    return a.end - a.start < b.end - b.start;
  });
  ASSERT_GT(longest.end - longest.start, 0.2);
  EXPECT_NEAR(sox_frequency(file, longest.start + 0.02, 0.15), 1000.0, 20.0);
  std::span<const float> body(x.data() + std::size_t((longest.start + 0.02) * 48000), 7200);
  EXPECT_NEAR(zero_crossing_hz(body, 48000), 1000.0, 10.0);
}

TEST(SoundPlayback, UnknownSpeakerFallsBackToTheDefault) {
  use_config(standard_config());
  audio::set_output_device("Gone Speaker");
  LogCapture log;
  auto opened = audio::open_playback();
  audio::set_output_device(std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_NE(log.text().find("[audio] speaker \"Gone Speaker\" not found, using the default\n"), std::string::npos);
  EXPECT_NE(log.text().find("[audio] playback 48000 Hz 2 ch\n"), std::string::npos);
  audio::close_stream(std::move(opened->first));
}

TEST(SoundPlayback, SlowDeviceFailsTheStartAndIsClosedOnceItOpens) {
  use_config(standard_config());
  std::weak_ptr<audio::PlaybackLock> opened_late;
  std::atomic<bool> opened{false};
  const auto t0 = std::chrono::steady_clock::now();
  auto player = audio::Player::start_with([&]() -> base::Result<audio::OpenedOutput> {
    std::this_thread::sleep_for(5500ms);
    auto out = audio::open_playback();
    if (out) opened_late = out->second;
    opened = true;
    return out;
  });
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().message(), "audio playback did not start");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  // The failed start waited for the opening (which uses this test's variables) to end and
  // for its stream to close.
  EXPECT_TRUE(opened);
  EXPECT_TRUE(opened_late.expired());
  EXPECT_EQ(tl_test::threads_named_settled("tessaline-audio", 0), 0u);
}

namespace {

// Plays through a fresh speaker file and returns its left channel once the chime closed it.
template <typename Start>
std::vector<float> chime_into_speaker(Start start) {
  const auto file = g_dir / "speaker.raw";
  fs::remove(file);
  start();
  wait_closed(file);
  return left(read_raw(file));
}

}  // namespace

TEST(Chimes, ShutterOnceThenTheStreamCloses) {
  use_config(standard_config());
  audio::Ringer chime;
  auto x = chime_into_speaker([&] { chime = audio::play_once(audio::Tone::Shutter, 1.0f); });
  // The file holds the tone exactly, sample for sample, after silence.
  const auto tone = audio::Tone(audio::Tone::Shutter).samples(48000, 2);
  auto first_sound = [](auto begin, auto end, std::size_t stride) {
    std::size_t i = 0;
    for (auto it = begin; it < end; it += static_cast<std::ptrdiff_t>(stride), ++i)
      if (std::abs(*it) > 1e-3f) return i;
    return i;
  };
  const std::size_t in_file = first_sound(x.begin(), x.end(), 1);
  const std::size_t in_tone = first_sound(tone.begin(), tone.end(), 2);
  ASSERT_GE(in_file, in_tone);
  const std::size_t offset = in_file - in_tone;
  EXPECT_GE(offset, 3840u);  // at least the 80 ms lead-in before it
  ASSERT_GE(x.size(), offset + 9600);
  for (std::size_t i = 0; i < 9600; ++i) ASSERT_NEAR(x[offset + i], tone[2 * i], 2.0f / 32768) << i;
  // Then it decays to silence and the stream closes after a short play-out.
  auto segs = segments(x, 48000);
  ASSERT_FALSE(segs.empty());
  EXPECT_LT(segs.back().end, double(offset + 9600) / 48000 + 0.01);
  EXPECT_LT(double(x.size()) / 48000 - double(offset + 9600) / 48000, 1.5);
}

TEST(Chimes, RepeatingRingbackUntilStopped) {
  use_config(standard_config());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  audio::Ringer chime;
  auto x = chime_into_speaker([&] {
    chime = audio::play(audio::Tone::Ringback, flag, true, 2.0f);
    std::this_thread::sleep_for(5500ms);  // between the second ring and the third
    flag->store(true);
  });
  auto segs = segments(x, 48000);
  ASSERT_EQ(segs.size(), 2u);
  for (auto& s : segs) EXPECT_NEAR(s.end - s.start, 1.0, 0.03);
  // Rings 3.5 s apart; the chime thread wakes every 50 ms, and a loaded machine adds more.
  EXPECT_GT(segs[1].start - segs[0].start, 3.35);
  EXPECT_LT(segs[1].start - segs[0].start, 3.8);
  std::span<const float> body(x.data() + std::size_t(segs[0].start * 48000) + 2400, 38400);
  EXPECT_NEAR(zero_crossing_hz(body, 48000), 425.0, 5.0);
  // Volume 2.0 plays at full scale: the tone's own 0.18.
  float peak = 0;
  for (float v : body) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.18f, 0.01f);
}

TEST(Chimes, DiallingThenRingTone) {
  use_config(standard_config());
  auto x = chime_into_speaker([] {
    auto ringer = audio::dial("10x9", audio::Tone::Ringback, 1.0f);
    std::this_thread::sleep_for(3000ms);
  });
  auto segs = segments(x, 48000);
  ASSERT_GE(segs.size(), 4u);
  // Digits 1 and 0 150 ms apart; "x" adds only 60 ms of silence before 9.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(segs[i].end - segs[i].start, 0.09, 0.015) << i;
  EXPECT_NEAR(segs[1].start - segs[0].start, 0.15, 0.01);
  EXPECT_NEAR(segs[2].start - segs[1].start, 0.21, 0.01);
  // Then 400 ms of silence and the ring tone; the chime thread wakes every 50 ms, and a loaded
  // machine adds more.
  EXPECT_GT(segs[3].start - segs[2].start, 0.15 + 0.4 - 0.01);
  EXPECT_LT(segs[3].start - segs[2].start, 0.15 + 0.4 + 0.35);
  EXPECT_NEAR(segs[3].end - segs[3].start, 1.0, 0.03);
  auto digit = [&](int i) {
    return std::span<const float>(x.data() + std::size_t((segs[i].start + 0.02) * 48000), 2400);
  };
  for (auto [i, row, col] : {std::tuple{0, 697.0, 1209.0}, std::tuple{1, 941.0, 1336.0}, std::tuple{2, 852.0, 1477.0}}) {
    const double on = std::min(power_at(digit(i), row, 48000), power_at(digit(i), col, 48000));
    EXPECT_GT(on, 20 * power_at(digit(i), 1100, 48000)) << i;
    EXPECT_GT(on, 20 * power_at(digit(i), 770, 48000)) << i;
  }
}

TEST(Chimes, VolumeZeroPlaysSilenceForTheSameTime) {
  use_config(standard_config());
  audio::Ringer chime;
  auto x = chime_into_speaker([&] { chime = audio::play_once(audio::Tone::Digital, 0.0f); });
  // The stream runs for the 0.5 s tone and the 0.2 s after it, all silent.
  EXPECT_GE(double(x.size()) / 48000, 0.5 + 0.2);
  EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; }));
}

TEST(Chimes, NoOutputDeviceIsLogged) {
  use_config("pcm.mic { type asym capture.pcm \"null\" " + hint("Microphone") + " }\n");
  LogCapture log;
  audio::play_with(audio::ChimeJob{"Chime", audio::Tone::Chime, std::nullopt, false, 1.0f,
                                   std::make_shared<std::atomic<bool>>(false)});
  EXPECT_EQ(log.text(), "[audio] Chime: no output device\n");
  use_config(standard_config());
}

TEST(SoundThreads, DroppingACaptureOrAChimeStopsAndJoinsItsThreads) {
  use_config(standard_config());
  {
    auto cap = audio::Capture::start(audio::Source::microphone(), [](audio::Packet) {});
    ASSERT_TRUE(cap);
    // The capture thread and the stream's thread, which it started.
    EXPECT_GE(tl_test::threads_named("tessaline-audio"), 1u);
  }
  EXPECT_EQ(tl_test::threads_named_settled("tessaline-audio", 0), 0u);
  {
    // Repeats until dropped; the drop comes while the thread waits between rings.
    auto ringer = audio::play(audio::Tone::Ringback, std::make_shared<std::atomic<bool>>(false), true, 1.0f);
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(tl_test::threads_named("tessaline-chime"), 1u);
  }
  EXPECT_EQ(tl_test::threads_named_settled("tessaline-chime", 0), 0u);
}

TEST(SoundDevices, UnreadableConfigurationMeansNoDevicesAndFailedStarts) {
  use_config("pcm.broken { type file slave.pcm \"null\" \n }}} this is not a configuration {\n");
  EXPECT_FALSE(audio::Host::default_host());
  EXPECT_TRUE(audio::input_devices().empty());
  EXPECT_TRUE(audio::output_devices().empty());
  auto cap = audio::Capture::start(audio::Source::microphone(), [](audio::Packet) {});
  EXPECT_FALSE(cap);
  auto player = audio::Player::start();
  EXPECT_FALSE(player);
  use_config(standard_config());
  EXPECT_TRUE(audio::Host::default_host());
}

namespace {

std::string format_config() {
  const auto d = g_dir.string();
  return standard_config() + "pcm.fmtout " + playback_pcm(d + "/fmt.raw") + "\n" + "pcm.fmtin " +
         capture_pcm(d + "/fmtin.raw") + "\n";
}

// One value of S written to the device as bytes: an Int24 travels in the low three bytes of
// a 32-bit word.
template <typename S>
std::vector<std::uint8_t> device_bytes(S v) {
  if constexpr (std::is_same_v<S, audio::Int24>) {
    const auto w = static_cast<std::uint32_t>(v.value) & 0xffffffu;
    return {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), 0};
  } else {
    std::vector<std::uint8_t> b(sizeof(S));
    std::memcpy(b.data(), &v, sizeof(S));
    return b;
  }
}

template <typename S>
void stream_round_trip(audio::SampleFormat format, S value) {
  SCOPED_TRACE(fmt::format("{}", format));
  const audio::StreamConfig cfg{2, 48000, format};
  const auto bytes = device_bytes(value);

  // Output: every sample the callback writes reaches the device as the format's bytes.
  fs::remove(g_dir / "fmt.raw");
  {
    audio::Device out("fmtout", std::nullopt, false, true);
    std::atomic<int> calls{0};
    auto stream = audio::build_output_stream<S>(
        out, cfg,
        [&](std::span<S> buf, const audio::CallbackInfo& info) {
          EXPECT_GE(info.stream, info.callback);
          std::fill(buf.begin(), buf.end(), value);
          ++calls;
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE(stream->play());
    for (int i = 0; i < 100 && calls < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stream->pause());
  }
  std::ifstream f(g_dir / "fmt.raw", std::ios::binary);
  std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GE(written.size(), 2 * bytes.size() * 480);
  for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], bytes[i % bytes.size()]) << i;

  // Input: the device's bytes arrive as the same value.
  {
    std::ofstream in(g_dir / "fmtin.raw", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 48000; ++i) in.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  audio::Device in("fmtin", std::nullopt, true, false);
  std::mutex m;
  std::vector<S> got;
  auto stream = audio::build_input_stream<S>(
      in, cfg,
      [&](std::span<const S> buf, const audio::CallbackInfo& info) {
        EXPECT_LE(info.stream, info.callback);
        std::lock_guard l(m);
        got.insert(got.end(), buf.begin(), buf.end());
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(stream->play());
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard l(m);
    if (got.size() >= 960) break;
  }
  ASSERT_TRUE(stream->pause());
  std::lock_guard l(m);
  ASSERT_GE(got.size(), 960u);
  for (auto& g : got) {
    if constexpr (std::is_same_v<S, audio::Int24>) {
      ASSERT_EQ(g.value, value.value);  // sign-extended from the 24 bits
    } else {
      ASSERT_EQ(g, value);
    }
  }
}

}  // namespace

TEST(SoundStreams, EverySampleFormatOnTheDevice) {
  use_config(format_config());
  stream_round_trip<std::int8_t>(audio::SampleFormat::I8, -100);
  stream_round_trip<std::int16_t>(audio::SampleFormat::I16, -12345);
  stream_round_trip<audio::Int24>(audio::SampleFormat::I24, audio::Int24{-1234567});
  stream_round_trip<std::int32_t>(audio::SampleFormat::I32, -123456789);
  stream_round_trip<std::uint8_t>(audio::SampleFormat::U8, 200);
  stream_round_trip<std::uint16_t>(audio::SampleFormat::U16, 54321);
  stream_round_trip<float>(audio::SampleFormat::F32, -0.375f);
  stream_round_trip<double>(audio::SampleFormat::F64, 0.123456789);

  audio::Device out("fmtout", std::nullopt, false, true);
  auto mismatch = audio::build_output_stream<float>(out, {2, 48000, audio::SampleFormat::I16},
                                                    [](std::span<float>, const audio::CallbackInfo&) {}, {});
  EXPECT_FALSE(mismatch);
  use_config(standard_config());
}

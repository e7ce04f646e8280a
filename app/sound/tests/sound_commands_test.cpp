// The sound commands through the program's dispatcher on real ALSA in user space: a configuration
// of `file` and `null` PCMs (set through ALSA_CONFIG_PATH) stands in for microphones and
// speakers; what a tone preview plays is read back from the speaker's file, and the microphone
// test's levels arrive as the program's own events.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/commands_settings.hpp"
#include "app/program/dispatch.hpp"
#include "app/tray/exit.hpp"
#include "app/shell/app.hpp"
#include "app/sound/commands.hpp"
#include "app/sound/meter.hpp"
#include "app/testing/command_client.hpp"
#include "app/sound/tones.hpp"
#include "base/runtime.hpp"
#include "core/host/handle.hpp"
#include "core/sound/device.hpp"
#include "core/viewer/handle.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/threads.hpp"
#include "testing/tone.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using core::audio::Tone;
using tl_test::CommandClient;

std::string pcm_hint(const std::string& description) {
  return "hint { show on description \"" + description + "\" }";
}
std::string capture_file(const fs::path& infile) {
  return "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" + infile.string() + "\" format \"raw\" }";
}
std::string playback_file(const fs::path& file) {
  return "{ type file slave.pcm \"null\" file \"" + file.string() + "\" format \"raw\" }";
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::vector<std::int16_t> read_samples(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> s(b.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// Stretches of the first channel (48 kHz stereo) louder than -40 dB, in seconds, with gaps
// under 15 ms joined.
struct Stretch {
  double start, end;
};
std::vector<Stretch> sounding(const std::vector<std::int16_t>& x) {
  std::vector<Stretch> out;
  const std::size_t frames = x.size() / 2, window = 48;
  bool on = false;
  double start = 0;
  for (std::size_t w = 0; w + window <= frames; w += window) {
    int peak = 0;
    for (std::size_t i = w; i < w + window; ++i) peak = std::max(peak, std::abs(int{x[2 * i]}));
    const double t = double(w) / 48000;
    if (peak > 328 && !on) {
      on = true;
      start = t;
      if (!out.empty() && start - out.back().end < 0.015) {
        start = out.back().start;
        out.pop_back();
      }
    } else if (peak <= 328 && on) {
      on = false;
      out.push_back({start, t});
    }
  }
  if (on) out.push_back({start, double(frames) / 48000});
  return out;
}

// The first channel of a stretch of a stereo recording.
std::vector<std::int16_t> stretch_of(const std::vector<std::int16_t>& x, double from, double to) {
  std::vector<std::int16_t> out;
  for (auto i = std::size_t(from * 48000); i < std::size_t(to * 48000) && 2 * i < x.size(); ++i)
    out.push_back(x[2 * i]);
  return out;
}

// sox's maximum amplitude of a raw 48 kHz stereo 16-bit file, 0 to 1.
double sox_peak(const fs::path& raw) {
  const std::string cmd = "sox -t raw -r 48000 -c 2 -b 16 -e signed '" + raw.string() + "' -n stat 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256];
  double peak = -1;
  while (std::fgets(line, sizeof line, p))
    if (std::strncmp(line, "Maximum amplitude:", 18) == 0) peak = std::atof(line + 18);
  ::pclose(p);
  return peak;
}

// Holds capture starts back until released; each start that got through is the real one, and
// the packets of each are counted on their way to the test's sink.
struct HeldStarts {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;
  std::vector<std::shared_ptr<std::atomic<std::size_t>>> packets;

  void install() {
    app::sound::sound_layer().start_capture = [this](core::audio::Source source, core::audio::PacketSink sink) {
      auto counted = std::make_shared<std::atomic<std::size_t>>(0);
      {
        std::unique_lock l(m);
        ++waiting;
        packets.push_back(counted);
        cv.notify_all();
        cv.wait(l, [&] { return open; });
      }
      return core::audio::Capture::start(std::move(source),
                                         [counted, sink = std::move(sink)](core::audio::Packet p) mutable {
                                           ++*counted;
                                           sink(std::move(p));
                                         });
    };
  }
  // The captures that deliver packets over `d`.
  std::size_t delivering(std::chrono::milliseconds d) {
    std::vector<std::size_t> before;
    {
      std::lock_guard l(m);
      for (const auto& p : packets) before.push_back(p->load());
    }
    std::this_thread::sleep_for(d);
    std::lock_guard l(m);
    std::size_t n = 0;
    for (std::size_t i = 0; i < before.size(); ++i) n += packets[i]->load() > before[i];
    return n;
  }
  bool wait_for(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

class SoundCommands : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    sh("sox -D -n -r 48000 -c 2 -b 16 -e signed -t raw '" + (dir_ / "loud.raw").string() +
       "' synth 30 square 0 vol -1 2>/dev/null");
    use_config(standard_config());
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_ / "config", std::nullopt),
                                             proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
    fs::create_directories(dir_ / "config");
    ASSERT_TRUE(app_.manage(state_));
    app_.listen(app::sound::mic_level_event, [this](const json& level) {
      std::lock_guard l(levels_mutex_);
      levels_.push_back(level);
    });
  }
  void TearDown() override {
    app::stop_mic_test(*state_);
    state_->tone_preview.lock()->reset();
    state_->viewer.lock()->reset();
    app::sound::sound_layer() = {};
    core::audio::set_output_device(std::nullopt);
    ScratchDir::TearDown();
  }

  std::string standard_config() const {
    return "pcm.quiet { type asym capture.pcm \"null\" " + pcm_hint("Quiet Mic") + " }\n" +
           "pcm.loud { type asym capture.pcm " + capture_file(dir_ / "loud.raw") + " " + pcm_hint("Loud Mic") + " }\n" +
           "pcm.speaker { type asym playback.pcm " + playback_file(speaker()) + " " + pcm_hint("Test Speaker") + " }\n" +
           "pcm.headphones { type asym playback.pcm " + playback_file(headphones()) + " " + pcm_hint("Headphones") +
           " }\n" + "pcm.!default { type asym playback.pcm \"speaker\" capture.pcm \"quiet\" }\n";
  }
  // Writes a configuration under a new name and points ALSA at it; ALSA reloads on the change.
  void use_config(const std::string& body) {
    const auto path = dir_ / ("asound-" + std::to_string(++configs_) + ".conf");
    std::ofstream(path) << "pcm.null { type null }\n" << body;
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }
  fs::path speaker() const { return dir_ / "speaker.raw"; }
  fs::path headphones() const { return dir_ / "headphones.raw"; }

  // Calls a command as the pages do, on the shared runtime, and waits for its answer while the
  // program's events are delivered.
  CommandClient::Sent start(std::string name, json args) {
    auto sent = CommandClient::make(std::move(name), std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(app::program_commands(), base::Runtime::shared().executor(), app_, sent.call));
    return sent;
  }
  tl_test::CommandAnswer answer(const CommandClient::Sent& sent) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pump();
      if (auto a = CommandClient::answer_of(sent)) return *a;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no answer to " << sent.state->command;
    return {};
  }
  tl_test::CommandAnswer call(std::string name, json args = json::object()) {
    return answer(start(std::move(name), std::move(args)));
  }
  static void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Delivers the program's events for `d`.
  static void pump_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      pump();
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<json> levels() {
    std::lock_guard l(levels_mutex_);
    return levels_;
  }
  void clear_levels() {
    std::lock_guard l(levels_mutex_);
    levels_.clear();
  }
  bool wait_levels(std::size_t n) {
    for (int i = 0; i < 2000 && levels().size() < n; ++i) pump_for(5ms);
    return levels().size() >= n;
  }
  bool testing() { return state_->mic_test.lock()->has_value(); }
  app::Settings stored() const { return app::settings::load(state_->settings_path); }

  // Waits until a speaker file has stopped growing (its stream closed); its samples.
  // What the speaker file holds once it has stopped growing; with `at_least` seconds of 48 kHz
  // stereo, not before it holds that much (a loaded machine can pause the player mid-tone).
  static std::vector<std::int16_t> played(const fs::path& file, double at_least = 0) {
    std::uintmax_t last = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(100ms);
      const auto now = fs::exists(file) ? fs::file_size(file) : 0;
      if (now == last && now > 0 && read_samples(file).size() >= static_cast<std::size_t>(at_least * 48000 * 2)) break;
      last = now;
    }
    return read_samples(file);
  }

  // Waits up to ten seconds for a speaker file to hold sound.
  static bool heard(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(file) && !sounding(read_samples(file)).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  int configs_ = 0;
  app::shell::Application app_{app::shell::Config{}, {"sound-commands-test"}};
  std::shared_ptr<app::AppState> state_;
  std::mutex levels_mutex_;
  std::vector<json> levels_;
};

// ---- device lists ----

TEST_F(SoundCommands, DeviceListsInTheLayersOrder) {
  EXPECT_EQ(call("audio_inputs").body, json({"Quiet Mic", "Loud Mic"}));
  EXPECT_EQ(call("audio_outputs").body, json({"Test Speaker", "Headphones"}));

  auto& layer = app::sound::sound_layer();
  layer.input_devices = []() -> std::vector<std::string> { throw std::runtime_error("no sound system"); };
  layer.output_devices = layer.input_devices;
  LogCapture log;
  for (const char* command : {"audio_inputs", "audio_outputs"}) {
    const auto a = call(command);
    EXPECT_TRUE(a.ok) << command;
    EXPECT_EQ(a.body, json::array()) << command;
  }
  EXPECT_TRUE(log.contains("no sound system"));
}

// ---- settings ----

TEST_F(SoundCommands, SettersStoreOrRefuse) {
  struct Case {
    const char* command;
    json args;
    json answer;  // null, or the error text
    json (*field)(const app::Settings&);
    json stored;  // after a null answer
  };
  auto sessions = [](const app::Settings& s) { return json(s.session_sounds); };
  auto incoming = [](const app::Settings& s) { return json(s.incoming_tone); };
  auto volume = [](const app::Settings& s) { return json(s.sound_volume); };
  const std::vector<Case> cases = {
      {"set_sound", {{"which", "sessionSounds"}, {"enabled", false}}, nullptr, sessions, false},
      {"set_sound", {{"which", "dialTones"}, {"enabled", false}}, nullptr,
       [](const app::Settings& s) { return json(s.dial_tones); }, false},
      {"set_sound", {{"which", "callSounds"}, {"enabled", false}}, nullptr,
       [](const app::Settings& s) { return json(s.call_sounds); }, false},
      {"set_sound", {{"which", "ringOnRequest"}, {"enabled", false}}, nullptr,
       [](const app::Settings& s) { return json(s.ring_on_request); }, false},
      {"set_sound", {{"which", "volume"}, {"enabled", false}}, "unknown sound volume", sessions, nullptr},
      {"set_tone", {{"which", "incoming"}, {"tone", "bell"}}, nullptr, incoming, "bell"},
      {"set_tone", {{"which", "outgoing"}, {"tone", "digital"}}, nullptr,
       [](const app::Settings& s) { return json(s.outgoing_tone); }, "digital"},
      {"set_tone", {{"which", "incoming"}, {"tone", "busy"}}, "unknown tone busy", incoming, nullptr},
      {"set_tone", {{"which", "Incoming"}, {"tone", "bell"}}, "unknown sound Incoming", incoming, nullptr},
      {"set_sound_volume", {{"volume", 250}}, nullptr, volume, 100},
      {"set_sound_volume", {{"volume", 0}}, nullptr, volume, 0},
      {"set_mic_device", {{"device", "Loud Mic"}}, nullptr,
       [](const app::Settings& s) { return json(s.mic_device.value_or("(none)")); }, "Loud Mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    *state_->settings.lock() = app::Settings{};
    fs::remove(state_->settings_path);
    const auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.answer.is_null());
    EXPECT_EQ(a.body, c.answer);
    if (c.answer.is_null()) {
      EXPECT_EQ(c.field(*state_->settings.lock()), c.stored);
      EXPECT_EQ(c.field(stored()), c.stored);
    } else {
      EXPECT_EQ(c.field(*state_->settings.lock()), c.field(app::Settings{})) << "nothing changed";
      EXPECT_FALSE(fs::exists(state_->settings_path)) << "nothing saved";
    }
  }
}

// A folder where settings.json belongs: every setter answers with the save's text and keeps the
// value in memory; the microphone's new choice goes no further.
TEST_F(SoundCommands, AFailedSaveKeepsTheValueInMemory) {
  fs::create_directories(state_->settings_path);
  const auto failed = app::save_settings(*state_);
  ASSERT_FALSE(failed);
  const std::string text = failed.error().message();
  struct Case {
    const char* command;
    json args;
    bool (*changed)(const app::Settings&);
  };
  const Case cases[] = {
      {"set_speaker_device", {{"device", "Headphones"}}, [](const app::Settings& s) { return s.speaker_device == "Headphones"; }},
      {"set_mic_device", {{"device", "Loud Mic"}}, [](const app::Settings& s) { return s.mic_device == "Loud Mic"; }},
      {"set_sound", {{"which", "callSounds"}, {"enabled", false}}, [](const app::Settings& s) { return !s.call_sounds; }},
      {"set_tone", {{"which", "outgoing"}, {"tone", "soft"}}, [](const app::Settings& s) { return s.outgoing_tone == "soft"; }},
      {"set_sound_volume", {{"volume", 7}}, [](const app::Settings& s) { return s.sound_volume == 7; }},
  };
  // A test on the default microphone keeps running.
  ASSERT_EQ(call("mic_test", {{"on", true}}).body, nullptr);
  const auto generation = state_->mic_test_generation.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, text);
    EXPECT_TRUE(c.changed(*state_->settings.lock()));
  }
  EXPECT_FALSE(*core::audio::OUTPUT_DEVICE.lock()) << "a speaker that was not saved is not applied";
  EXPECT_TRUE(testing());
  EXPECT_EQ(state_->mic_test_generation.load(), generation);
}

TEST_F(SoundCommands, RingToneAndGainFromTheSettings) {
  struct Case {
    const char* incoming_name;
    const char* outgoing_name;
    std::uint8_t volume;
    Tone incoming, outgoing;
    float gain;
  };
  const Case cases[] = {
      {"bell", "digital", 40, Tone::Bell, Tone::Digital, 0.4f},
      {"no such tone", "Chime", 100, Tone::Chime, Tone::Modem56k, 1.0f},
      {"busy", "connected", 250, Tone::Chime, Tone::Modem56k, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming_name);
    {
      auto s = state_->settings.lock();
      s->incoming_tone = c.incoming_name;
      s->outgoing_tone = c.outgoing_name;
      s->sound_volume = c.volume;
    }
    const auto [in_tone, in_gain] = app::sound_choice(*state_, true);
    const auto [out_tone, out_gain] = app::sound_choice(*state_, false);
    EXPECT_EQ(in_tone, c.incoming);
    EXPECT_EQ(out_tone, c.outgoing);
    EXPECT_FLOAT_EQ(in_gain, c.gain);
    EXPECT_FLOAT_EQ(out_gain, c.gain);
  }
}

TEST_F(SoundCommands, SessionSoundOnlyWhenSessionSoundsAreOn) {
  state_->settings.lock()->sound_volume = 30;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    fs::remove(speaker());
    state_->settings.lock()->session_sounds = on;
    app::session_sound(*state_, Tone::Connected);
    if (!on) {
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(fs::exists(speaker())) << "nothing played";
      continue;
    }
    const auto x = played(speaker());
    const auto heard = sounding(x);
    ASSERT_FALSE(heard.empty());
    // The tone's own peak at the outgoing call's gain.
    float own = 0;
    for (float v : Tone(Tone::Connected).samples(48000, 2)) own = std::max(own, std::abs(v));
    EXPECT_NEAR(sox_peak(speaker()), own * 0.3, 0.003);
  }
}

// ---- tone preview ----

TEST_F(SoundCommands, PreviewPlaysTheBusyToneOnceAtTheChosenVolume) {
  struct Case {
    int volume;
    double peak;  // the busy tone's own 0.12 at the preview's gain
  };
  for (const Case c : {Case{100, 0.12}, Case{255, 0.12}, Case{50, 0.06}}) {
    SCOPED_TRACE(c.volume);
    fs::remove(speaker());
    EXPECT_EQ(call("preview_tone", {{"tone", "busy"}, {"volume", c.volume}}).body, nullptr);
    const auto x = played(speaker(), 1.25);
    // Three bursts of 480 and 620 Hz, 0.25 s each, half a second apart: heard as 550 Hz.
    const auto bursts = sounding(x);
    ASSERT_EQ(bursts.size(), 3u);
    for (const auto& b : bursts) EXPECT_NEAR(b.end - b.start, 0.25, 0.02);
    EXPECT_NEAR(bursts[1].start - bursts[0].start, 0.5, 0.01);
    EXPECT_NEAR(bursts[2].start - bursts[1].start, 0.5, 0.01);
    EXPECT_NEAR(tl_test::tone_hz(stretch_of(x, bursts[0].start + 0.02, bursts[0].end - 0.02), 1, 48000), 550.0, 10.0);
    EXPECT_NEAR(sox_peak(speaker()), c.peak, 0.005);
  }
}

TEST_F(SoundCommands, ANewPreviewOrNoneStopsTheRunningOne) {
  // The second preview goes to the headphones, so that each file holds one preview.
  struct Case {
    const char* name;
    json next;  // the second call's tone
    bool plays;
  };
  const Case cases[] = {{"another tone", "digital", true}, {"no tone", nullptr, false}, {"unknown tone", "nope", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(speaker());
    fs::remove(headphones());
    ASSERT_EQ(call("set_speaker_device", {{"device", ""}}).body, nullptr);
    EXPECT_EQ(call("preview_tone", {{"tone", "melody"}, {"volume", 100}}).body, nullptr);
    // The second call comes once the melody is heard: opening the speaker may take a while.
    ASSERT_TRUE(heard(speaker()));
    ASSERT_EQ(call("set_speaker_device", {{"device", "Headphones"}}).body, nullptr);
    EXPECT_EQ(call("preview_tone", {{"tone", c.next}, {"volume", 100}}).body, nullptr);
    // The melody (two seconds) was cut short.
    const auto first = sounding(played(speaker()));
    ASSERT_FALSE(first.empty());
    EXPECT_LT(first.back().end - first.front().start, 1.2);
    EXPECT_EQ(state_->tone_preview.lock()->has_value(), c.plays);
    if (c.plays) {
      // Digital: four beeps of 1 kHz.
      const auto x = played(headphones());
      const auto beeps = sounding(x);
      ASSERT_EQ(beeps.size(), 4u);
      EXPECT_NEAR(tl_test::tone_hz(stretch_of(x, beeps[0].start, beeps[0].end), 1, 48000), 1000.0, 15.0);
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(fs::exists(headphones()));
    }
  }
}

TEST_F(SoundCommands, AnEmptySpeakerMeansTheDefaultFromNowOn) {
  ASSERT_EQ(call("set_speaker_device", {{"device", "Headphones"}}).body, nullptr);
  EXPECT_EQ(stored().speaker_device, "Headphones");
  ASSERT_EQ(call("set_speaker_device", {{"device", ""}}).body, nullptr);
  EXPECT_EQ(stored().speaker_device, std::nullopt);
  EXPECT_EQ(state_->settings.lock()->speaker_device, std::nullopt);
  fs::remove(speaker());
  fs::remove(headphones());
  ASSERT_EQ(call("preview_tone", {{"tone", "connected"}, {"volume", 100}}).body, nullptr);
  EXPECT_FALSE(sounding(played(speaker())).empty());
  EXPECT_FALSE(fs::exists(headphones()));
}

// ---- microphone test ----

TEST_F(SoundCommands, ASilentMicrophoneReportsZeroEveryFifthPacket) {
  // The packets the capture hands on, beside the events.
  auto packets = std::make_shared<std::atomic<std::size_t>>(0);
  app::sound::sound_layer().start_capture = [packets](core::audio::Source source, core::audio::PacketSink sink) {
    return core::audio::Capture::start(std::move(source), [packets, sink = std::move(sink)](core::audio::Packet p) mutable {
      ++*packets;
      sink(std::move(p));
    });
  };
  ASSERT_EQ(call("mic_test", {{"on", true}}).body, nullptr);
  ASSERT_TRUE(wait_levels(6));
  ASSERT_EQ(call("mic_test", {{"on", false}}).body, nullptr);
  EXPECT_FALSE(testing());
  pump_for(200ms);
  const auto got = levels();
  EXPECT_EQ(got.size(), packets->load() / 5);
  for (const auto& level : got) EXPECT_EQ(level, 0.0);
}

TEST_F(SoundCommands, AFullScaleNegativeSampleReportsExactlyOne) {
  state_->settings.lock()->mic_device = "Loud Mic";
  ASSERT_EQ(call("mic_test", {{"on", true}}).body, nullptr);
  ASSERT_TRUE(wait_levels(5));
  for (const auto& level : levels()) EXPECT_EQ(level, 1.0);
}

TEST_F(SoundCommands, OffBeforeTheCaptureStartedLeavesNoCapture) {
  HeldStarts held;
  held.install();
  auto on = start("mic_test", {{"on", true}});
  ASSERT_TRUE(held.wait_for(1));
  EXPECT_EQ(call("mic_test", {{"on", false}}).body, nullptr);
  held.release();
  EXPECT_EQ(answer(on).body, nullptr);
  EXPECT_FALSE(testing());
  pump_for(500ms);
  EXPECT_TRUE(levels().empty());
  EXPECT_EQ(held.delivering(300ms), 0u);
  EXPECT_EQ(tl_test::threads_named_settled("tessaline-audio", 0), 0u);
}

TEST_F(SoundCommands, TwoQuickStartsLeaveOneCapture) {
  HeldStarts held;
  held.install();
  auto first = start("mic_test", {{"on", true}});
  auto second = start("mic_test", {{"on", true}});
  ASSERT_TRUE(held.wait_for(2));
  held.release();
  EXPECT_EQ(answer(first).body, nullptr);
  EXPECT_EQ(answer(second).body, nullptr);
  EXPECT_TRUE(testing());
  EXPECT_EQ(held.delivering(300ms), 1u);
}

TEST_F(SoundCommands, AMicrophoneThatDoesNotStart) {
  // No microphone opens: the named one is missing and the default input's file is gone.
  use_config(standard_config() + "pcm.broken { type asym capture.pcm " + capture_file(dir_ / "gone.raw") + " }\n" +
             "pcm.!default { type asym playback.pcm \"speaker\" capture.pcm \"broken\" }\n");
  state_->settings.lock()->mic_device = "Nowhere";
  LogCapture log;
  const auto a = call("mic_test", {{"on", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "mic_failed");
  EXPECT_TRUE(log.contains("[app] microphone test: no input device")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(testing());
}

TEST_F(SoundCommands, AFailedStartTaskAnswersItsText) {
  app::sound::sound_layer().start_capture = [](core::audio::Source, core::audio::PacketSink) -> base::Result<core::audio::Capture> {
    throw std::runtime_error("the pool gave up");
  };
  const auto a = call("mic_test", {{"on", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "the pool gave up");
  EXPECT_FALSE(testing());
}

TEST_F(SoundCommands, ShutDownEndsTheTestAndThePreview) {
  ASSERT_EQ(call("mic_test", {{"on", true}}).body, nullptr);
  ASSERT_TRUE(wait_levels(1));
  ASSERT_EQ(call("preview_tone", {{"tone", "melody"}, {"volume", 100}}).body, nullptr);
  const auto generation = state_->mic_test_generation.load();
  app::shut_down(app_);
  EXPECT_FALSE(testing());
  EXPECT_EQ(state_->mic_test_generation.load(), generation + 1);
  EXPECT_FALSE(state_->tone_preview.lock()->has_value());
  pump_for(100ms);
  clear_levels();
  pump_for(300ms);
  EXPECT_TRUE(levels().empty());
}

// ---- choosing the microphone ----

TEST_F(SoundCommands, ANewMicrophoneWithNothingRunningIsOnlySaved) {
  const auto generation = state_->mic_test_generation.load();
  ASSERT_EQ(call("set_mic_device", {{"device", "Loud Mic"}}).body, nullptr);
  EXPECT_EQ(stored().mic_device, "Loud Mic");
  EXPECT_EQ(app::mic_device(*state_), "Loud Mic");
  EXPECT_EQ(state_->mic_test_generation.load(), generation);
  EXPECT_FALSE(testing());
  ASSERT_EQ(call("set_mic_device", {{"device", ""}}).body, nullptr);
  EXPECT_EQ(stored().mic_device, std::nullopt);
}

TEST_F(SoundCommands, ARunningTestMovesToTheNewMicrophone) {
  ASSERT_EQ(call("mic_test", {{"on", true}}).body, nullptr);
  ASSERT_TRUE(wait_levels(1));
  EXPECT_EQ(levels().back(), 0.0);
  ASSERT_EQ(call("set_mic_device", {{"device", "Loud Mic"}}).body, nullptr);
  EXPECT_TRUE(testing());
  pump_for(50ms);
  clear_levels();
  ASSERT_TRUE(wait_levels(3));
  for (const auto& level : levels()) EXPECT_EQ(level, 1.0);
}

// A viewer session's microphone, as the session's handle runs it (its capture recorded here).
struct ViewerMic {
  struct Capture final : core::viewer::MicCapture {
    Capture(ViewerMic& m) : mic(&m) {}
    ~Capture() override { mic->note("off"); }
    ViewerMic* mic;
  };
  std::mutex m;
  std::vector<std::string> log;
  void note(std::string s) {
    std::lock_guard l(m);
    log.push_back(std::move(s));
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m);
    return log;
  }
  core::viewer::MicStart start() {
    return [this](std::optional<std::string> device, std::function<void(proto::AudioPacket)>)
               -> base::Result<std::unique_ptr<core::viewer::MicCapture>> {
      note("on " + device.value_or("(default)"));
      return std::unique_ptr<core::viewer::MicCapture>(std::make_unique<Capture>(*this));
    };
  }
};

core::viewer::ViewerHandle viewer_handle(core::viewer::MicStart mic) {
  auto lanes = core::outbox::outbox<proto::ViewerMsg>();
  auto [spill, forwarder] = core::viewer::Spill::make(lanes.first.lane(core::outbox::Lane::Control));
  (void)forwarder;
  auto& rt = base::Runtime::shared();
  return core::viewer::ViewerHandle(
      core::viewer::ViewerHandle::Parts{lanes.first, std::move(spill), core::quic::Connection{},
                                        std::make_shared<core::viewer::Cells>(),
                                        base::Channel<core::viewer::SoundItem>{core::viewer::sound_capacity},
                                        core::viewer::EventSender{}, base::Watch<bool>(false), base::Watch<bool>(false),
                                        std::make_shared<base::Guarded<std::optional<core::audio::WavTap>>>("tap"),
                                        std::move(mic), false, nullptr, std::nullopt, std::nullopt,
                                        &base::Clock::real(), {rt.executor(), rt.blocking_pool().get_executor()}},
      core::viewer::ViewerHandle::Owned{std::make_shared<base::TaskGroup>(rt.executor()), std::nullopt});
}

TEST_F(SoundCommands, TheViewersMicrophoneMovesToTheNewOne) {
  ViewerMic mic;
  state_->viewer.lock()->emplace(viewer_handle(mic.start()));
  auto mic_on = [&] { return state_->viewer.lock()->value().mic_on(); };
  state_->viewer.lock()->value().set_mic(true);
  for (int i = 0; i < 1000 && !mic_on(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(mic_on());

  // Not saved: nothing moves.
  fs::create_directories(state_->settings_path);
  EXPECT_FALSE(call("set_mic_device", {{"device", "Loud Mic"}}).ok);
  EXPECT_EQ(mic.seen(), std::vector<std::string>{"on (default)"});
  fs::remove(state_->settings_path);

  ASSERT_EQ(call("set_mic_device", {{"device", "Loud Mic"}}).body, nullptr);
  for (int i = 0; i < 1000 && mic.seen().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(mic.seen(), (std::vector<std::string>{"on (default)", "off", "on Loud Mic"}));
  EXPECT_TRUE(mic_on());
  EXPECT_TRUE(state_->session_counts.lock()->get()->microphone.load());
  state_->viewer.lock()->value().set_mic(false);
}

// The host's microphone follows the choice when it is wanted and a host runs.
TEST_F(SoundCommands, TheHostIsToldTheNewMicrophoneWhenItsVoiceIsWanted) {
  auto& rt = base::Runtime::shared();
  core::host::Wiring wiring;
  wiring.executor = rt.executor();
  auto shared = std::make_shared<core::host::Shared>(
      core::host::HostConfig{"127.0.0.1:1", std::nullopt, std::nullopt, proto::SigningKey::generate()},
      core::host::EventSender{}, std::move(wiring));
  struct Case {
    bool wanted, running;
    core::host::VoiceSetting told;
  };
  const Case cases[] = {{true, true, {true, "Loud Mic"}}, {false, true, {}}, {true, false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "wanted " << c.wanted << ", running " << c.running);
    shared->voice.set({});
    *state_->host_voice.lock() = c.wanted;
    if (c.running) {
      state_->host.lock()->emplace(
          std::make_shared<core::host::HostHandle>(shared, base::Watch<bool>(false)), std::function<void()>{});
    }
    ASSERT_EQ(call("set_mic_device", {{"device", "Loud Mic"}}).body, nullptr);
    EXPECT_EQ(shared->voice.value(), c.told);
    state_->host.lock()->reset();
  }
}

}  // namespace

// Captures of a real session: a host core on rendezvous-lab (private Xvfb, user-space ALSA whose
// monitor input plays a tone), the program's viewer by `viewer_connect`, signed in on
// account-lab. The page's part is played by the test: a WebM made by ffmpeg goes in as raw
// chunks.
//   - A capture stopped after 12 s of sound is sent: the lab holds the chunks joined and a
//     16 kHz mono WAV of the session's length; the host was told of the analysis, then of its
//     end.
//   - A capture whose program is killed mid-way (this test program run again as the viewer, then
//     SIGKILLed) is sent by the next start's background loop before its periodic work.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/account/client.hpp"
#include "app/analysis/commands.hpp"
#include "app/analysis/files.hpp"
#include "app/run.hpp"
#include "app/testing/live_app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"
#include "tools/account-lab/analyses.hpp"
#include "tools/account-lab/lab.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using core::host::HostEvent;

// Set (to the folder of the program's files) in the copy of this program that captures until it
// is killed; the host it views comes in the two variables after it.
constexpr const char* killed_marker = "TL_ANALYSIS_KILLED_CAPTURE";
constexpr const char* host_server_var = "TL_ANALYSIS_HOST_SERVER";
constexpr const char* host_id_var = "TL_ANALYSIS_HOST_ID";
constexpr const char* killed_test = "AnalysisLive.ACaptureKilledMidWayIsSentByTheNextStart";

fs::path g_dir;

// The host's monitor input plays 1 kHz; the viewer's player writes to a file. The killed
// capture's program uses the folder of the program that started it.
class AlsaEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    if (std::getenv(killed_marker)) return;
    char tmpl[] = "/tmp/tl-analysis-live-XXXXXX";
    g_dir = mkdtemp(tmpl);
    const auto d = g_dir.string();
    const auto cmd = "sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + d + "/system.raw synth 120 sine 1000 gain -6";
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
  void TearDown() override {
    if (!g_dir.empty()) fs::remove_all(g_dir);
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// 12 s of a low-rate picture in WebM, as the page's recorder makes it.
std::string make_webm(const fs::path& path) {
  const auto make = "ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=1 -t 12 -c:v libvpx -b:v 250k -y " +
                    path.string();
  EXPECT_EQ(std::system(make.c_str()), 0) << make;
  return read_file(path);
}

// This test program again, running only `test`, with `env` added to its environment.
pid_t spawn_test(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> args{fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test};
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& v : vars) envp.push_back(v.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

class AnalysisLive : public tl_test::LiveApp {
protected:
  AnalysisLive() : LiveApp({app::connect_commands(), app::analysis_commands()}) {}

  void SetUp() override {
    LiveApp::SetUp();
    ASSERT_TRUE(lab_.start());
    put(dir_ / "lab-ca.pem", lab_.ca_pem());
    app::account::ClientSettings settings;
    settings.origin = lab_.base_url();
    settings.ca_file = (dir_ / "lab-ca.pem").string();
    auto client = app::account::Client::create(runtime_.executor(), settings, runtime_.blocking_pool().get_executor());
    ASSERT_TRUE(client);
    state_->client = *client;
    auto account = state_->account.lock();
    account->email = "me@example.org";
    account->token = "T0ken-Marker";
  }
  void TearDown() override {
    LiveApp::TearDown();
    auto stopped = asio::co_spawn(runtime_.executor(), state_->background.stop(), asio::use_future);
    stopped.get();
    state_->client.reset();
    lab_.stop();
  }
  // The killed capture's program keeps its files where the program that started it does.
  [[nodiscard]] fs::path config_dir() const override {
    if (const char* folder = std::getenv(killed_marker)) return folder;
    return dir_;
  }

  tl_test::CommandAnswer chunk(std::string bytes) {
    auto sent = tl_test::CommandClient::make("analysis_chunk", nullptr, true, app::shell::Bytes(bytes.begin(), bytes.end()));
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    return wait(sent);
  }
  // A viewer session of the host at `server`, its window's events on a channel of the page.
  void connect(const std::string& server, std::uint64_t host_id) {
    use_server(server);
    const auto answer = call("viewer_connect", json{{"id", std::to_string(host_id)},
                                                    {"password", "secret"},
                                                    {"remember", false},
                                                    {"settings", {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                                                    {"autoSize", true},  // the page's answer under the default quality, "source"
                                                    {"events", {{"__channel", 7u}}},
                                                    {"videoToken", 3}});
    ASSERT_TRUE(answer.ok) << answer.body.dump();
    ASSERT_TRUE(page_until("hostVersion"));
  }
  // The files of the capture in the analysis folder with `extension`.
  [[nodiscard]] std::vector<fs::path> files(const std::string& extension) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state_->analysis_dir, ec))
      if (e.path().extension() == extension) out.push_back(e.path());
    return out;
  }
  // Whole seconds of sound the running capture's WAV holds so far (16 kHz, 16-bit mono).
  [[nodiscard]] std::uint64_t sound_seconds() const {
    const auto wavs = files(".wav");
    if (wavs.size() != 1) return 0;
    std::error_code ec;
    const auto size = fs::file_size(wavs[0], ec);
    return ec || size < 44 ? 0 : (size - 44) / 32000;
  }
  bool sound_reaches(std::uint64_t seconds) {
    return live_test::poll([&] { return sound_seconds() >= seconds; }, 120s);
  }
  bool folder_empties() {
    return live_test::poll(
        [&] {
          std::error_code ec;
          return fs::is_empty(state_->analysis_dir, ec) && !ec;
        },
        60s);
  }
  // The killed program's part: a capture 10 s and more long, both chunks written, then nothing
  // until the kill.
  void capture_until_killed(const fs::path& folder);

  tools::account_lab::Lab lab_;
  tools::account_lab::Analyses model_{lab_};
  base::Runtime runtime_{2, 1};
};

TEST_F(AnalysisLive, ASessionsCaptureReachesTheAccountServer) {
  const auto video = make_webm(dir_ / "capture.webm");
  ASSERT_GT(video.size(), 100u);

  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  connect(host.server(), host.id);

  const auto start = call("analysis_start", {{"kind", "analiz"}, {"peerId", std::to_string(host.id)},
                                             {"peerName", "Live host"}, {"lang", "en"}});
  ASSERT_TRUE(start.ok) << start.body.dump();
  const auto on = host.next<HostEvent::ViewerAi>(60s);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->on);
  // Two raw chunks, as the recorder hands them over every 10 s.
  const auto cut = video.size() * 10 / 12;
  ASSERT_TRUE(chunk(video.substr(0, cut)).ok);
  ASSERT_TRUE(chunk(video.substr(cut)).ok);
  // The session lasts until the host's sound of 12 s has come.
  ASSERT_TRUE(sound_reaches(12));
  const auto stopped = call("analysis_stop", {{"lang", "en"}, {"send", true}});
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.body["state"], "uploading");
  const auto length = stopped.body["ended"].get<double>() - stopped.body["started"].get<double>();
  const auto off = host.next<HostEvent::ViewerAi>(60s);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->on);

  const auto sent = live_test::poll(
      [&]() -> std::optional<tools::account_lab::Analysis> {
        auto all = model_.all();
        if (all.size() == 1 && all[0].running) return all[0];
        return std::nullopt;
      },
      60s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->created["peerId"], host.id);
  EXPECT_EQ(sent->parts.at("video").size, video.size());
  EXPECT_EQ(sent->parts.at("video").digest, tools::account_lab::digest(video));
  ASSERT_TRUE(sent->parts.contains("audio"));
  const auto wav = dir_ / "sent.wav";
  std::ofstream(wav, std::ios::binary) << sent->parts.at("audio").bytes;
  const auto probe = "ffprobe -v error -show_entries stream=sample_rate,channels:format=duration -of json " +
                     wav.string() + " > " + (dir_ / "probe.json").string();
  ASSERT_EQ(std::system(probe.c_str()), 0);
  const auto info = json::parse(read_file(dir_ / "probe.json"));
  EXPECT_EQ(info["streams"][0]["sample_rate"], "16000");
  EXPECT_EQ(info["streams"][0]["channels"], 1);
  // The session's length counts whole seconds of the wall clock.
  const auto seconds = std::stod(info["format"]["duration"].get<std::string>());
  EXPECT_GE(seconds, 12.0);
  EXPECT_NEAR(seconds, length, 1.5);
  EXPECT_TRUE(folder_empties());

  // The session ends before its host.
  state_->close_viewer();
  EXPECT_TRUE(host.next<HostEvent::SessionEnded>(60s));
}

void AnalysisLive::capture_until_killed(const fs::path& folder) {
  // Ends with the test that started it, whatever becomes of that one.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const auto video = read_file(folder / "capture.webm");
  ASSERT_GT(video.size(), 100u);
  const char* server = std::getenv(host_server_var);
  const char* id = std::getenv(host_id_var);
  ASSERT_TRUE(server && id);
  connect(server, std::stoull(id));
  const auto start = call("analysis_start", {{"kind", "ultra"}, {"peerId", id}, {"peerName", "Killed"}, {"lang", "en"}});
  ASSERT_TRUE(start.ok) << start.body.dump();
  const auto cut = video.size() * 10 / 12;
  ASSERT_TRUE(chunk(video.substr(0, cut)).ok);
  // The last chunk comes when 10 s of sound are in, more than 10 s after the start.
  const auto metas = files(".json");
  ASSERT_EQ(metas.size(), 1u);
  const auto meta = app::analysis::parse_meta(json::parse(read_file(metas[0])));
  ASSERT_TRUE(meta);
  ASSERT_TRUE(sound_reaches(10));
  ASSERT_TRUE(live_test::poll([&] { return std::time(nullptr) >= meta->started + 11; }, 60s));
  ASSERT_TRUE(chunk(video.substr(cut)).ok);
  std::ofstream(folder / "ready") << "ready";
  for (;;) ::pause();
}

TEST_F(AnalysisLive, ACaptureKilledMidWayIsSentByTheNextStart) {
  if (const char* folder = std::getenv(killed_marker)) {
    capture_until_killed(folder);
    return;
  }
  const auto video = make_webm(dir_ / "capture.webm");
  ASSERT_GT(video.size(), 100u);
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");

  // The viewer's program captures in the folder of this one, with its scratch files beside.
  fs::create_directories(dir_ / "killed");
  const auto pid = spawn_test(killed_test, {{killed_marker, dir_.string()},
                                            {host_server_var, host.server()},
                                            {host_id_var, std::to_string(host.id)},
                                            {"TMPDIR", (dir_ / "killed").string()}});
  ASSERT_GT(pid, 0);
  int status = 0;
  const auto ready = live_test::poll(
      [&] {
        return fs::exists(dir_ / "ready") || ::waitpid(pid, &status, WNOHANG) == pid;
      },
      240s);
  const bool capturing = ready && fs::exists(dir_ / "ready");
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(capturing) << "the viewer's program did not capture";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  host.handle->stop();
  EXPECT_TRUE(host.next<HostEvent::SessionEnded>(60s));
  // The program's files, as the kill left them: the video, the unfinished sound, the
  // description.
  EXPECT_EQ(files(".video").size(), 1u);
  EXPECT_EQ(files(".wav").size(), 1u);
  EXPECT_EQ(files(".json").size(), 1u);

  // The next start: the leftovers found at set-up, then the background loop.
  LogCapture log;
  auto found = app::analysis::leftovers(state_->analysis_dir, 0);
  ASSERT_EQ(found.size(), 1u);
  const auto length = found[0].ended - found[0].meta.started;
  EXPECT_GE(length, 10);
  *state_->leftovers.lock() = std::move(found);
  // What the lab holds when the periodic work first runs.
  struct AtPeriodic {
    std::once_flag once;
    std::promise<std::vector<tools::account_lab::Analysis>> held;
  };
  auto at_periodic = std::make_shared<AtPeriodic>();
  auto held = at_periodic->held.get_future();
  app::run::Workers workers;
  workers.send_leftovers = [this] { return app::analysis::send_leftovers(app_); };
  workers.spawn_share_history = [at_periodic, model = &model_] {
    std::call_once(at_periodic->once, [&] { at_periodic->held.set_value(model->all()); });
  };
  workers.spawn_uploads = [] {};
  ASSERT_TRUE(state_->background.spawn(runtime_.executor(), app::run::background_loop(base::Clock::real(), std::move(workers)),
                                       "background loop"));
  ASSERT_EQ(held.wait_for(120s), std::future_status::ready);
  const auto sent = held.get();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].running);
  EXPECT_EQ(sent[0].created["kind"], "ultra");
  EXPECT_EQ(sent[0].created["peerId"], host.id);
  EXPECT_EQ(sent[0].created["ended"].get<std::int64_t>() - sent[0].created["started"].get<std::int64_t>(), length);
  EXPECT_EQ(sent[0].parts.at("video").digest, tools::account_lab::digest(video));
  EXPECT_TRUE(sent[0].parts.contains("audio"));
  EXPECT_TRUE(log.contains(fmt::format("[analysis] sending one left from an earlier run: {} s", length)));
  EXPECT_TRUE(folder_empties());
}

}  // namespace

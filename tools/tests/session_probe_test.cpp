// session-probe as a developer runs it: "host" and "view" as two processes of the built program,
// rendezvous-lab on 127.0.0.1, a private Xvfb with a coloured root, a user-space ALSA monitor
// input playing 1 kHz, and an X client that records the input reaching the display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "testing/command.hpp"
#include "testing/watched_clock.hpp"
#include "testing/xclient.hpp"
#include "testing/xvfb.hpp"
#include "tools/rendezvous-lab/lab.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path g_dir;

// The host's monitor input plays 1 kHz; nothing else is captured; playback goes to a file.
// "asound-no-monitor.conf" is the same machine without the monitor input.
class AlsaEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    char tmpl[] = "/tmp/tl-probe-XXXXXX";
    g_dir = mkdtemp(tmpl);
    const auto d = g_dir.string();
    const auto cmd = "sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + d + "/system.raw synth 120 sine 1000 gain -6";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ofstream(g_dir / "asound.conf")
        << "pcm.null { type null }\n"
        << "pcm.sysmon { type asym capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << d
        << "/system.raw\" format \"raw\" } hint { show on description \"Built-in Audio\nMonitor of Built-in Audio\" } }\n"
        << "pcm.!default { type asym playback.pcm \"null\" capture.pcm \"null\" }\n";
    std::ofstream(g_dir / "asound-no-monitor.conf")
        << "pcm.null { type null }\n"
        << "pcm.!default { type asym playback.pcm \"null\" capture.pcm \"null\" }\n";
    setenv("ALSA_CONFIG_PATH", (g_dir / "asound.conf").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(g_dir); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

// How a run is started besides its arguments.
struct Start {
  std::vector<std::pair<std::string, std::string>> env;  // set for the run
  std::optional<std::string> input;                      // its standard input (else the test's)
  bool with_stderr = false;                               // standard error joins the output
};

// A run of session-probe with its standard output on a pipe.
class Probe {
public:
  explicit Probe(std::vector<std::string> args, Start start = {}) {
    // Everything the child needs is made before the fork: it only redirects and runs.
    std::string program = SESSION_PROBE;
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (std::none_of(start.env.begin(), start.env.end(),
                       [&](const auto& v) { return entry.starts_with(v.first + "="); }))
        env.emplace_back(entry);
    }
    for (const auto& [name, value] : start.env) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2], in[2] = {-1, -1};
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    if (start.input && ::pipe(in) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      if (start.with_stderr) ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      if (start.input) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    if (start.input) {
      ::close(in[0]);
      // A short text fits the pipe: the write does not wait for the reader.
      if (::write(in[1], start.input->data(), start.input->size()) < 0) throw std::runtime_error("write");
      ::close(in[1]);
    }
  }
  ~Probe() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The next line of output, or none when it does not come within `limit` or the output ends.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(l);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      const auto n = ::read(out_, b, sizeof b);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        if (!buf_.empty()) buf_ += '\n';
        continue;
      }
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // The first line (from now on) that starts with `prefix`.
  std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!l) return std::nullopt;
      if (l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }
  // Every line read so far plus the rest of the output, once the program has exited.
  std::vector<std::string> rest() {
    while (line(30s)) {
    }
    return lines_;
  }
  // The exit status (or -1 on a signal, -2 when it does not end within `limit`).
  int wait(std::chrono::seconds limit) {
    if (status_) return *status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return *status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -2;
  }
  void signal(int sig) { ::kill(pid_, sig); }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// "key=value key=value" into a map.
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word)
    if (auto eq = word.find('='); eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  return out;
}

// The RGB of pixel (x, y) of every decoded frame of an H.264 file (from a 16x16 crop around
// it: the scaler takes no 1x1 crop of 4:2:0 pictures).
std::vector<std::array<int, 3>> pixels(const fs::path& file, int x, int y) {
  const auto raw = tl_test::output_of(fmt::format(
      "ffmpeg -nostdin -v error -f h264 -i {} -vf crop=16:16:{}:{} -f rawvideo -pix_fmt rgb24 - 2>/dev/null",
      file.string(), x - 8, y - 8));
  constexpr std::size_t frame = 16 * 16 * 3, at = (8 * 16 + 8) * 3;
  std::vector<std::array<int, 3>> out;
  for (std::size_t i = 0; i + frame <= raw.size(); i += frame)
    out.push_back({static_cast<std::uint8_t>(raw[i + at]), static_cast<std::uint8_t>(raw[i + at + 1]),
                   static_cast<std::uint8_t>(raw[i + at + 2])});
  return out;
}

bool near(const std::array<int, 3>& got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 12) return false;
  return true;
}

// The main frequency of a 16-bit PCM WAV file, by zero crossings of its first channel over the
// part that is not silent.
double wav_tone_hz(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), {});
  if (b.size() < 44) return 0;
  auto u16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(b[at]) | (std::uint8_t(b[at + 1]) << 8)); };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | (std::uint32_t(u16(at + 2)) << 16); };
  std::size_t at = 12, data = 0, data_len = 0;
  unsigned channels = 0, rate = 0;
  while (at + 8 <= b.size()) {
    const std::string id(b.data() + at, 4);
    const auto len = u32(at + 4);
    if (id == "fmt ") {
      channels = u16(at + 10);
      rate = u32(at + 12);
    } else if (id == "data") {
      data = at + 8;
      data_len = std::min<std::size_t>(len ? len : b.size() - data, b.size() - data);
      break;
    }
    at += 8 + len;
  }
  if (!channels || !rate || !data) return 0;
  const std::size_t frame = 2 * channels, frames = data_len / frame;
  auto sample = [&](std::size_t i) { return std::int16_t(u16(data + i * frame)); };
  int crossings = 0;
  std::size_t counted = 0;
  for (std::size_t i = 1; i < frames; ++i) {
    if (sample(i - 1) == 0 && sample(i) == 0) continue;
    ++counted;
    if ((sample(i - 1) < 0) != (sample(i) < 0)) ++crossings;
  }
  return counted > rate / 10 ? crossings / 2.0 / (double(counted) / rate) : 0;
}

// A WAV file whose RIFF and data sizes match its length (and that holds more than a header).
::testing::AssertionResult whole_wav(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
  if (b.size() <= 44) return ::testing::AssertionFailure() << file << " has " << b.size() << " bytes";
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
  };
  if (std::string(b.begin(), b.begin() + 4) != "RIFF" || std::string(b.begin() + 36, b.begin() + 40) != "data")
    return ::testing::AssertionFailure() << file << " is not a plain WAV file";
  if (u32(4) != b.size() - 8 || u32(40) != b.size() - 44)
    return ::testing::AssertionFailure() << file << ": RIFF size " << u32(4) << ", data size " << u32(40) << ", "
                                         << b.size() << " bytes";
  return ::testing::AssertionSuccess();
}

class SessionProbe : public ::testing::Test {
protected:
  tl_test::Xvfb xvfb{"1280x720x24"};
  tools::Lab lab;
  std::string server;
  std::optional<Probe> host;
  std::string id;

  void SetUp() override {
    ASSERT_EQ(xvfb.run("xsetroot -solid '#3060c0'"), 0);
    ASSERT_TRUE(lab.start());
    server = fmt::format("127.0.0.1:{}", lab.port());
    host.emplace(std::vector<std::string>{"host", "--server", server, "--config", (g_dir / "host").string(),
                                          "--password", "secret", "--display", xvfb.display()},
                 Start{.env = host_env(), .input = {}, .with_stderr = false});
    auto online = host->line_starting("online ", 60s);
    ASSERT_TRUE(online) << "the host did not come online";
    id = online->substr(7);
    ASSERT_EQ(id.size(), 9u) << *online;
  }
  // The host's environment besides the test's.
  virtual std::vector<std::pair<std::string, std::string>> host_env() { return {}; }

  void TearDown() override {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(30s), 0);
  }

  std::vector<std::string> view_args(const std::string& password, const std::string& seconds) {
    return {"view", id, "--server", server, "--config", (g_dir / "viewer").string(), "--password", password,
            "--seconds", seconds};
  }
};

TEST_F(SessionProbe, AWholeSessionPictureSoundAndInput) {
  tl_test::XClient client;
  // A small window in a corner takes the keys; the root takes the click at the centre.
  const auto keys = client.window(0, 0, 64, 64);
  client.set_pid(keys, static_cast<std::uint32_t>(::getpid()));
  client.focus(keys);
  client.sync();

  const auto video = g_dir / "session.h264";
  const auto sound = g_dir / "session.wav";
  auto args = view_args("secret", "15");
  for (std::string a : {"--video", video.c_str(), "--sound", sound.c_str(), "--click", "0.5,0.5", "--type", "hi"})
    args.push_back(a);
  Probe view(args);
  auto connected = view.line_starting("connected ", 60s);
  ASSERT_TRUE(connected);
  const auto c = fields(*connected);
  EXPECT_TRUE(c.at("route") == "lan" || c.at("route") == "direct" || c.at("route") == "relay") << *connected;
  EXPECT_GT(std::stoi(c.at("ms")), 0);
  // The first picture shows the first colour; the change comes after it has arrived.
  ASSERT_TRUE(tl_test::eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(video, ec) > 0 && !ec;
      },
      60s));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(xvfb.run("xsetroot -solid '#c06030'"), 0);

  ASSERT_EQ(view.wait(60s), 0);
  const auto lines = view.rest();
  ASSERT_FALSE(lines.empty());
  const auto stats = fields(lines.back());
  ASSERT_TRUE(stats.contains("frames")) << lines.back();
  EXPECT_GT(std::stoul(stats.at("frames")), 30u);
  EXPECT_GE(std::stoul(stats.at("keyframes")), 1u);

  // The picture.
  EXPECT_EQ(tl_test::output_of("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                               "-of csv=p=0 " + video.string()),
            "h264,1280,720\n");
  EXPECT_EQ(tl_test::output_of("ffmpeg -nostdin -v error -i " + video.string() + " -f null - 2>&1"), "");
  {
    std::ifstream in(video, std::ios::binary);
    char head[5] = {};
    in.read(head, 5);
    EXPECT_EQ(head[4] & 0x1F, 7) << "the stream does not open with a keyframe's parameter sets";
  }
  const auto centre = pixels(video, 640, 360);
  ASSERT_FALSE(centre.empty());
  EXPECT_TRUE(near(centre.front(), {0x30, 0x60, 0xc0}))
      << centre.front()[0] << "," << centre.front()[1] << "," << centre.front()[2];
  EXPECT_TRUE(near(centre.back(), {0xc0, 0x60, 0x30}))
      << centre.back()[0] << "," << centre.back()[1] << "," << centre.back()[2];

  // The sound.
  EXPECT_NEAR(wav_tone_hz(sound), 1000.0, 50.0);

  // The input.
  client.until([](const tl_test::XClient::Event& e) {
    return e.type == XCB_BUTTON_PRESS && e.detail == 1 && e.root_x == 640 && e.root_y == 360;
  });
  const auto h = client.keycode('h'), i = client.keycode('i');
  ASSERT_TRUE(h && i);
  auto seen = client.until([&](const tl_test::XClient::Event& e) { return e.type == XCB_KEY_PRESS && e.detail == *i; });
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [&](const auto& e) { return e.type == XCB_KEY_PRESS && e.detail == *h; }));

  // The host's account of it.
  auto started = host->line_starting("session started ", 10s);
  EXPECT_TRUE(started);
  auto ended = host->line_starting("session ended ", 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "session ended viewer_left");
}

TEST_F(SessionProbe, WithLossTheStreamStillDecodesAndTheFiguresAreHonest) {
  const auto video = g_dir / "lossy.h264";
  // Ten seconds: under the sanitizers and a loaded machine the host's capture can take five
  // from the connection to its first picture.
  auto args = view_args("secret", "10");
  for (std::string a : {"--video", video.c_str(), "--loss", "0.1"}) args.push_back(a);
  Probe view(args);
  ASSERT_EQ(view.wait(90s), 0);
  const auto lines = view.rest();
  ASSERT_FALSE(lines.empty());
  const auto stats = fields(lines.back());
  ASSERT_TRUE(stats.contains("frames")) << lines.back();
  EXPECT_GT(std::stoul(stats.at("frames")), 0u);
  EXPECT_TRUE(std::stoul(stats.at("keyframe_asks")) > 0 || std::stoul(stats.at("lost")) == 0) << lines.back();
  EXPECT_EQ(tl_test::output_of("ffmpeg -nostdin -v error -i " + video.string() + " -f null - 2>&1"), "");
}

TEST_F(SessionProbe, RefusalsExitWithTheirCodeAndTheHostServesTheNextViewer) {
  {
    Probe wrong(view_args("not-the-password", "1"));
    EXPECT_NE(wrong.wait(90s), 0);
    const auto lines = wrong.rest();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error wrong_password: Wrong password");
  }
  {
    auto args = view_args("secret", "1");
    args[1] = id == "123456789" ? "987654321" : "123456789";
    Probe unknown(args);
    EXPECT_NE(unknown.wait(120s), 0);
    const auto lines = unknown.rest();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error host_offline: The remote device is offline or the ID is wrong");
  }
  Probe next(view_args("secret", "1"));
  EXPECT_EQ(next.wait(90s), 0);
  const auto lines = next.rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(fields(lines.back()).contains("frames")) << lines.back();
}

// Ctrl-C in the middle of a session ends it as the end of --seconds would: the viewer leaves,
// says its figures and leaves a whole WAV file.
TEST_F(SessionProbe, AnInterruptedSessionLeavesAWholeSoundFile) {
  const auto sound = g_dir / "interrupted.wav";
  auto args = view_args("secret", "300");
  for (std::string a : {"--sound", sound.c_str()}) args.push_back(a);
  Probe view(args);
  ASSERT_TRUE(view.line_starting("connected ", 60s));
  // A second of sound in the file (16 kHz, 16-bit) before the interruption.
  ASSERT_TRUE(tl_test::eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(sound, ec) > 44 + 32000 && !ec;
      },
      60s));
  view.signal(SIGINT);
  ASSERT_EQ(view.wait(30s), 0);
  const auto lines = view.rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(fields(lines.back()).contains("frames")) << lines.back();
  EXPECT_TRUE(whole_wav(sound));
  EXPECT_NEAR(wav_tone_hz(sound), 1000.0, 50.0);
  auto ended = host->line_starting("session ended ", 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "session ended viewer_left");
}

// Ctrl-C while the host's user has not answered yet stops the attempt at once.
TEST_F(SessionProbe, AnInterruptedAttemptStops) {
  Probe view({"view", id, "--server", server, "--config", (g_dir / "viewer").string(), "--seconds", "1"});
  ASSERT_TRUE(host->line_starting("request ", 60s));
  view.signal(SIGINT);
  EXPECT_EQ(view.wait(10s), 128 + SIGINT);
  EXPECT_TRUE(view.rest().empty());
}

// The password can come from a file or from standard input, out of the process list.
TEST_F(SessionProbe, ThePasswordFromAFileOrStandardInput) {
  const auto file = g_dir / "viewer-password";
  std::ofstream(file) << "secret\n";
  struct Row {
    std::string from;
    std::optional<std::string> input;
  };
  const Row rows[] = {{file.string(), {}}, {"-", "secret\nsomething else\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from);
    Probe view({"view", id, "--server", server, "--config", (g_dir / "viewer").string(), "--password-file", row.from,
                "--seconds", "1"},
               Start{.env = {}, .input = row.input, .with_stderr = false});
    EXPECT_EQ(view.wait(90s), 0);
    const auto lines = view.rest();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(fields(lines.back()).contains("frames")) << lines.back();
  }
}

// A server given by name is looked up: "localhost" serves a host (its password from a file) and
// a viewer as 127.0.0.1 does.
TEST_F(SessionProbe, HostAndViewerReachTheServerByName) {
  const auto by_name = fmt::format("localhost:{}", lab.port());
  const auto file = g_dir / "host-password";
  std::ofstream(file) << "other secret\n";
  Probe second({"host", "--server", by_name, "--config", (g_dir / "host-by-name").string(), "--password-file",
                file.string(), "--display", xvfb.display()});
  auto online = second.line_starting("online ", 60s);
  ASSERT_TRUE(online) << "the host did not come online";
  Probe view({"view", online->substr(7), "--server", by_name, "--config", (g_dir / "viewer").string(), "--password",
              "other secret", "--seconds", "1"});
  EXPECT_EQ(view.wait(90s), 0);
  const auto lines = view.rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(fields(lines.back()).contains("frames")) << lines.back();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(30s), 0);
}

// A host that cannot capture its sound: the viewer says so once, and its sound file is still a
// whole (silent) WAV file.
class SessionProbeWithoutMonitor : public SessionProbe {
protected:
  std::vector<std::pair<std::string, std::string>> host_env() override {
    return {{"ALSA_CONFIG_PATH", (g_dir / "asound-no-monitor.conf").string()}};
  }
};

TEST_F(SessionProbeWithoutMonitor, TheViewerSaysTheHostSendsNoSound) {
  const auto sound = g_dir / "silent.wav";
  auto args = view_args("secret", "4");
  for (std::string a : {"--sound", sound.c_str()}) args.push_back(a);
  Probe view(args);
  ASSERT_EQ(view.wait(90s), 0);
  const auto lines = view.rest();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sound unavailable: the host cannot capture its sound"), 1)
      << ::testing::PrintToString(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(fields(lines.back()).contains("frames")) << lines.back();
  EXPECT_TRUE(whole_wav(sound));
}

// The configuration folder holds the device key: made owner-only, missing parents too, even
// when the server cannot be reached.
TEST(SessionProbeArgs, MakesItsConfigurationFolderOwnerOnly) {
  const auto parent = g_dir / "fresh", config = parent / "config";
  Probe p({"view", "123456789", "--server", "127.0.0.1:1", "--config", config.string(), "--seconds", "1"});
  EXPECT_NE(p.wait(120s), -2);
  const auto lines = p.rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error server_unreachable: Cannot reach the Tessaline server");
  for (const auto& dir : {parent, config}) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_TRUE(fs::exists(config / "host.key"));
}

TEST(SessionProbeArgs, BadArgumentsGiveAUsageErrorAndExitTwo) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"serve"},
      {"host", "--config", "/nonexistent/never"},
      {"view", "12345", "--server", "127.0.0.1:1", "--config", "/nonexistent/never"},
      {"view", "123456789", "--server", "127.0.0.1:1", "--config", "/nonexistent/never", "--loss", "2"},
      {"view", "123456789", "--server", "127.0.0.1:1", "--config", "/nonexistent/never", "--click", "5"},
      {"host", "--server", "127.0.0.1:1", "--config", "/nonexistent/never", "--bogus", "1"},
      {"view", "123456789", "--server", "127.0.0.1:1", "--config", "/nonexistent/never", "--password", "a",
       "--password-file", "/dev/null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row));
    Probe p(row);
    EXPECT_EQ(p.wait(10s), 2);
    EXPECT_TRUE(p.rest().empty());
    EXPECT_FALSE(fs::exists("/nonexistent/never"));
  }
  Probe help({"--help"});
  EXPECT_EQ(help.wait(10s), 0);
  const auto text = help.rest();
  std::string all;
  for (const auto& l : text) all += l + "\n";
  for (const char* flag : {"--server", "--config", "--password", "--password-file", "--display", "--seconds",
                           "--video", "--sound", "--loss", "--click", "--type"})
    EXPECT_NE(all.find(flag), std::string::npos) << flag;
  // What a new user looks for: where things are kept and said, and what the lines look like.
  for (const char* words : {"configuration folder", "host.key", "standard error", "TESSALINE_LOG",
                           "\"error <code>: <sentence>\"", "\"sound unavailable: "})
    EXPECT_NE(all.find(words), std::string::npos) << words;
}

// A password file that cannot give a password stops the probe before it does anything: one
// line, exit 2.
TEST(SessionProbeArgs, AnUnusablePasswordFileGivesOneLineAndExitsTwo) {
  const auto empty = g_dir / "empty-password";
  std::ofstream(empty) << "\n";
  struct Row {
    std::vector<std::string> password;
    std::optional<std::string> input;
    std::string said;
  };
  const Row rows[] = {
      {{"--password-file", "/nonexistent/password"}, {}, "cannot read the password file /nonexistent/password"},
      {{"--password-file", empty.string()}, {}, "no password"},
      {{"--password-file", "-"}, "", "no password"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.said);
    for (const char* command : {"host", "view"}) {
      std::vector<std::string> args{command};
      if (args[0] == "view") args.push_back("123456789");
      for (std::string a : {"--server", "127.0.0.1:1", "--config", "/nonexistent/never"}) args.push_back(a);
      args.insert(args.end(), row.password.begin(), row.password.end());
      Probe p(args, Start{.env = {}, .input = row.input, .with_stderr = true});
      EXPECT_EQ(p.wait(10s), 2) << command;
      const auto lines = p.rest();
      ASSERT_EQ(lines.size(), 1u) << command;
      EXPECT_NE(lines[0].find(row.said), std::string::npos) << lines[0];
      EXPECT_FALSE(fs::exists("/nonexistent/never"));
    }
  }
}

// A host without a picture admits nobody: it stops at once, naming the display, and before it
// makes anything.
TEST(SessionProbeArgs, AHostRefusesADisplayItCannotOpen) {
  const auto config = g_dir / "no-display";
  Probe p({"host", "--server", "127.0.0.1:1", "--config", config.string(), "--display", ":987"},
          Start{.env = {}, .input = {}, .with_stderr = true});
  const int status = p.wait(20s);
  EXPECT_NE(status, -2) << "the host did not stop";
  EXPECT_NE(status, 0);
  const auto lines = p.rest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":987"), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(config));
}

}  // namespace

// The settings window in the real program: its start in-process on a private desktop (Xvfb with
// openbox, a private session bus and folders), pointed at rendezvous-lab, on user-space ALSA
// whose default microphone plays a loud square wave. The first click on Settings in the main
// page's menu maps the window on its general section; the tray switch reaches settings.json; the
// level meter follows the chosen microphone; a password set in the form lets session-probe in
// without anyone accepting. A screenshot of every section goes to the build's test output.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/testing/live_pages.hpp"
#include "proto/id.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/paths.hpp"
#include "tools/rendezvous-lab/lab.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Tall enough for the window's 880 × 820 (the shared screens of the other tests are 800 high).
class TallScreen : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_NO_THROW(desktop = std::make_unique<tl_test::Desktop>("1600x1000x24")); }
  void TearDown() override { desktop.reset(); }
  std::unique_ptr<tl_test::Desktop> desktop;
};
TallScreen* const screen = tl_test::add_screen(new TallScreen);

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// A loud default microphone (a square wave, 48 kHz stereo) and a quiet one to switch to; the
// speaker writes into a file.
void use_loud_sound() {
  const fs::path home = std::getenv("HOME");
  const fs::path loud = home / "loud.raw";
  ASSERT_EQ(std::system(fmt::format("sox -D -n -r 48000 -c 2 -b 16 -e signed -t raw '{}' synth 90 square 200 vol -1 2>/dev/null",
                                    loud.string())
                            .c_str()),
            0);
  const fs::path config = home / "asound.conf";
  std::ofstream(config) << "pcm.null { type null }\n"
                        << "pcm.quiet { type asym capture.pcm \"null\" hint { show on description \"Quiet Mic\" } }\n"
                        << "pcm.loud { type asym capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \""
                        << loud.string() << "\" format \"raw\" } hint { show on description \"Loud Mic\" } }\n"
                        << "pcm.!default { type asym playback.pcm { type file slave.pcm \"null\" file \""
                        << (home / "speaker.raw").string() << "\" format \"raw\" } capture.pcm \"loud\" }\n";
  setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

// Page helpers of the settings window: the current section, a click on a switch by its name.
constexpr std::string_view kSettingsHelpers = R"(
  const section = () => document.querySelector('[data-settings]')?.dataset.section ?? null;
  const named = (name) => document.querySelector(`[role=switch][aria-label="${name}"]`);
  const open = async (id) => {
    (await wait(() => document.querySelector(`[data-nav="${id}"]`), 60000)).click();
    return wait(() => section() === id, 60000);
  };
  const type = (el, text) => {
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
)";

json script(WebKitWebView* view, const std::string& body, std::chrono::seconds limit = 180s) {
  return tl_test::page_script(view, kSettingsHelpers, body, limit);
}

// session-probe viewing `id` with `password` for a moment: its exit status and its output.
struct ProbeRun {
  int status = -1;
  std::string out;
};
ProbeRun view_with_password(const std::string& server, const std::string& id, const std::string& password) {
  const fs::path config = fs::path(std::getenv("HOME")) / "probe-viewer";
  const fs::path out = fs::path(std::getenv("HOME")) / "probe-viewer.out";
  std::vector<std::string> args{SESSION_PROBE, "view", id, "--server", server, "--config", config.string(),
                                "--password", password, "--seconds", "2"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* f = std::fopen(out.c_str(), "w");
    if (f) ::dup2(::fileno(f), 1);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ProbeRun run;
  if (pid < 0) return run;
  int st = 0;
  // The program's host answers on its runtime, its windows need the main loop: keep it turning.
  const bool ended = tl_test::pump_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 180s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  run.status = ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  run.out = tl_test::read_file(out);
  return run;
}

TEST(SettingsWindow, OpensOnTheFirstClickAndItsControlsReachTheProgram) {
  ASSERT_TRUE(screen->desktop);
  use_loud_sound();
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  const std::string server = fmt::format("127.0.0.1:{}", lab.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  const fs::path shots = tl_test::binary_dir() / "test-output" / "settings-window";
  fs::create_directories(shots);

  std::string window_info, device_id;
  json first_section;
  json tray_off, tray_on, loud_level, quiet_level, saved;
  std::vector<std::string> sections_shown;
  ProbeRun probe;
  fs::path settings_file;

  const int status = tl_test::run_program(server, [&](tl_test::LiveProgram program) {
    auto state = app::state_of(program.app);
    ASSERT_TRUE(state);
    settings_file = state->settings_path;
    WebKitWebView* main = program.view();
    ASSERT_TRUE(tl_test::page_shows(main, "document.querySelector('[data-host-id]')?.innerText.replace(/\\D/g, '').length === 9"));
    if (auto id = lab.id_of(state->identity.public_key())) device_id = proto::id::format_id(*id);
    ASSERT_FALSE(device_id.empty());

    // The first click: the menu, then Settings.
    ASSERT_EQ(tl_test::page_script(main, "", R"(
      document.querySelector('[data-settings-button]').click();
      (await wait(() => document.querySelector('[data-settings-menu] [data-entry="settings"]'), 60000)).click();
      return true;)",
                                   60s),
              true);
    ASSERT_TRUE(tl_test::pump_slowly_until([&] { return !screen->desktop->visible_window("Settings").empty(); }, 180s));
    window_info = tl_test::beside_main_loop([&] {
      return output_of(fmt::format("DISPLAY={} xwininfo -id {}", screen->desktop->display(),
                                   screen->desktop->visible_window("Settings")));
    });
    app::shell::Window* settings = program.app.window("settings");
    ASSERT_NE(settings, nullptr);
    WebKitWebView* view = settings->web_view();
    ASSERT_TRUE(tl_test::page_shows(view, "document.querySelector('[data-settings]')"));
    first_section = script(view, "return section();");

    // The tray switch, off and on again, as the settings file keeps it.
    const auto tray = [&](json& seen) {
      script(view, "named('Keep running in the tray when closed').click(); return true;");
      tl_test::pump_until([&] {
        seen = json::parse(tl_test::read_file(settings_file), nullptr, false);
        return seen.is_object() && seen.contains("close_to_tray") &&
               seen["close_to_tray"] == (script(view, "return named('Keep running in the tray when closed').getAttribute('aria-checked');") == "true");
      });
    };
    tray(tray_off);
    tray(tray_on);

    // The meter: the loud default microphone moves it; the quiet one brings it to rest.
    script(view, "return open('sound');");
    const auto level = [&] { return script(view, "return Number(document.querySelector('[data-level-meter]').getAttribute('aria-valuenow'));"); };
    tl_test::pump_until([&] { return (loud_level = level()).is_number() && loud_level.get<double>() > 0; }, 120s);
    script(view, R"(
      const select = document.querySelector('[data-mic]');
      select.value = 'Quiet Mic';
      select.dispatchEvent(new Event('change', { bubbles: true }));
      return true;)");
    // Packets of the loud one still on their way may show for a moment.
    tl_test::pump_until([] { return false; }, 2s);
    tl_test::pump_until([&] { return (quiet_level = level()) == 0; }, 120s);

    // A screenshot of every section.
    for (const std::string id : {"general", "connection", "incoming", "appearance", "sound", "account", "about"}) {
      if (script(view, fmt::format("return await open('{}');", id)) != true) continue;
      sections_shown.push_back(id);
      tl_test::pump_until([] { return false; }, 1s);
      tl_test::beside_main_loop([&] { return screen->desktop->screenshot(shots / (id + ".png")); });
    }

    // The unattended password, set in the form.
    script(view, "return open('incoming');");
    saved = script(view, R"(
      named('Unattended access').click();
      const password = await wait(() => document.querySelector('[data-password-form]:not([inert]) [data-password]'), 60000);
      type(password, 'abcd');
      type(document.querySelector('[data-repeat]'), 'abcd');
      (await wait(() => { const b = document.querySelector('[data-save-password]'); return b && !b.disabled && b; }, 60000)).click();
      return !!(await wait(() => document.querySelector('[data-password-set]'), 60000));)");
    tl_test::pump_until([] { return false; }, 1s);
    tl_test::beside_main_loop([&] { return screen->desktop->screenshot(shots / "incoming-password-set.png"); });

    // A viewer with that password gets a session without anyone accepting.
    probe = view_with_password(server, device_id, "abcd");
  });
  ASSERT_EQ(status, 0);

  EXPECT_NE(window_info.find("Width: 880"), std::string::npos) << window_info;
  EXPECT_NE(window_info.find("Height: 820"), std::string::npos) << window_info;
  EXPECT_NE(window_info.find("IsViewable"), std::string::npos) << window_info;
  EXPECT_EQ(first_section, "general") << first_section;
  EXPECT_EQ(tray_off["close_to_tray"], false) << tray_off;
  EXPECT_EQ(tray_on["close_to_tray"], true) << tray_on;
  EXPECT_GT(loud_level.is_number() ? loud_level.get<double>() : 0.0, 0.0) << loud_level;
  EXPECT_EQ(quiet_level, 0) << quiet_level;
  EXPECT_EQ(sections_shown, (std::vector<std::string>{"general", "connection", "incoming", "appearance", "sound", "account", "about"}));
  EXPECT_EQ(saved, true) << saved;
  EXPECT_EQ(probe.status, 0) << probe.out;
  EXPECT_NE(probe.out.find("connected route="), std::string::npos) << probe.out;
}

// Before main: the test program runs itself again under dbus-run-session with private folders,
// which it removes afterwards (listing the tests needs neither).
const bool in_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_SETTINGS_WINDOW_SESSION", .folder_prefix = "tl-settings-window", .plain_language = true});
  return true;
}();

}  // namespace

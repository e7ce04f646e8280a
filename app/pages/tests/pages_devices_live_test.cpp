// The device panel of the real program against a real host: the program in-process with its main
// page on a private desktop, and session-probe's host on a second private X server with a solid
// root colour, both on rendezvous-lab. A first session saves the device with its password; then
// the panel runs errands on it without a session: its screenshot, its health, its folders, a file
// sent into a folder and fetched back into the downloads folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/testing/embedded_pages.hpp"
#include "app/testing/live_pages.hpp"
#include "core/services/files/files.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"
#include "tools/rendezvous-lab/lab.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

PagesScreen* const errand_screen = tl_test::add_screen(new PagesScreen("1280x720x24"));

// session-probe's host as its own process, its standard output on a pipe.
class ProbeHost {
public:
  explicit ProbeHost(std::vector<std::string> args) {
    std::string program = SESSION_PROBE;
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execve(program.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ProbeHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  ProbeHost(const ProbeHost&) = delete;
  ProbeHost& operator=(const ProbeHost&) = delete;

  // The first output line starting with `prefix` within `limit`, or none.
  std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.rfind(prefix, 0) == 0) return l;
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
        continue;
      }
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

constexpr const char* kPageHelpers = R"(
  const panel = () => document.querySelector('[data-device-panel]');
  const entry = (name) => [...(panel()?.querySelectorAll('[data-entry]') ?? [])].find((e) => e.dataset.entry === name);
  const openEntry = async (name, then) => {
    (await wait(() => entry(name), 60000))?.querySelector('button').click();
    return wait(() => entry(then), 60000);
  };
)";

json page(WebKitWebView* view, const std::string& body, std::chrono::seconds limit = 180s) {
  return tl_test::page_script(view, kPageHelpers, body, limit);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedPages, DevicePanelErrandsAgainstARealHost) {
  ASSERT_TRUE(errand_screen->desktop);
  LogCapture log;
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  const std::string server = fmt::format("127.0.0.1:{}", lab.port());

  // The host's own screen; the program's window stays on the desktop's.
  const std::string program_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  tl_test::Xvfb host_screen{"1280x720x24"};
  ::setenv("DISPLAY", program_display.c_str(), 1);
  ASSERT_EQ(host_screen.run("xsetroot -solid '#3060c0'"), 0);

  char tmpl[] = "/tmp/tl-errands-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  const fs::path config = work / "host-config";
  const fs::path inbox = work / "inbox";
  fs::create_directories(inbox);
  fs::create_directories(work / "outbox");
  const fs::path sent = work / "outbox" / "note.txt";
  std::ofstream(sent) << "sent through an errand\n";

  ProbeHost host({"host", "--server", server, "--config", config.string(), "--password", "secret", "--display",
                  host_screen.display()});
  const auto online = host.line_starting("online ", 60s);
  ASSERT_TRUE(online) << "the host did not come online";
  const std::string id = online->substr(7);

  json first, opened, files, put, fetched;
  const int status = tl_test::run_program(server, [&](tl_test::LiveProgram program) {
    WebKitWebView* view = program.view();
    ASSERT_TRUE(tl_test::page_shows(view, "window.__tlSession && document.querySelector('[data-connect-box]')"));

    // A first session saves the device with its password.
    first = page(view, "const s = window.__tlSession;"
                       "await s.connect('" + id + "', 'secret', true);"
                       "await wait(() => s.active, 60000);"
                       "const active = s.active;"
                       "if (active) await s.leave();"
                       "const card = await wait(() => document.querySelector('[data-group=unattended] [data-device=\"" + id +
                           "\"]'), 60000);"
                       "return {active, saved: !!card};");

    // The panel: a look at the device.
    opened = page(view, R"(
      document.querySelector('[data-group=unattended] [data-device]').click();
      const picture = () => {
        const i = panel()?.querySelector('[data-screen] img');
        return i && i.complete && i.naturalWidth > 0 && i;
      };
      const failure = () => panel()?.querySelector('[data-panel-error]')?.textContent.trim();
      // The host may still be closing the first session for a moment: then it answers "busy",
      // and the look is asked again.
      let img = null;
      const until = Date.now() + 120000;
      while (!img && Date.now() < until) {
        await wait(() => picture() || failure(), 30000);
        img = picture();
        if (img) break;
        await new Promise((r) => setTimeout(r, 2000));
        (await wait(() => !panel().querySelector('[data-refresh]').disabled && panel().querySelector('[data-refresh]'), 30000))?.click();
        await new Promise((r) => setTimeout(r, 100));
      }
      if (!img) return {error: failure() ?? 'no picture'};
      await wait(() => panel().querySelector('[data-bar="CPU"] [data-value]')?.textContent.trim(), 60000);
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const [r, gr, b] = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
      return {
        centre: [r, gr, b],
        tabs: [...panel().querySelectorAll('[role=tab]')].map((t) => t.textContent.trim()),
        bars: [...panel().querySelectorAll('[data-bar] [data-value]')].map((v) => v.textContent.trim())
      };)");

    // The files tab: the roots, then the test's folder through its parents.
    const std::vector<std::string> parts = [&] {
      std::vector<std::string> out;
      for (const auto& p : inbox) if (p != "/") out.push_back(p.string());
      return out;
    }();
    std::string walk = "panel().querySelector('[data-tab=files]').click();"
                       "const roots = await wait(() => { const r = [...panel().querySelectorAll('[data-entry]')].map((e) => e.dataset.entry);"
                       " return r.length > 0 && r; }, 60000);"
                       "await openEntry('/', '" + parts[0] + "');";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) walk += "await openEntry('" + parts[i] + "', '" + parts[i + 1] + "');";
    walk += "return {roots, crumbs: [...panel().querySelectorAll('[data-crumb]')].map((c) => c.dataset.crumb)};";
    files = page(view, walk);

    // A file dropped on the drop zone goes into the open folder ...
    put = page(view, "entry('" + parts.back() + "').querySelector('button').click();"
                     "await wait(() => [...panel().querySelectorAll('[data-crumb]')].at(-1)?.dataset.crumb === '" + inbox.string() +
                     "' && panel().querySelector('[data-empty]'), 60000);"
                     "const zone = await wait(() => panel().querySelector('[data-drop]'), 60000);"
                     "const r = zone.getBoundingClientRect();"
                     "window.__TESSALINE__.__event('drag-drop', {paths: ['" + sent.string() + "'],"
                     " position: {x: (r.left + r.width / 2) * devicePixelRatio, y: (r.top + r.height / 2) * devicePixelRatio}});"
                     "const row = await wait(() => entry('note.txt'), 60000);"
                     "return {listed: !!row, note: panel().querySelector('[data-panel-note]')?.textContent.trim() ?? null};");
    // ... and comes back into the downloads folder.
    fetched = page(view, R"(
      entry('note.txt').querySelector('input[type=checkbox]').click();
      await wait(() => !panel().querySelector('[data-download]').disabled, 10000);
      panel().querySelector('[data-download]').click();
      const note = await wait(() => panel().querySelector('[data-panel-note]')?.textContent.includes('saved') &&
        panel().querySelector('[data-panel-note]').textContent.trim(), 120000);
      return {note};)");
  });
  ASSERT_EQ(status, 0);

  EXPECT_EQ(first, (json{{"active", true}, {"saved", true}}));
  ASSERT_TRUE(opened.contains("centre")) << opened;
  // The root colour, within what a lossy picture may change.
  const int want[] = {0x30, 0x60, 0xc0};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(opened["centre"][i].get<int>(), want[i], 12) << opened;
  EXPECT_EQ(opened["tabs"], (json{"General", "Files", "Setup"})) << opened;
  ASSERT_EQ(opened["bars"].size(), 4u) << opened;
  // CPU, RAM and disk in percent; the GPU as a number or "—".
  for (const auto& bar : opened["bars"]) EXPECT_TRUE(bar.get<std::string>().ends_with("%") || bar == "—") << opened;
  for (int i : {0, 1, 3}) EXPECT_TRUE(opened["bars"][i].get<std::string>().ends_with("%")) << opened;
  EXPECT_TRUE(files["roots"].is_array() && !files["roots"].empty()) << files;
  EXPECT_EQ(files["crumbs"].back(), inbox.parent_path().string()) << files;
  EXPECT_EQ(put, (json{{"listed", true}, {"note", "1 file sent."}}));
  EXPECT_EQ(fetched, (json{{"note", "1 file saved to your Downloads."}}));
  EXPECT_EQ(read_file(inbox / "note.txt"), "sent through an errand\n");
  EXPECT_EQ(read_file(core::files::downloads_dir() / "note.txt"), "sent through an errand\n");
  fs::remove_all(work);
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_PAGES_DEVICES_LIVE", .folder_prefix = "tl-pages-devices-live", .plain_language = true});
  return true;
}();

}  // namespace

// The shell with real windows: GTK and WebKitGTK on an Xvfb with openbox, on a private session
// bus (the program runs itself again under dbus-run-session) with private HOME and XDG folders.
// Pages are the fixture pages; the tests drive them through call_async_javascript_function.
// Some tests start this program again in a role (a second start, a restart, a later run) and
// watch what it does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/app.hpp"
#include "app/shell/assets.hpp"
#include "base/asio.hpp"
#include "base/runtime.hpp"
#include "testing/command.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/paths.hpp"
#include "testing/xvfb.hpp"

namespace app::shell {
const AssetTable& fixture_pages();
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::shell::Application;
using app::shell::Call;
using app::shell::RunEvent;
using app::shell::WindowEvent;
using app::shell::WindowSpec;

// ---- helpers ----

using tl_test::pump_until;

// Runs `body` as an async function in the page; its value as JSON, or {"error": message}.
json js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body); }

using tl_test::page_ready;
using tl_test::publish;
using tl_test::read_file;

fs::path session_dir() {
  const char* s = std::getenv("TL_SHELL_SESSION");
  return s ? fs::path(s) : fs::temp_directory_path();
}

// Where the tests leave what a person may want to look at.
fs::path output_dir() {
  const fs::path dir = tl_test::binary_dir() / "test-output" / "shell";
  fs::create_directories(dir);
  return dir;
}

struct Child {
  pid_t pid = -1;
  int wait() { return tl_test::wait_for_exit(std::exchange(pid, -1)); }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait();
    }
  }
};

// Starts this test program again in `role`, with `args` after the program path.
std::unique_ptr<Child> spawn_role(const std::string& role, const std::vector<std::string>& args,
                                  std::vector<std::pair<std::string, std::string>> env = {}) {
  env.emplace_back("TL_SHELL_ROLE", role);
  auto child = std::make_unique<Child>();
  child->pid = tl_test::spawn_self(args, env);
  return child;
}

bool wait_for_file(const fs::path& p, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Another process writes it; nothing here can be waited on but the file system.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

WindowSpec main_spec() {
  WindowSpec s;
  s.label = "main";
  s.url = "index.html";
  s.title = "Tessaline";
  s.width = 920;
  s.height = 600;
  s.min_width = 720;
  s.min_height = 480;
  s.visible = false;
  s.decorations = false;
  s.transparent = true;
  return s;
}

app::shell::Config config(std::vector<WindowSpec> windows) {
  app::shell::Config c;
  c.windows = std::move(windows);
  c.assets = &app::shell::fixture_pages();
  c.version = "9.8.7";
  return c;
}

// Runs the shell; `body` runs once it is ready, then the shell exits. The shell's exit code.
int run_shell(Application& app, const std::function<void()>& body) {
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    body();
    app.exit(0);
  };
  return app.run();
}

// The commands of the fixture's backend.
bool fixture_commands(const Call& call) {
  const auto& cmd = call.command();
  if (cmd == "echo") {
    call.reply(call.args());
    return true;
  }
  if (cmd == "fail") {
    call.reply_error("no luck today");
    return true;
  }
  if (cmd == "throws") throw std::runtime_error("the handler fell over");
  if (cmd == "raw") {
    // The answer: the header's value, a newline, then the body reversed.
    app::shell::Bytes out;
    const auto h = call.header("x-recording").value_or("<none>");
    out.assign(h.begin(), h.end());
    out.push_back('\n');
    out.insert(out.end(), call.body().rbegin(), call.body().rend());
    call.reply_bytes(std::move(out));
    return true;
  }
  if (cmd == "later") {
    // Answered from a runtime thread, not the main thread.
    asio::post(base::Runtime::shared().executor(), [call, main = std::this_thread::get_id()] {
      call.reply({{"fromMain", std::this_thread::get_id() == main}});
    });
    return true;
  }
  return false;
}

// ---- the test program's roles (this program started again by a test) ----

// A running program that records what a second start hands it, then exits.
int role_primary(std::vector<std::string> args) {
  Application app(config({}), std::move(args));
  const fs::path out = std::getenv("TL_SHELL_OUT");
  app.on_second_instance = [&](const std::vector<std::string>& a) {
    json j = a;
    publish(out, j.dump());
    app.exit(0);
  };
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) publish(out.string() + ".ready", "");
  };
  return app.run();
}

// A plain start: with a running program it hands its arguments over.
int role_start(std::vector<std::string> args) {
  Application app(config({}), std::move(args));
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) app.exit(3);  // must not happen while another runs
  };
  return app.run();
}

int role_restart(std::vector<std::string> args) {
  Application app(config({}), std::move(args));
  int rc = 0;
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    if (auto st = app.restart({"--hidden", "two words", "", "tessaline://app/2?x=1&y=$HOME"}); !st) {
      std::fprintf(stderr, "restart: %s\n", st.error().message().c_str());
      rc = 1;
      app.exit(1);
    }
  };
  const int code = app.run();
  return rc ? rc : code;
}

// Writes local storage (args[1] "write <value>") or reads it into TL_SHELL_OUT.
int role_storage(std::vector<std::string> args) {
  const std::string mode = args.size() > 1 ? args[1] : "";
  const std::string value = args.size() > 2 ? args[2] : "";
  Application app(config({[] {
                    auto s = main_spec();
                    s.visible = true;
                    return s;
                  }()}),
                  {args[0]});
  int rc = 0;
  run_shell(app, [&] {
    WebKitWebView* view = app.window("main")->web_view();
    if (!page_ready(view)) {
      rc = 2;
      return;
    }
    if (mode == "write") {
      const json r = js(view, "localStorage.setItem('kept', " + json(value).dump() + "); return localStorage.getItem('kept');");
      if (r != value) rc = 3;
    } else {
      const json r = js(view, "return localStorage.getItem('kept');");
      publish(std::getenv("TL_SHELL_OUT"), r.dump());
    }
  });
  return rc;
}

// A start that cannot set up: args[1] "window" configures a window that cannot be made (its
// label is taken), "setup" a set-up step that fails. Standard error goes to $TL_SHELL_OUT.err,
// what the program saw to $TL_SHELL_OUT.
int role_setup_fails(std::vector<std::string> args) {
  const std::string how = args.size() > 1 ? args[1] : "";
  const fs::path out = std::getenv("TL_SHELL_OUT");
  const int err = ::open((out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0 || ::dup2(err, 2) < 0) return 10;
  auto c = config(how == "window" ? std::vector{main_spec(), main_spec()} : std::vector{main_spec()});
  c.identifier = "io.tessaline.ShellSetupRole";
  Application app(std::move(c), {args[0]});
  bool set_up = false, ready = false;
  app.setup = [&]() -> base::Status {
    set_up = true;
    if (how == "setup") return base::fail("no configuration folder");
    return {};
  };
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    ready = true;
    app.exit(0);
  };
  if (auto st = app.prepare(); !st) return 11;
  const int code = app.run();
  publish(out, json({{"setUp", set_up}, {"ready", ready}}).dump());
  return code;
}

// ---- the session ----

// One X server with openbox for the whole test program.
tl_test::DesktopScreen* const screen = tl_test::add_screen(new tl_test::DesktopScreen);

class Desktop : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(screen->desktop);
    xvfb_ = &screen->desktop->xvfb();
  }
  // For conditions outside this process (the X server, the window manager).
  static bool wait_until(const std::function<bool()>& done) { return tl_test::pump_slowly_until(done); }
  std::string x(const std::string& command) const {
    return tl_test::output_of("DISPLAY=" + xvfb_->display() + " " + command + " 2>/dev/null");
  }
  // The X window of the visible window titled `title`, or "".
  std::string visible_window(const std::string& title) const { return screen->desktop->visible_window(title); }
  std::pair<int, int> geometry(const std::string& id) const {
    int w = -1, h = -1;
    std::istringstream in(x("xdotool getwindowgeometry --shell " + id));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("WIDTH=")) w = std::stoi(line.substr(6));
      if (line.starts_with("HEIGHT=")) h = std::stoi(line.substr(7));
    }
    return {w, h};
  }

  tl_test::Xvfb* xvfb_ = nullptr;
};

// These tests run WebKitGTK, whose pages run in web processes of its own that the sanitizer
// build cannot instrument, and GTK and WebKit keep process-long allocations that the leak
// checker reports: they carry the label nosan.

TEST_F(Desktop, MainWindowStartsHiddenThenShowsAtItsSizeWithoutFrame) {
  Application app(config({main_spec()}), {"shell-test"});
  run_shell(app, [&] {
    auto* main = app.window("main");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(page_ready(main->web_view()));
    EXPECT_EQ(visible_window("Tessaline"), "");
    EXPECT_FALSE(main->is_visible());

    main->show();
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = visible_window("Tessaline")).empty(); }));
    ASSERT_TRUE(wait_until([&] { return geometry(id) == std::pair(920, 600); }))
        << geometry(id).first << "x" << geometry(id).second;
    // No frame: the window asks the manager for no decorations, and openbox adds none.
    EXPECT_FALSE(main->is_decorated());
    EXPECT_NE(x("xprop -id " + id + " _MOTIF_WM_HINTS").find("0x2, 0x0, 0x0"), std::string::npos)
        << x("xprop -id " + id + " _MOTIF_WM_HINTS");
    EXPECT_EQ(x("xprop -id " + id + " _NET_FRAME_EXTENTS").find("= 0, 0, 0, 0") != std::string::npos, true)
        << x("xprop -id " + id + " _NET_FRAME_EXTENTS");

    // The page paints the window: its ground colour shows in the middle of it.

    const auto centre = [&] {
      // From the screen, as a person sees it: the window's middle, from its absolute corner.
      int left = 0, top = 0;
      std::istringstream in(x("xwininfo -id " + id));
      for (std::string line; std::getline(in, line);) {
        if (const auto at = line.find("Absolute upper-left X:"); at != std::string::npos) left = std::stoi(line.substr(at + 22));
        if (const auto at = line.find("Absolute upper-left Y:"); at != std::string::npos) top = std::stoi(line.substr(at + 22));
      }
      return x("import -window root -crop 1x1+" + std::to_string(left + 460) + "+" + std::to_string(top + 300) + " txt:-");
    };
    EXPECT_TRUE(wait_until([&] { return centre().find("srgb(30,41,59)") != std::string::npos; })) << centre();

    const fs::path shot = output_dir() / "main-window.png";
    fs::remove(shot);
    EXPECT_TRUE(screen->desktop->screenshot(shot));
    EXPECT_TRUE(fs::exists(shot));

    // Shrinking below the minimum stops at the minimum.
    ASSERT_EQ(xvfb_->run("xdotool windowsize " + id + " 500 300"), 0);
    ASSERT_TRUE(wait_until([&] { return geometry(id) != std::pair(920, 600); }));
    const auto [w, h] = geometry(id);
    EXPECT_GE(w, 720);
    EXPECT_GE(h, 480);
    EXPECT_TRUE(wait_until([&] { return main->inner_size().width >= 720 && main->inner_size().width < 920; }));
  });
}

TEST_F(Desktop, PreventedCloseKeepsTheWindow) {
  auto spec = main_spec();
  spec.visible = true;
  Application app(config({spec}), {"shell-test"});
  int close_requests = 0;
  app.on_window_event = [&](WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested && e.label == "main") {
      ++close_requests;
      e.prevent();
    }
  };
  run_shell(app, [&] {
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = visible_window("Tessaline")).empty(); }));
    ASSERT_EQ(xvfb_->run("wmctrl -c Tessaline"), 0);
    ASSERT_TRUE(wait_until([&] { return close_requests == 1; }));
    // A round trip through the page: the window's requests are all handled by now.
    ASSERT_TRUE(page_ready(app.window("main")->web_view()));
    EXPECT_EQ(visible_window("Tessaline"), id);
    ASSERT_NE(app.window("main"), nullptr);
    EXPECT_TRUE(app.window("main")->is_visible());
    EXPECT_NE(x("xwininfo -id " + id).find("IsViewable"), std::string::npos);

    // Not prevented, the same request closes it.
    app.on_window_event = nullptr;
    ASSERT_EQ(xvfb_->run("wmctrl -c Tessaline"), 0);
    EXPECT_TRUE(wait_until([&] { return app.window("main") == nullptr; }));
  });
}

TEST_F(Desktop, AttentionIsAskedUntilTheWindowIsFocused) {
  auto spec = main_spec();
  spec.visible = true;
  Application app(config({spec}), {"shell-test"});
  run_shell(app, [&] {
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = visible_window("Tessaline")).empty(); }));
    auto* main = app.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(main->wants_attention());
    main->minimize();
    ASSERT_TRUE(wait_until([&] { return main->is_minimized(); }));
    main->request_attention();
    EXPECT_TRUE(main->wants_attention());
    const auto demands = [&] {
      return x("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(demands)) << x("xprop -id " + id + " _NET_WM_STATE");
    main->unminimize();
    main->focus();
    EXPECT_TRUE(wait_until([&] { return !main->wants_attention(); }));
    EXPECT_TRUE(wait_until([&] { return !demands(); })) << x("xprop -id " + id + " _NET_WM_STATE");
  });
}

class Pages : public Desktop {
protected:
  void SetUp() override {
    Desktop::SetUp();
    auto spec = main_spec();
    spec.visible = true;
    app_ = std::make_unique<Application>(config({spec}), std::vector<std::string>{"shell-test"});
    app_->invoke_handler = fixture_commands;
  }
  void TearDown() override {
    app_.reset();
    Desktop::TearDown();
  }
  void run(const std::function<void(WebKitWebView*)>& body) {
    run_shell(*app_, [&] {
      WebKitWebView* view = app_->window("main")->web_view();
      ASSERT_TRUE(page_ready(view));
      body(view);
    });
  }
  std::unique_ptr<Application> app_;
};

TEST_F(Pages, CallsAnswerJsonBytesAndErrors) {
  run([&](WebKitWebView* view) {
    const auto call = [&](const std::string& expr) {
      return js(view, "try { return {ok: await " + expr + "}; } catch (e) { return {err: e}; }");
    };
    const json sample = {{"text", "grüße \"quoted\" \u2028"}, {"n", 1.5}, {"list", {1, nullptr, true}}};
    EXPECT_EQ(call("window.__TESSALINE__.invoke('echo', " + sample.dump() + ")"), json({{"ok", sample}}));
    EXPECT_EQ(call("window.__TESSALINE__.invoke('nope', {})"), json({{"err", "Command nope not found"}}));
    EXPECT_EQ(call("window.__TESSALINE__.invoke('fail', {})"), json({{"err", "no luck today"}}));
    EXPECT_EQ(call("window.__TESSALINE__.invoke('throws', {})"), json({{"err", "the handler fell over"}}));
    EXPECT_EQ(call("window.__TESSALINE__.invoke('later', {})"), json({{"ok", {{"fromMain", false}}}}));
    // Shell commands the grant leaves out, and extensions nobody installed.
    EXPECT_EQ(call("window.__TESSALINE__.invoke('plugin:updater|check', {})"),
              json({{"err", "Command plugin:updater|check not allowed by ACL"}}));
    EXPECT_EQ(call("window.__TESSALINE__.invoke('plugin:phone-host|status', {})"),
              json({{"err", "Command plugin:phone-host|status not found"}}));
    EXPECT_EQ(call("window.__TESSALINE__.invoke('plugin:app|version', {})"), json({{"ok", "9.8.7"}}));
    EXPECT_EQ(call("window.__TESSALINE__.invoke('plugin:window|title', {})"), json({{"ok", "Tessaline"}}));
    // The page scheme is a secure context (video decoding in the pages needs one).
    EXPECT_EQ(js(view, "return [window.isSecureContext, location.origin, typeof VideoDecoder];"),
              json({true, "tessaline-app://localhost", "function"}));

    // 1 MiB of every byte value, with a header, answered as raw bytes.
    const json raw = js(view, R"(
      const body = new Uint8Array(1 << 20);
      for (let i = 0; i < body.length; i++) body[i] = (i * 7 + (i >> 11)) & 255;
      const answer = new Uint8Array(await window.__TESSALINE__.invoke('raw', body, {headers: {'x-recording': 'rec-42'}}));
      const head = new TextEncoder().encode('rec-42\n');
      if (answer.length !== head.length + body.length) return 'length ' + answer.length;
      for (let i = 0; i < head.length; i++) if (answer[i] !== head[i]) return 'header byte ' + i;
      for (let i = 0; i < body.length; i++)
        if (answer[head.length + i] !== body[body.length - 1 - i]) return 'body byte ' + i;
      return 'same';
    )");
    EXPECT_EQ(raw, "same");
  });
}

TEST_F(Pages, ALowLevelCallWhoseCallbacksAreGoneIsDropped) {
  run([&](WebKitWebView* view) {
    const json r = js(view, R"(
      const b = window.__TESSALINE__;
      let late = false;
      const cb = b.transformCallback(() => { late = true; }, true);
      const er = b.transformCallback(() => { late = true; }, true);
      b.unregisterCallback(cb);
      b.unregisterCallback(er);
      b.ipc({cmd: 'echo', callback: cb, error: er, payload: {}});
      // A later call's answer comes after the dropped one.
      await b.invoke('echo', {});
      return late;
    )");
    EXPECT_EQ(r, false);
  });
}

TEST_F(Pages, EventsReachAllPagesOrOneAndPageEventsStayWithThePages) {
  int backend_heard = 0;
  app_->listen("ping", [&](const json&) { ++backend_heard; });
  run([&](WebKitWebView* main) {
    WindowSpec other;
    other.label = "settings";
    other.title = "Settings";
    auto made = app_->create_window(other);
    ASSERT_TRUE(made);
    WebKitWebView* second = (*made)->web_view();
    ASSERT_TRUE(page_ready(second));
    const std::string listen =
        "window.got = []; await window.__TESSALINE__.listen('ping', e => window.got.push(e.payload)); return true;";
    ASSERT_EQ(js(main, listen), true);
    ASSERT_EQ(js(second, listen), true);

    app_->emit("ping", 1);
    app_->emit_to("main", "ping", 2);
    app_->emit("ping", 3);
    // From a page: to every page, never to the backend's listeners.
    ASSERT_EQ(js(second, "await window.__TESSALINE__.emit('ping', 4); return true;"), true);
    ASSERT_EQ(js(second, "await window.__TESSALINE__.emitTo('main', 'ping', 5); return true;"), true);
    const auto got = [&](WebKitWebView* v) { return js(v, "return window.got;"); };
    ASSERT_TRUE(pump_until([&] { return got(main).size() == 5 && got(second).size() == 3; }))
        << got(main) << " " << got(second);
    EXPECT_EQ(got(main), json({1, 2, 3, 4, 5}));
    EXPECT_EQ(got(second), json({1, 3, 4}));
    EXPECT_EQ(backend_heard, 2);
  });
}

TEST_F(Pages, APageThatFollowsCloseRequestsKeepsItsWindowUntilItStops) {
  run([&](WebKitWebView*) {
    WindowSpec spec;
    spec.label = "settings";
    spec.title = "Settings";
    spec.url = "settings";
    auto made = app_->create_window(spec);
    ASSERT_TRUE(made);
    WebKitWebView* view = (*made)->web_view();
    ASSERT_TRUE(page_ready(view));
    ASSERT_EQ(js(view, "window.asked = 0; window.stop = await window.__TESSALINE__.listen('close-requested', "
                       "() => window.asked++); return true;"),
              true);
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = visible_window("Settings")).empty(); }));
    ASSERT_EQ(xvfb_->run("wmctrl -c Settings"), 0);
    ASSERT_TRUE(pump_until([&] { return js(view, "return window.asked;") == 1; }));
    EXPECT_NE(app_->window("settings"), nullptr);
    EXPECT_EQ(visible_window("Settings"), id);

    // Once the page stops following them, a close request closes the window.
    ASSERT_EQ(js(view, "window.stop(); return true;"), true);
    ASSERT_TRUE(pump_until([&] { return !app_->window("settings")->page_listens("close-requested"); }));
    ASSERT_EQ(xvfb_->run("wmctrl -c Settings"), 0);
    EXPECT_TRUE(wait_until([&] { return app_->window("settings") == nullptr; }));
    EXPECT_EQ(js(app_->window("main")->web_view(), "return window.__TESSALINE__.metadata.currentWindow.label;"), "main");
  });
}

TEST_F(Pages, ChannelRecordsArriveInOrderUntilThePageGoes) {
  std::optional<app::shell::Channel> kept;
  app_->invoke_handler = [&](const Call& call) {
    if (call.command() != "stream") return false;
    auto ch = call.channel("events");
    if (!ch) {
      call.reply_error(ch.error().message());
      return true;
    }
    const int count = call.args().value("count", 0);
    // From a runtime thread, as the program's sessions do.
    asio::post(base::Runtime::shared().executor(), [call, ch = *ch, count] {
      for (int i = 0; i < count; ++i)
        if (!ch.send(json(i))) return call.reply_error("send failed");
      if (!ch.send(app::shell::Bytes{1, 2, 255})) return call.reply_error("send failed");
      call.reply(nullptr);
    });
    kept = *ch;
    return true;
  };
  run([&](WebKitWebView* view) {
    const json r = js(view, R"(
      const b = window.__TESSALINE__;
      const got = [];
      let bytes = null;
      const all = new Promise(done => {
        const ch = new b.Channel(r => {
          if (r instanceof ArrayBuffer) { bytes = [...new Uint8Array(r)]; done(); } else got.push(r);
        });
        b.invoke('stream', {events: ch, count: 10000});
      });
      await all;
      for (let i = 0; i < got.length; i++) if (got[i] !== i) return 'record ' + i + ' is ' + got[i];
      return {count: got.length, bytes};
    )");
    EXPECT_EQ(r, json({{"count", 10000}, {"bytes", {1, 2, 255}}}));
    EXPECT_EQ(js(view, "try { await window.__TESSALINE__.invoke('stream', {events: 5}); } catch (e) { return e; }"),
              "invalid args `events` for command `stream`: not a channel");

    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->send(json("still here")));
    // The program hears of each new page of a window, by then its channels are closed.
    std::vector<bool> loads;
    app_->on_window_event = [&](WindowEvent& e) {
      if (e.kind == WindowEvent::Kind::PageLoaded && e.label == "main") loads.push_back(static_cast<bool>(kept->send(json("new page"))));
    };
    app_->window("main")->load("history");
    ASSERT_TRUE(page_ready(view));
    app_->on_window_event = nullptr;
    EXPECT_EQ(loads, std::vector<bool>{false});
    const auto st = kept->send(json("gone"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "closed");
  });
}

TEST_F(Pages, ARightClickOpensNoEngineMenuAndThePageStillHearsIt) {
  run([&](WebKitWebView* view) {
    // Handlers after the window's own run only when it lets the engine's menu through.
    int offered = 0;
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer n) -> gboolean {
                       ++*static_cast<int*>(n);
                       return FALSE;
                     }),
                     &offered);
    ASSERT_EQ(js(view, "window.heard = 0; document.addEventListener('contextmenu', () => window.heard++); return true;"), true);
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = visible_window("Tessaline")).empty(); }));
    ASSERT_EQ(xvfb_->run("xdotool mousemove --window " + id + " 300 200 click 3"), 0);
    // The page hears the click; the engine asks for its menu before the page answers this.
    ASSERT_TRUE(pump_until([&] { return js(view, "return window.heard;") == 1; }));
    EXPECT_EQ(offered, 0);
    int popups = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
      if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_POPUP && gtk_widget_get_visible(GTK_WIDGET(w->data))) ++popups;
    g_list_free(all);
    EXPECT_EQ(popups, 0) << "a menu is shown";
    g_signal_handlers_disconnect_by_data(view, &offered);
  });
}

TEST_F(Pages, InjectedMarkupRunsNoScriptAndOtherOriginsAreRefused) {
  run([&](WebKitWebView* view) {
    const json r = js(view, R"(
      window.ran = false;
      const img = await new Promise(done => {
        const holder = document.createElement('div');
        holder.innerHTML = '<img src="/missing.png" onerror="window.ran = true">';
        const img = holder.querySelector('img');
        img.addEventListener('error', () => done('error'));
        img.addEventListener('load', () => done('load'));
        document.body.appendChild(holder);
      });
      // Handlers of the same event run in order: the attribute's would have run by now.
      return {img, ran: window.ran};
    )");
    EXPECT_EQ(r, json({{"img", "error"}, {"ran", false}}));

    // The window shows our pages only: an address elsewhere is not loaded.
    webkit_web_view_load_uri(view, "http://127.0.0.1:9/");
    ASSERT_TRUE(page_ready(view));
    EXPECT_EQ(js(view, "return location.origin;"), app_->origin());
    EXPECT_EQ(js(view, "return await window.__TESSALINE__.invoke('echo', {still: 'ours'});"), json({{"still", "ours"}}));
  });
}

TEST(Shell, ManagedStateIsSetOnce) {
  Application app(config({}), {"shell-test"});
  EXPECT_EQ(app.state<int>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<int>(7)));
  EXPECT_FALSE(app.manage(std::make_shared<int>(8)));
  ASSERT_NE(app.state<int>(), nullptr);
  EXPECT_EQ(*app.state<int>(), 7);
  EXPECT_EQ(app.state<std::string>(), nullptr);  // another type finds nothing
}

TEST(Shell, OpeningWithTheDesktopPassesTheTargetAsOneArgument) {
  // A stand-in xdg-open first on the PATH records its arguments NUL-separated.
  const fs::path bin = session_dir() / "bin";
  const fs::path out = session_dir() / "xdg-open.args";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.tmp\"\n"
                                     "mv \"$0.tmp\" " << out << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  Application app(config({}), {"shell-test"});
  const std::string target = "https://example.com/a b?q=1;touch $HOME/x&`id`";
  const auto st = app.open_with_desktop(target);
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(wait_for_file(out));
  EXPECT_EQ(read_file(out), target + std::string(1, '\0'));
}

TEST_F(Desktop, LocalStorageSurvivesARestart) {
  const fs::path out = session_dir() / "storage.json";
  auto writer = spawn_role("storage", {"write", "kept-across-runs"});
  ASSERT_EQ(writer->wait(), 0);
  auto reader = spawn_role("storage", {"read"}, {{"TL_SHELL_OUT", out.string()}});
  ASSERT_EQ(reader->wait(), 0);
  EXPECT_EQ(read_file(out), "\"kept-across-runs\"");
}

TEST_F(Desktop, SecondStartHandsItsArgumentsToTheRunningProgram) {
  const fs::path out = session_dir() / "second.json";
  auto primary = spawn_role("primary", {}, {{"TL_SHELL_OUT", out.string()}});
  ASSERT_TRUE(wait_for_file(out.string() + ".ready"));
  auto second = spawn_role("start", {"tessaline://app/1"});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(primary->wait(), 0);
  const json args = json::parse(read_file(out), nullptr, false);
  ASSERT_TRUE(args.is_array()) << read_file(out);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], "tessaline://app/1");
}

TEST_F(Desktop, RestartStartsTheAppImageWithExactlyTheGivenArguments) {
  const fs::path out = session_dir() / "restart.args";
  const fs::path script = session_dir() / "recording-appimage";
  // Records its arguments NUL-separated, so empty and spaced ones show.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$TL_SHELL_OUT.tmp\"\n"
                           "mv \"$TL_SHELL_OUT.tmp\" \"$TL_SHELL_OUT\"\n";
  fs::permissions(script, fs::perms::owner_all);
  auto restarter = spawn_role("restart", {}, {{"APPIMAGE", script.string()}, {"TL_SHELL_OUT", out.string()}});
  EXPECT_EQ(restarter->wait(), 0);
  ASSERT_TRUE(wait_for_file(out));
  using namespace std::string_literals;
  EXPECT_EQ(read_file(out), "--hidden\0two words\0\0tessaline://app/2?x=1&y=$HOME\0"s);
}

TEST_F(Desktop, AStartThatCannotSetUpStopsWith101) {
  const struct {
    const char* how;
    const char* text;
    bool set_up;
  } cases[] = {
      {"window", "Failed to setup app: a window labelled main already exists\n", false},
      {"setup", "Failed to setup app: no configuration folder\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const fs::path out = session_dir() / (std::string("setup-fails-") + c.how + ".json");
    auto role = spawn_role("setup-fails", {c.how}, {{"TL_SHELL_OUT", out.string()}});
    EXPECT_EQ(role->wait(), 101);
    const std::string err = read_file(out.string() + ".err");
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(json::parse(read_file(out), nullptr, false), json({{"setUp", c.set_up}, {"ready", false}}))
        << read_file(out);
  }
}

// ---- start-up: roles, and the private session ----

const std::map<std::string, tl_test::Role> roles = {{"primary", role_primary},
                                                    {"start", role_start},
                                                    {"restart", role_restart},
                                                    {"storage", role_storage},
                                                    {"setup-fails", role_setup_fails}};

// Before main: a role runs and ends the process; the test program itself runs again under
// dbus-run-session with private folders, which it removes afterwards (listing the tests needs
// neither).
struct Session {
  Session() {
    tl_test::run_role_if_asked("TL_SHELL_ROLE", roles);
    tl_test::rerun_in_private_session({.marker = "TL_SHELL_SESSION", .folder_prefix = "tl-shell"});
  }
} session;

}  // namespace

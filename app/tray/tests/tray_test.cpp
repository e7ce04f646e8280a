// The tray icon, its menu and the exit paths on a real desktop: Xvfb with openbox on a private
// session bus (the program runs itself again under dbus-run-session, with private HOME and XDG
// folders), where the test serves the StatusNotifierWatcher that the indicator library registers
// its icon with, and reads and clicks the icon's menu over D-Bus as a panel would. Shut-down runs
// once per process, so its cases run this program again in a role and read what it wrote.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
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
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/tray/autostart.hpp"
#include "app/program/dispatch.hpp"
#include "app/tray/exit.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/tray.hpp"
#include "app/tray/tray.hpp"
#include "app/tray/tray_commands.hpp"
#include "base/runtime.hpp"
#include "core/sound/chime.hpp"
#include "testing/command.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"

namespace app::shell {
const AssetTable& fixture_pages();
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::shell::Application;
using app::shell::RunEvent;
using app::shell::WindowEvent;
using app::shell::WindowSpec;
using tl_test::pump_until;

// ---- the desktop's side: the watcher, and calls as a panel makes them ----

using Item = tl_test::TrayItem;
tl_test::StatusNotifierWatcher watcher;

GVariant* bus_call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                   GVariant* params) {
  return tl_test::bus_call(watcher.bus(), dest, path, iface, method, params);
}

std::string item_property(const Item& item, const char* name) {
  return tl_test::item_property(watcher.bus(), item, name);
}

struct Entry {
  int id;
  std::string label;  // "–" for a separator
};

// The menu as a panel reads it: the root's children in order.
std::vector<Entry> menu_entries(const Item& item) {
  const std::string path = item_property(item, "Menu");
  GVariant* r = bus_call(item.bus, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new_parsed("(0, -1, @as [])"));
  std::vector<Entry> out;
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* type = nullptr;
    const gchar* label = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) out.push_back({id, type && std::string_view(type) == "separator" ? "–" : (label ? label : "")});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

std::string menu_text(const Item& item) {
  std::string out;
  for (const auto& e : menu_entries(item)) out += (out.empty() ? "" : " / ") + e.label;
  return out;
}

// Clicks the entry labelled `label`, as a panel does.
bool click(const Item& item, const std::string& label) {
  for (const auto& e : menu_entries(item)) {
    if (e.label != label) continue;
    const std::string path = item_property(item, "Menu");
    GVariant* r = bus_call(item.bus, path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  return false;
}

// ---- the program's side ----

json js(WebKitWebView* view, const std::string& body) { return tl_test::run_js(view, body); }
using tl_test::page_ready;

WindowSpec window_spec(const std::string& label, const std::string& url, bool visible) {
  WindowSpec s;
  s.label = label;
  s.url = url;
  s.title = label == "main" ? "Tessaline" : "Tessaline " + label;
  s.width = 720;
  s.height = 480;
  s.visible = visible;
  return s;
}

app::shell::Config config(const std::string& identifier, bool main_visible) {
  app::shell::Config c;
  c.identifier = identifier;
  c.windows = {window_spec("main", "index.html", main_visible)};
  c.assets = &app::shell::fixture_pages();
  c.version = "2.1.1";
  return c;
}

const app::dispatch::Table& commands() {
  static const std::span<const app::dispatch::Command> groups[] = {app::tray_commands()};
  static const app::dispatch::Table table(groups);
  return table;
}

// The program's handlers on `app`: commands, window, menu and run events.
void wire(Application& app) {
  app.invoke_handler = [&app](app::shell::Call call) {
    return app::dispatch::invoke(commands(), base::Runtime::shared().executor(), app, std::move(call));
  };
  app.on_window_event = [&app](WindowEvent& e) { app::run::on_window_event(app, e); };
  app.on_menu_event = [&app](const std::string& id) { app::run::on_menu_event(app, id); };
}

std::shared_ptr<app::AppState> make_state(Application& app, bool close_to_tray) {
  app::Settings settings;
  settings.close_to_tray = close_to_tray;
  auto state = std::make_shared<app::AppState>(app::AppPaths::in(app.config_dir(), app.cache_dir()),
                                               proto::SigningKey::generate(), settings, app::account::Stored{});
  EXPECT_TRUE(app.manage(state));
  return state;
}

// A page's video output, which hiding and shut-down end with the viewer side.
void give_video_out(app::AppState& state) { state.video_out.lock()->emplace(1u, 1u); }
bool has_video_out(app::AppState& state) { return state.video_out.lock()->has_value(); }

void reset_labels() {
  app::tray::stored_labels().with([](auto& l) { l.reset(); });
}

// A chime on ALSA's null device, with the flag that tells whether it was stopped.
core::audio::Ringer ringer(core::audio::StopFlag& flag) {
  flag = std::make_shared<std::atomic<bool>>(false);
  return core::audio::play(core::audio::Tone::Classic, flag, true, 0.5f);
}

fs::path session_dir() { return std::getenv("TL_TRAY_SESSION"); }

using tl_test::publish;
using tl_test::read_file;

// Starts this program again in `role` with `args`; its exit status. (The role runs its own main
// loop; this one waits, nothing of this process is needed.)
int run_role(const std::string& role, const std::vector<std::string>& args) {
  return tl_test::wait_for_exit(tl_test::spawn_self(args, {{"TL_TRAY_ROLE", role}}));
}

// ---- one X server with openbox and the watcher for the whole program ----

class Screen : public tl_test::DesktopScreen {
public:
  void SetUp() override {
    DesktopScreen::SetUp();
    if (desktop) {
      ASSERT_NO_THROW(watcher.start());
    }
  }
};
Screen* const screen = tl_test::add_screen(new Screen);

// A command against the test's X server (a role has it in DISPLAY).
std::string x(const std::string& command) {
  const std::string display = screen->desktop ? screen->desktop->display() : std::getenv("DISPLAY");
  return tl_test::output_of("DISPLAY=" + display + " " + command + " 2>/dev/null");
}
bool visible_window(const std::string& title) {
  return !x("xdotool search --onlyvisible --name '^" + title + "$'").empty();
}

// Runs the shell; `body` runs when it is ready, then the shell exits. An exit asked for while
// `body` runs sets `exit_asked`.
void run_shell(Application& app, const std::function<void()>& body, bool* exit_asked = nullptr) {
  bool done = false;
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind == RunEvent::Kind::ExitRequested && !done && exit_asked) *exit_asked = true;
    if (e.kind != RunEvent::Kind::Ready) return;
    body();
    done = true;
    app.exit(0);
  };
  app.run();
}

class Tray : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(screen->desktop);
    watcher.items.clear();
    reset_labels();
    app_ = std::make_unique<Application>(config(app::shell::identifier, false), std::vector<std::string>{"tray-test"});
    wire(*app_);
  }
  void TearDown() override { app_.reset(); }

  // The registered icon, once the watcher has it.
  Item icon() {
    EXPECT_TRUE(pump_until([&] { return !watcher.items.empty(); })) << "no icon registered";
    return watcher.items.empty() ? Item{} : watcher.items.back();
  }
  WebKitWebView* page(const std::string& label) { return app_->window(label)->web_view(); }
  // Listens in a page to `event`; `got(label)` reads what it heard.
  void listen(const std::string& label, const std::string& event) {
    ASSERT_TRUE(page_ready(page(label)));
    ASSERT_EQ(js(page(label), "window.got = []; await window.__TESSALINE__.listen(" + json(event).dump() +
                                  ", e => window.got.push(e.payload)); return true;"),
              true);
  }
  json got(const std::string& label) { return js(page(label), "return window.got;"); }
  json invoke(const std::string& command, const json& args) {
    return js(page("main"), "try { return {ok: await window.__TESSALINE__.invoke(" + json(command).dump() + ", " +
                                args.dump() + ")}; } catch (e) { return {err: e}; }");
  }
  bool wait_menu(const Item& item, const std::string& text) {
    return pump_until([&] { return menu_text(item) == text; }, std::chrono::seconds(20));
  }

  std::unique_ptr<Application> app_;
};

const std::string default_menu = "Open Tessaline / – / Settings / Connection history / – / Quit";

TEST_F(Tray, IconRegistersWithItsTitleAndTheMenuFollowsTheLabels) {
  run_shell(*app_, [&] {
    ASSERT_TRUE(app::tray::install(*app_)) << "install";
    EXPECT_TRUE(app::tray::available(*app_));
    const Item item = icon();
    EXPECT_EQ(item_property(item, "Title"), "Tessaline");
    EXPECT_EQ(item_property(item, "Status"), "Active");
    // The picture is a private file the indicator names.
    const fs::path picture = app::shell::tray_icons(*app_).find("main")->icon_path();
    EXPECT_EQ(item_property(item, "IconName"), picture.string());
    const auto shown = app::shell::tray_picture();
    EXPECT_EQ(tl_test::read_file(picture), std::string(reinterpret_cast<const char*>(shown.data()), shown.size()));
    EXPECT_EQ(fs::status(picture).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(wait_menu(item, default_menu)) << menu_text(item);

    listen("main", "menu-action");
    json labels = {{"show", "Öffnen"},      {"quit", "Beenden"}, {"settings", "Einstellungen"},
                   {"history", "Verlauf"},  {"book", "Adressbuch"}, {"reports", "Berichte"},
                   {"colour", "ignored"}};
    EXPECT_EQ(invoke("tray_labels", {{"labels", labels}}), json({{"ok", nullptr}}));
    const std::string german =
        "Öffnen / – / Einstellungen / Verlauf / Adressbuch / Berichte / – / Beenden";
    EXPECT_TRUE(wait_menu(item, german)) << menu_text(item);

    labels["book"] = nullptr;
    EXPECT_EQ(invoke("tray_labels", {{"labels", labels}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_menu(item, "Öffnen / – / Einstellungen / Verlauf / Berichte / – / Beenden")) << menu_text(item);

    // Refused before the handler: the menu stays as it was.
    json no_history = labels;
    no_history.erase("history");
    EXPECT_EQ(invoke("tray_labels", {{"labels", no_history}}),
              json({{"err", "invalid args `labels` for command `tray_labels`: missing field `history`"}}));
    const json six = invoke("tray_labels", {{"labels", {"a", "b", "c", "d", "e", "f"}}});
    EXPECT_NE(six.value("err", "").find("struct MenuLabels with 7 elements"), std::string::npos) << six;
    // A payload written by hand can give a key twice: the page's text reaches the command as
    // it was written, and the command refuses it.
    const json twice = js(page("main"), R"(
      const text = '{"labels": {"show": "A", "quit": "B", "settings": "C", "history": "D", "quit": "E"}}';
      const headers = {'Content-Type': 'application/json'};
      try {
        return {ok: await window.__TESSALINE__.invoke('tray_labels', new TextEncoder().encode(text), {headers})};
      } catch (e) { return {err: e}; })");
    EXPECT_EQ(twice, json({{"err", "invalid args `labels` for command `tray_labels`: duplicate field `quit`"}}));
    EXPECT_EQ(menu_text(item), "Öffnen / – / Einstellungen / Verlauf / Berichte / – / Beenden");
  });
}

TEST_F(Tray, ClicksBringMainForwardAndReachItsPageOnly) {
  bool exit_asked = false;
  run_shell(*app_, [&] {
    ASSERT_TRUE(app::tray::install(*app_));
    const Item item = icon();
    ASSERT_TRUE(wait_menu(item, default_menu));
    ASSERT_TRUE(app_->create_window(window_spec("settings", "settings.html", true)));
    listen("main", "menu-action");
    listen("settings", "menu-action");
    EXPECT_FALSE(visible_window("Tessaline"));

    ASSERT_TRUE(click(item, "Settings"));
    EXPECT_TRUE(pump_until([&] { return got("main") == json({"settings"}); })) << got("main");
    EXPECT_TRUE(app_->window("main")->is_visible());
    EXPECT_TRUE(pump_until([&] { return visible_window("Tessaline"); }));

    // Quit only asks the page; the program goes on.
    app_->window("main")->hide();
    ASSERT_TRUE(click(item, "Quit"));
    EXPECT_TRUE(pump_until([&] { return got("main") == json({"settings", "quit"}); })) << got("main");
    EXPECT_TRUE(app_->window("main")->is_visible());
    EXPECT_EQ(got("settings"), json::array());
    EXPECT_FALSE(exit_asked);

    for (const char* id : {"show", "quit", "app-quit"}) EXPECT_FALSE(app::tray::handle_action(*app_, id)) << id;
    EXPECT_TRUE(app::tray::handle_action(*app_, "invite"));
    EXPECT_TRUE(pump_until([&] { return got("main").size() == 3; }));
    EXPECT_EQ(got("main"), json({"settings", "quit", "invite"}));
    EXPECT_EQ(got("settings"), json::array());
  }, &exit_asked);
  EXPECT_FALSE(exit_asked);
}

TEST_F(Tray, LabelsSentWithoutATrayShowOnTheTrayBuiltLater) {
  run_shell(*app_, [&] {
    app::shell::tray_icons(*app_).set_libraries({"libnot-an-indicator.so.1", "libnot-one-either.so"});
    const auto failed = app::tray::install(*app_);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("libnot-an-indicator.so.1"), std::string::npos) << failed.error().message();
    EXPECT_FALSE(app::tray::available(*app_));

    ASSERT_TRUE(page_ready(page("main")));
    const json labels = {{"show", "Show"}, {"quit", "Leave"}, {"settings", "Options"}, {"history", "Past"},
                         {"invite", "Invite"}};
    EXPECT_EQ(invoke("tray_labels", {{"labels", labels}}), json({{"ok", nullptr}}));

    app::shell::tray_icons(*app_).set_libraries(app::shell::default_indicator_libraries());
    ASSERT_TRUE(app::tray::install(*app_));
    EXPECT_TRUE(wait_menu(icon(), "Show / – / Options / Past / Invite / – / Leave")) << menu_text(icon());
  });
}

TEST_F(Tray, ShowAndHideMain) {
  run_shell(*app_, [&] {
    ASSERT_TRUE(app_->create_window(window_spec("history", "history.html", true)));
    app::tray::show_main(*app_);
    EXPECT_TRUE(app_->window("main")->is_visible());
    // From a runtime thread the request goes to the main loop.
    app_->window("main")->hide();
    std::atomic<bool> returned = false;
    asio::post(base::Runtime::shared().executor(), [&] {
      app::tray::show_main(*app_);
      returned = true;
    });
    EXPECT_TRUE(pump_until([&] { return returned && app_->window("main")->is_visible(); }));

    app::tray::hide_main(*app_);
    EXPECT_FALSE(app_->window("main")->is_visible());
    EXPECT_TRUE(pump_until([&] { return app_->window("history") == nullptr; }));
  });
  // Without a main window nothing happens.
  Application bare(config("io.tessaline.TrayBare", false), {"tray-test"});
  app::tray::show_main(bare);
  EXPECT_EQ(bare.window("main"), nullptr);
}

// ---- exit paths ----

TEST_F(Tray, ClosingMainWithTrayAndCloseToTrayHides) {
  bool exit_asked = false;
  run_shell(*app_, [&] {
    auto state = make_state(*app_, true);
    give_video_out(*state);
    ASSERT_TRUE(app::tray::install(*app_));
    ASSERT_TRUE(app_->create_window(window_spec("settings", "settings.html", true)));
    app::tray::show_main(*app_);
    listen("main", "viewer-ended");
    ASSERT_TRUE(pump_until([&] { return visible_window("Tessaline"); }));
    const auto attempt = state->connect_attempt.load();

    ASSERT_EQ(screen->desktop->run("wmctrl -F -c Tessaline"), 0);
    EXPECT_TRUE(pump_until([&] { return !app_->window("main")->is_visible(); }));
    EXPECT_TRUE(pump_until([&] { return app_->window("settings") == nullptr; }));
    EXPECT_TRUE(pump_until([&] { return got("main") == json({nullptr}); })) << got("main");
    EXPECT_FALSE(has_video_out(*state)) << "the viewer side ended";
    EXPECT_EQ(state->host_generation.load(), 0u) << "the host keeps running";
    EXPECT_EQ(state->connect_attempt.load(), attempt + 1);
    EXPECT_FALSE(app::shutting_down());
    EXPECT_NE(app_->window("main"), nullptr);
  }, &exit_asked);
  EXPECT_FALSE(exit_asked);
}

TEST_F(Tray, AppQuitWithCloseToTrayOffAsksTheMainPage) {
  run_shell(*app_, [&] {
    auto state = make_state(*app_, false);
    // The main page's load ends a session it cannot see: the session starts once it has loaded.
    ASSERT_TRUE(page_ready(page("main")));
    give_video_out(*state);
    ASSERT_TRUE(app::tray::install(*app_));
    listen("main", "menu-action");
    app_->on_menu_event("app-quit");
    EXPECT_TRUE(pump_until([&] { return got("main") == json({"quit"}); })) << got("main");
    EXPECT_TRUE(app_->window("main")->is_visible());
    EXPECT_TRUE(has_video_out(*state));
  });
}

TEST_F(Tray, SettingsWindowGoneStopsTheMicTestAndThePreviewOnly) {
  run_shell(*app_, [&] {
    auto state = make_state(*app_, true);
    ASSERT_TRUE(page_ready(page("main")));
    give_video_out(*state);
    core::audio::StopFlag preview, ring;
    state->tone_preview.with([&](auto& p) { p = ringer(preview); });
    state->ringers.with([&](auto& r) { r.emplace(7, ringer(ring)); });
    ASSERT_TRUE(app_->create_window(window_spec("settings", "settings.html", true)));
    ASSERT_TRUE(page_ready(page("settings")));
    app_->window("settings")->destroy();
    EXPECT_TRUE(pump_until([&] { return app_->window("settings") == nullptr; }));
    EXPECT_EQ(state->mic_test_generation.load(), 1u) << "the microphone test was stopped once";
    EXPECT_TRUE(preview->load());
    EXPECT_FALSE(state->tone_preview.with([](auto& p) { return p.has_value(); }));
    EXPECT_FALSE(ring->load());
    EXPECT_TRUE(has_video_out(*state));
    EXPECT_EQ(state->host_generation.load(), 0u);
    state->ringers.with([](auto& r) { r.clear(); });
  });
}

// Roles: each ends the program one way and writes what it saw to the file named by TL_TRAY_OUT.

// Closing main without a tray, close-to-tray on: the program ends with 0 and shuts down once.
// args[1] says why there is no tray: "no-library" (no indicator library loads) or "no-watcher"
// (the icon is made, but the role runs on a bus of its own where no panel serves it). A close
// that hides the window instead ends the role with 3.
int role_close_without_tray(std::vector<std::string> args) {
  LogCapture log;
  const bool no_library = args.size() < 2 || args[1] == "no-library";
  Application app(config("io.tessaline.TrayRole", true), {args[0]});
  wire(app);
  struct Closer {
    Application* app;
    bool closed = false;
  } closer{&app};
  guint watch = 0;
  std::shared_ptr<app::AppState> state;
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) {
      state = make_state(app, true);
      give_video_out(*state);
      if (no_library) app::shell::tray_icons(app).set_libraries({"libnot-an-indicator.so.1"});
      if (bool(app::tray::install(app)) == no_library) {
        app.exit(2);
        return;
      }
      // Closed through the window manager as a user would, once it is on screen.
      watch = g_timeout_add(50, [](gpointer p) {
        auto* c = static_cast<Closer*>(p);
        if (!c->closed) {
          if (!visible_window("Tessaline")) return gboolean(G_SOURCE_CONTINUE);
          c->closed = true;
          x("wmctrl -F -c Tessaline");
        }
        if (app::shell::Window* main = c->app->window("main"); main && !main->is_visible()) c->app->exit(3);
        return gboolean(G_SOURCE_CONTINUE);
      }, &closer);
      return;
    }
    app::run::on_run_event(app, e);
  };
  const int code = app.run();
  if (watch) g_source_remove(watch);
  int lines = 0, told = 0;
  for (const auto& l : log.lines()) {
    lines += l.find("[app] shutting down") != std::string::npos;
    told += l.find("[tray] the desktop shows no tray icon") != std::string::npos;
  }
  publish(std::getenv("TL_TRAY_OUT"),
          json({{"code", code}, {"lines", lines}, {"told", told}, {"hostStops", state ? state->host_generation.load() : 0},
                {"viewerCloses", state && !has_video_out(*state) ? 1 : 0}, {"micStops", state ? state->mic_test_generation.load() : 0}})
              .dump());
  return code;
}

// Shut-down with two requests ringing and a dial tone: all three stop.
int role_shut_down_rings(std::vector<std::string> args) {
  LogCapture log;
  Application app(config("io.tessaline.TrayRole", false), std::move(args));
  wire(app);
  core::audio::StopFlag one, two, dial;
  std::shared_ptr<app::AppState> state;
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) {
      state = make_state(app, true);
      state->ringers.with([&](auto& r) {
        r.emplace(1, ringer(one));
        r.emplace(2, ringer(two));
      });
      const auto attempt = state->next_attempt();
      state->busy_tone.with([&](app::BusyTone& t) {
        t.attempt = attempt;
        t.ringer = ringer(dial);
      });
      app.exit(0);
      return;
    }
    app::run::on_run_event(app, e);
  };
  const int code = app.run();
  publish(std::getenv("TL_TRAY_OUT"),
          json({{"code", code},
                {"stopped", {one->load(), two->load(), dial->load()}},
                {"ringers", state->ringers.with([](auto& r) { return r.size(); })},
                {"tone", state->busy_tone.with([](app::BusyTone& t) { return t.ringer.has_value(); })},
                {"cancelled", state->attempt_cancelled(1)},
                {"hostGeneration", state->host_generation.load()}})
              .dump());
  return code;
}

// The same on a session bus of its own, where no StatusNotifierWatcher runs (as on a desktop
// without a panel); its exit status.
int run_role_on_own_bus(const std::string& role, const std::string& arg) {
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = "TL_TRAY_ROLE=" + role + " dbus-run-session -- '" + program + "' " + arg;
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Tray, ClosingMainWithoutATrayEndsTheProgramAfterOneShutDown) {
  const struct {
    const char* why;
    bool own_bus;
  } cases[] = {{"no-library", false}, {"no-watcher", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path out = session_dir() / (std::string("close-without-tray-") + c.why + ".json");
    setenv("TL_TRAY_OUT", out.c_str(), 1);
    const int code = c.own_bus ? run_role_on_own_bus("close-without-tray", c.why)
                               : run_role("close-without-tray", {c.why});
    EXPECT_EQ(code, 0) << "2: the tray was there after all; 3: the close hid the window";
    const json r = json::parse(read_file(out), nullptr, false);
    EXPECT_EQ(r, json({{"code", 0}, {"lines", 1}, {"told", 1}, {"hostStops", 1}, {"viewerCloses", 1}, {"micStops", 1}}))
        << r;
  }
}

TEST_F(Tray, ShutDownSilencesRingsAndTheDialTone) {
  const fs::path out = session_dir() / "shut-down.json";
  setenv("TL_TRAY_OUT", out.c_str(), 1);
  EXPECT_EQ(run_role("shut-down", {}), 0);
  const json r = json::parse(read_file(out), nullptr, false);
  EXPECT_EQ(r, json({{"code", 0},
                     {"stopped", {true, true, true}},
                     {"ringers", 0},
                     {"tone", false},
                     {"cancelled", true},
                     {"hostGeneration", 1}}))
      << r;
}



// ---- the link scheme ----

// A start of the program by the desktop for a link: it hands the link to the running program.
int role_link(std::vector<std::string> args) {
  Application app(config(app::shell::identifier, false), std::move(args));
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) app.exit(3);  // must not run while the program runs
  };
  return app.run();
}

TEST_F(Tray, LinksOpenedByTheDesktopReachTheRunningProgram) {
  // The program as an AppImage in a folder whose name needs quoting in the entry. (No "%": GLib's
  // launcher looks for the program under the path with the doubled "%%" and finds nothing.)
  const fs::path folder = session_dir() / "My Apps" / "$x `y`";
  fs::create_directories(folder);
  const fs::path program = folder / "tessaline";
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), program);
  setenv("APPIMAGE", program.c_str(), 1);
  std::vector<std::string> opened;
  app_->on_second_instance = [&](const std::vector<std::string>& a) { app::run::on_second_instance(*app_, a); };
  app_->listen(app::run::deep_link_event, [&](const json& payload) {
    app::run::on_deep_link(*app_, payload, [&](Application&, const std::vector<std::string>& links) {
      opened.insert(opened.end(), links.begin(), links.end());
    });
  });
  run_shell(*app_, [&] {
    LogCapture log;
    app::tray::register_scheme(*app_);
    EXPECT_FALSE(log.contains("[link] register")) << log.lines().back();
    EXPECT_EQ(tl_test::output_of("xdg-mime query default x-scheme-handler/tessaline"),
              std::string(app::shell::identifier) + ".desktop\n");
    EXPECT_FALSE(app_->window("main")->is_visible());

    // The desktop starts the program for the link, as a user's click in a browser would.
    gchar* argv[] = {const_cast<gchar*>("gio"), const_cast<gchar*>("open"), const_cast<gchar*>("tessaline://app/123"),
                     nullptr};
    gchar** envp = g_environ_setenv(g_get_environ(), "TL_TRAY_ROLE", "link", TRUE);
    GError* err = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err))
        << (err ? err->message : "");
    g_strfreev(envp);
    EXPECT_TRUE(pump_until([&] { return !opened.empty(); })) << "no link arrived";
    EXPECT_EQ(opened, std::vector<std::string>{"tessaline://app/123"});
    EXPECT_TRUE(pump_until([&] { return app_->window("main")->is_visible(); }));
  });
  unsetenv("APPIMAGE");
}

// ---- start-up: roles, and the private session ----

const std::map<std::string, tl_test::Role> roles = {
    {"close-without-tray", role_close_without_tray}, {"shut-down", role_shut_down_rings}, {"link", role_link}};

// Before main: a role runs and ends the process (it inherits the session's folders and sound
// set-up); the test program itself runs again under dbus-run-session with private folders.
struct Session {
  Session() {
    tl_test::run_role_if_asked("TL_TRAY_ROLE", roles);
    tl_test::rerun_in_private_session({.marker = "TL_TRAY_SESSION", .folder_prefix = "tl-tray"});
    if (!std::getenv("TL_TRAY_SESSION")) return;
    // Chimes play on ALSA's null device.
    const fs::path conf = session_dir() / "asound.conf";
    std::ofstream(conf) << "pcm.null { type null }\npcm.!default { type null }\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  }
} session;

}  // namespace

// What the tests that run the program in this process with its real main page share: the run
// itself, set up against a lab on loopback and handed over with its main window, and the page
// scripts' wait helper.
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/shell/window.hpp"
#include "core/route/tests/loopback_lab.hpp"
#include "testing/desktop.hpp"

namespace tl_test {

// For page scripts: `await wait(check, ms)` gives check()'s first truthy value, looked for every
// 50 ms, or its value once `ms` milliseconds have passed.
inline constexpr std::string_view page_wait = R"(
  const wait = async (check, ms) => {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      const v = check();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 50));
    }
    return check();
  };
)";

// Runs `body` in the page after the wait helper and `helpers` (script lines that define more of
// them); its value as run_js gives it.
inline nlohmann::json page_script(WebKitWebView* view, std::string_view helpers, const std::string& body,
                                  std::chrono::seconds limit) {
  std::string script(page_wait);
  script += helpers;
  script += body;
  return run_js(view, script, limit);
}

// Turns the main loop until the page's `expression` is truthy; false when `limit` passes first.
inline bool page_shows(WebKitWebView* view, const std::string& expression,
                       std::chrono::seconds limit = std::chrono::seconds(180)) {
  return pump_until([&] { return run_js(view, "return !!(" + expression + ");", limit) == true; }, limit);
}

// The program as a test drives it once its set-up is through.
struct LiveProgram {
  app::shell::Application& app;
  app::shell::Window& main;
  [[nodiscard]] WebKitWebView* view() const { return main.web_view(); }
};

// Runs the program in this process (the log as the test set it) until it exits; its exit status.
// Once it is set up, its server is `server` ("127.0.0.1:port", a lab on loopback, with the
// loopback timings; "" leaves the program's own), and `drive` gets it with its main window. When
// `drive` returns, the program ends: with 0, or with 1 after a fatal failure, unless `drive` ended
// it already. A set-up that fails, no state or no main window fail the test and end it with 1.
inline int run_program(const std::string& server, const std::function<void(LiveProgram)>& drive) {
  app::run::Options options;
  options.after_setup = [&](app::shell::Application& app) {
    const auto give_up = [&](const std::string& why) {
      ADD_FAILURE() << why;
      app.exit(1);
    };
    if (!server.empty()) {
      auto state = app::state_of(app);
      if (!state) return give_up("no program state");
      state->server.rendezvous = server;
      state->server.timings = route_test::loopback_timings();
    }
    app::shell::Window* main = app.window("main");
    if (!main) return give_up("no main window");
    drive(LiveProgram{app, *main});
    app.exit(::testing::Test::HasFatalFailure() ? 1 : 0);
  };
  options.on_setup_failed = [](app::shell::Application& app, const std::string& text) {
    ADD_FAILURE() << text;
    app.exit(1);
  };
  return app::run::run({std::filesystem::read_symlink("/proc/self/exe").string()}, options, false);
}

}  // namespace tl_test

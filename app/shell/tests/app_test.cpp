// The application object without windows: what it leaves on the main loop when it goes.
#include <gtest/gtest.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"

namespace {

using app::shell::Application;
using json = nlohmann::json;

void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Events and exits still queued on the main loop when the application goes are dropped with it
// (the sanitizer build sees any that would reach the freed application); other queued work runs.
TEST(ShellApp, WorkQueuedByAGoneApplicationIsDropped) {
  int heard = 0;
  {
    Application app(app::shell::Config{}, {"shell-app-test"});
    app.listen("ping", [&](const json&) { ++heard; });
    app.emit("ping", 1);
    app.emit_to("main", "ping", 2);
    app.exit(0);
  }
  bool ran = false;
  Application::run_on_main([&] { ran = true; });
  drain_main_loop();
  EXPECT_TRUE(ran);
  EXPECT_EQ(heard, 0);
}

TEST(ShellApp, QueuedEventsReachListenersWhileTheApplicationLives) {
  Application app(app::shell::Config{}, {"shell-app-test"});
  std::vector<json> heard;
  app.listen("ping", [&](const json& p) { heard.push_back(p); });
  app.emit("ping", 1);
  app.emit("pong", 2);
  drain_main_loop();
  EXPECT_EQ(heard, std::vector<json>{1});
}

}  // namespace

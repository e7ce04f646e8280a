// The own-window guard against a real X server whose windows an X client of the test makes,
// setting _NET_WM_PID (this process = own, any other = foreign) and _NET_ACTIVE_WINDOW itself.
#include "core/services/desktop/own_window.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "testing/xclient.hpp"
#include "testing/xvfb.hpp"

namespace core::own_window {
namespace {

using namespace std::chrono_literals;

// Sets or clears an environment variable for the scope.
class Env {
public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    set(value);
  }
  ~Env() { set(old_ ? old_->c_str() : nullptr); }
  void set(const char* value) {
    if (value)
      setenv(name_, value, 1);
    else
      unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr const char* no_display = "[input] no X display: guarded input is dropped";

class Guarding : public ::testing::Test {
protected:
  void SetUp() override {
    const auto me = static_cast<std::uint32_t>(::getpid());
    client.set_pid(foreign, me + 1);
    client.set_pid(inner_own, me);
    client.set_pid(own, me);
    client.set_pid(holder, me);
    client.set_pid(held, me + 1);
  }
  long told(const char* line) {
    const auto lines = log.lines();  // each with its line end
    return std::count(lines.begin(), lines.end(), std::string(line) + "\n");
  }

  tl_test::Xvfb x{"1920x1080x24"};
  LogCapture log;
  Env wayland{"WAYLAND_DISPLAY", nullptr};
  Env session{"XDG_SESSION_TYPE", nullptr};
  tl_test::XClient client;
  // Another program's window (800x600 at 100,100) with a window of ours inside it and a plain
  // child of its own; a window of ours; a window of ours holding another program's child.
  const xcb_window_t foreign = client.window(100, 100, 800, 600);
  const xcb_window_t inner_own = client.window(50, 50, 200, 200, foreign);
  const xcb_window_t inner_plain = client.window(400, 50, 200, 200, foreign);
  const xcb_window_t own = client.window(1000, 100, 400, 400);
  const xcb_window_t holder = client.window(1000, 600, 400, 400);
  const xcb_window_t held = client.window(50, 50, 100, 100, holder);
};

TEST_F(Guarding, FocusedAsksTheActiveWindowElseTheFocus) {
  struct Row {
    const char* name;
    std::optional<xcb_window_t> active;  // none: no _NET_ACTIVE_WINDOW
    xcb_window_t focus;
    bool ours;
  };
  const Row rows[] = {
      {"own active window", own, foreign, true},
      {"foreign active window: windows below it are not searched", foreign, own, false},
      {"own ancestor of the active window", held, foreign, true},
      {"no active window: the focus", std::nullopt, own, true},
      {"no active window: an own ancestor of the focus", std::nullopt, held, true},
      {"no active window: foreign focus", std::nullopt, inner_plain, false},
      {"active window 0: the focus", xcb_window_t{0}, own, true},
      {"focus PointerRoot", std::nullopt, XCB_INPUT_FOCUS_POINTER_ROOT, false},
      {"focus None", std::nullopt, XCB_NONE, false},
  };
  Guard guard;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    client.set_active(r.active);
    client.focus(r.focus);
    EXPECT_EQ(guard.focused(), r.ours);
  }
}

TEST_F(Guarding, UnderPointerWalksFromTheRootDown) {
  struct Row {
    const char* name;
    std::int16_t x, y;
    bool ours;
  };
  const Row rows[] = {
      {"background", 1800, 1000, false},
      {"own window", 1100, 200, true},
      {"own child inside a foreign window", 200, 200, true},
      {"plain child of a foreign window", 550, 200, false},
      {"foreign window", 600, 600, false},
      {"foreign child of an own window", 1075, 675, true},
  };
  Guard guard;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    client.warp(r.x, r.y);
    EXPECT_EQ(guard.under_pointer(), r.ours);
  }
}

TEST_F(Guarding, WithoutADisplayItAnswersOursAndRetriesAfterFiveSeconds) {
  client.set_active(foreign);
  base::VirtualClock clock;
  Guard guard(clock);
  Env display("DISPLAY", nullptr);
  EXPECT_TRUE(guard.focused());
  EXPECT_EQ(told(no_display), 1);

  display.set(x.display().c_str());  // reachable again, but the guard does not try yet
  clock.advance(2s);
  EXPECT_TRUE(guard.focused());
  EXPECT_TRUE(guard.under_pointer());
  clock.advance(4s);
  EXPECT_FALSE(guard.focused()) << "opened again: the active window is another program's";
  EXPECT_EQ(told(no_display), 1);
}

TEST_F(Guarding, ALostConnectionAnswersOurs) {
  client.set_active(foreign);
  Guard guard;
  EXPECT_FALSE(guard.focused());
  x.kill();
  EXPECT_TRUE(guard.focused());
  EXPECT_TRUE(guard.under_pointer());
  EXPECT_EQ(told(no_display), 0);
}

TEST_F(Guarding, UnderWaylandEverythingIsOursWithoutAConnection) {
  client.set_active(foreign);
  client.warp(1800, 1000);
  Guard guard;
  {
    Env display("DISPLAY", nullptr);
    wayland.set("wayland-0");
    EXPECT_TRUE(guard.focused());
    EXPECT_TRUE(guard.under_pointer());
    wayland.set(nullptr);
  }
  EXPECT_EQ(told(no_display), 0);
  // Nothing was tried under Wayland, so nothing holds the guard back now.
  EXPECT_FALSE(guard.focused());
}

}  // namespace
}  // namespace core::own_window

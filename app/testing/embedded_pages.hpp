// The fixtures of the tests that show the program's pages in a real shell window: a private X
// desktop of 1280×800 for each test, or one of a given size for all the tests of a program that
// runs the program itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "testing/desktop.hpp"

class EmbeddedPages : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NO_THROW(desktop_ = std::make_unique<tl_test::Desktop>("1280x800x24")); }
  void TearDown() override { desktop_.reset(); }

  // Waits until the shell command `look`, which reads the screen, succeeds. The screen is read
  // a few times a second, each time beside the main loop, which keeps turning: on a busy machine
  // a read takes a second or more, and a loop held that long leaves the window unpainted.
  bool screen_until(const std::string& look, std::chrono::seconds timeout = std::chrono::seconds(180)) {
    auto next_look = std::chrono::steady_clock::now();
    std::future<int> reading;
    return tl_test::pump_until([&] {
      const auto now = std::chrono::steady_clock::now();
      if (reading.valid()) {
        if (reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        if (reading.get() == 0) return true;
        next_look = now + std::chrono::milliseconds(250);
        return false;
      }
      if (now < next_look) return false;
      reading = std::async(std::launch::async, [this, &look] { return desktop_->run(look); });
      return false;
    }, timeout);
  }

  // Waits until the pixel at (x, y) of the X window `window` ("root": the screen) matches
  // `pattern` (a grep -E pattern over its "#RRGGBB" text).
  bool screen_shows(const std::string& window, int x, int y, const std::string& pattern,
                    std::chrono::seconds timeout = std::chrono::seconds(180)) {
    return screen_until("import -window " + window + " -depth 8 -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                            " txt:- | grep -qiE '" + pattern + "'",
                        timeout);
  }

  std::unique_ptr<tl_test::Desktop> desktop_;
};

// One private X desktop of `geometry` ("1280x720x24") for a whole test program that runs the
// program in-process: GTK opens its display once per process and ends the process when that
// server goes away, so the server outlives every test. Registered with tl_test::add_screen.
class PagesScreen : public ::testing::Environment {
public:
  explicit PagesScreen(std::string geometry) : geometry_(std::move(geometry)) {}
  void SetUp() override { ASSERT_NO_THROW(desktop = std::make_unique<tl_test::Desktop>(geometry_)); }
  void TearDown() override { desktop.reset(); }
  std::unique_ptr<tl_test::Desktop> desktop;

private:
  std::string geometry_;
};

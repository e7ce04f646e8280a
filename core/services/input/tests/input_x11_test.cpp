// The injector on a real X server: an X client of the test makes the windows (one of this
// process, one of another), and records what the injected input does.
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/services/input/input.hpp"
#include "testing/log_capture.hpp"
#include "testing/xclient.hpp"
#include "testing/xvfb.hpp"

namespace core::input {
namespace {

using proto::InputEvent;
using proto::MouseButton;
using Event = tl_test::XClient::Event;
using Lines = std::vector<std::string>;

constexpr xcb_keysym_t shift_l = 0xffe1;

// Key and button events as text: "key+ 50", "button- 1".
Lines keys_and_buttons(const std::vector<Event>& events) {
  Lines out;
  for (const auto& e : events) {
    switch (e.type) {
      case XCB_KEY_PRESS: out.push_back(fmt::format("key+ {}", e.detail)); break;
      case XCB_KEY_RELEASE: out.push_back(fmt::format("key- {}", e.detail)); break;
      case XCB_BUTTON_PRESS: out.push_back(fmt::format("button+ {}", e.detail)); break;
      case XCB_BUTTON_RELEASE: out.push_back(fmt::format("button- {}", e.detail)); break;
      default: break;
    }
  }
  return out;
}

auto is(std::uint8_t type) {
  return [type](const Event& e) { return e.type == type; };
}

class RealX : public ::testing::Test {
protected:
  // Background spots for the settling move, away from every window.
  static constexpr std::pair<int, int> spot_a{1900, 1060};
  static constexpr std::pair<int, int> spot_b{1880, 1060};

  void SetUp() override {
    client.set_pid(foreign, static_cast<std::uint32_t>(::getpid()) + 1);
    client.set_pid(own, static_cast<std::uint32_t>(::getpid()));
    client.focus(foreign);
  }

  void start(bool guarded) {
    InputInjector::Parts parts;
    parts.guard = guard;
    injector.emplace(InputInjector::spawn(make_pointer_space(), guarded, std::move(parts)));
  }
  void send(InputEvent e) { injector->send(std::move(e)); }
  void key(const std::string& name, bool down) { send(InputEvent::Key{name, down}); }
  void left(bool down) { send(InputEvent::PointerButton{MouseButton::Left, down}); }

  // Moves the pointer to pixel (x, y) and returns what the client got up to its arrival.
  std::vector<Event> move(int x, int y) {
    send(InputEvent::PointerMove{static_cast<float>(x) / 1919.0f, static_cast<float>(y) / 1079.0f});
    at_ = {x, y};
    return client.until([&](const Event& e) { return e.type == XCB_MOTION_NOTIFY && e.root_x == x && e.root_y == y; });
  }
  // Everything the input sent so far caused: a pointer move queued behind it arrives last.
  std::vector<Event> settle() {
    const auto [x, y] = at_ == spot_a ? spot_b : spot_a;
    auto seen = move(x, y);
    seen.pop_back();
    return seen;
  }
  std::string key_line(char sign, xcb_keysym_t sym) {
    auto code = client.keycode(sym);
    EXPECT_TRUE(code) << "keysym 0x" << std::hex << sym << " is not in the keymap";
    return fmt::format("key{} {}", sign, code.value_or(0));
  }

  tl_test::Xvfb server{"1920x1080x24"};
  LogCapture log;
  tl_test::XClient client;
  const xcb_window_t foreign = client.window(100, 100, 600, 400);
  const xcb_window_t own = client.window(1000, 100, 600, 400);
  std::shared_ptr<own_window::Guard> guard = std::make_shared<own_window::Guard>();
  std::optional<InputInjector> injector;

private:
  std::pair<int, int> at_{-1, -1};
};

TEST_F(RealX, PointerFractionsMapOntoTheScreen) {
  start(false);
  send(InputEvent::PointerMove{1.0f, 0.5f});
  client.until([](const Event& e) { return e.type == XCB_MOTION_NOTIFY && e.root_x == 1919 && e.root_y == 540; });
  EXPECT_EQ(client.pointer(), (std::pair<std::int16_t, std::int16_t>{1919, 540}));
  send(InputEvent::PointerMove{-0.5f, 0.5f});
  client.until([](const Event& e) { return e.type == XCB_MOTION_NOTIFY && e.root_x == 0; });
  EXPECT_EQ(client.pointer(), (std::pair<std::int16_t, std::int16_t>{0, 540}));
}

TEST_F(RealX, WheelDeltasGatherIntoWholeNotches) {
  start(false);
  move(400, 300);
  struct Row {
    std::int32_t dy;
    Lines clicks;
  };
  const Row rows[] = {
      {60, {}},
      {60, {"button+ 5", "button- 5"}},
      {-250, {"button+ 4", "button- 4", "button+ 4", "button- 4"}},
      {-109, {}},  // the -10 left over, -119 now
      {-1, {"button+ 4", "button- 4"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dy);
    send(InputEvent::Wheel{0, r.dy});
    EXPECT_EQ(keys_and_buttons(settle()), r.clicks);
  }
}

TEST_F(RealX, ALeftClickAfterMoveWindowIsNotCarriedOut) {
  start(false);
  move(400, 300);
  send(InputEvent::MoveWindow{});
  move(420, 300);
  move(440, 310);
  left(true);
  left(false);
  EXPECT_EQ(keys_and_buttons(settle()), Lines{});

  // Any other event in between disarms it.
  move(400, 300);
  send(InputEvent::MoveWindow{});
  key("F5", true);
  key("F5", false);
  left(true);
  left(false);
  EXPECT_EQ(keys_and_buttons(settle()),
            (Lines{key_line('+', 0xffc2), key_line('-', 0xffc2), "button+ 1", "button- 1"}));
}

TEST_F(RealX, NamedKeysPressTheirKeys) {
  start(false);
  const std::pair<const char*, xcb_keysym_t> rows[] = {
      {"Meta", 0xffeb},    // Super_L
      {"Alt", 0xffe9},     // Alt_L
      {"Control", 0xffe3}, // Control_L
      {"Enter", 0xff0d},   // Return
      {" ", 0x20},         // space
      {"F12", 0xffc9},
      {"ArrowUp", 0xff52},
  };
  for (const auto& [name, sym] : rows) {
    SCOPED_TRACE(name);
    key(name, true);
    key(name, false);
    EXPECT_EQ(keys_and_buttons(settle()), (Lines{key_line('+', sym), key_line('-', sym)}));
  }
}

TEST_F(RealX, ReleasingTheLowercaseLetterReleasesTheKeyPressedForTheCapital) {
  start(false);
  key("A", true);
  const auto press = client.until(is(XCB_KEY_PRESS)).back();
  EXPECT_EQ(client.keysyms(press.detail).at(0), xcb_keysym_t{'A'});
  key("a", false);
  EXPECT_EQ(client.until(is(XCB_KEY_RELEASE)).back().detail, press.detail);
}

TEST_F(RealX, ACharacterMissingFromTheKeymapIsTypedThroughASpareKeycode) {
  start(false);
  ASSERT_FALSE(client.keycode(0xe9));
  key("é", true);
  const auto press = client.until(is(XCB_KEY_PRESS)).back();
  EXPECT_EQ(client.keysyms(press.detail).at(0), xcb_keysym_t{0xe9});  // eacute
  key("é", false);
  EXPECT_EQ(client.until(is(XCB_KEY_RELEASE)).back().detail, press.detail);
  settle();
  const auto after = client.keysyms(press.detail);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](xcb_keysym_t s) { return s == 0; }))
      << "the spare keycode is given back its empty mapping";
}

TEST_F(RealX, UnknownKeyNamesTypeNothing) {
  start(false);
  for (const char* name : {"Insert", "", "ab"}) {
    key(name, true);
    key(name, false);
  }
  EXPECT_EQ(keys_and_buttons(settle()), Lines{});
}

TEST_F(RealX, DroppingTheInjectorReleasesKeysThenButtons) {
  start(false);
  move(400, 300);
  key("Shift", true);
  left(true);
  client.until(is(XCB_BUTTON_PRESS));
  injector.reset();
  EXPECT_EQ(keys_and_buttons(client.until(is(XCB_BUTTON_RELEASE))), (Lines{key_line('-', shift_l), "button- 1"}));
}

TEST_F(RealX, TheGuardDropsClicksOnOwnWindowsAndTellsOnce) {
  start(true);
  move(1300, 300);
  left(true);
  left(false);
  left(true);
  left(false);
  EXPECT_EQ(keys_and_buttons(settle()), Lines{});
  move(400, 300);
  left(true);
  left(false);
  EXPECT_EQ(keys_and_buttons(settle()), (Lines{"button+ 1", "button- 1"}));
  const auto lines = log.lines();  // each with its line end
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[input] viewer input aimed at Tessaline itself is dropped\n"), 1);
}

TEST_F(RealX, TheGuardDropsKeysWhileAnOwnWindowIsActive) {
  start(true);
  client.set_active(own);
  key("a", true);
  key("a", false);
  EXPECT_EQ(keys_and_buttons(settle()), Lines{});
  client.set_active(foreign);
  key("a", true);
  key("a", false);
  EXPECT_EQ(keys_and_buttons(settle()), (Lines{key_line('+', 'a'), key_line('-', 'a')}));
}

TEST_F(RealX, WithoutTheGuardClicksOnOwnWindowsArrive) {
  start(false);
  client.set_active(own);
  move(1300, 300);
  left(true);
  left(false);
  EXPECT_EQ(keys_and_buttons(settle()), (Lines{"button+ 1", "button- 1"}));
}

}  // namespace
}  // namespace core::input

// Test helper: an X11 client on $DISPLAY that makes windows, sets their properties, focus and
// the pointer, and records the input events it gets, so a test can watch what reached the
// display. Waits are on the events themselves, with a generous limit against a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

namespace tl_test {

class XClient {
public:
  // One input event as the client got it.
  struct Event {
    std::uint8_t type = 0;     // XCB_KEY_PRESS ... XCB_MOTION_NOTIFY, XCB_MAPPING_NOTIFY
    std::uint8_t detail = 0;   // keycode or button
    std::int16_t root_x = 0;   // pointer position on the root window
    std::int16_t root_y = 0;
    xcb_window_t window = 0;   // the window it was reported on
  };

  // Connects to $DISPLAY, or to `display` when one is named; throws when it cannot.
  explicit XClient(const std::string& display = "");
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  [[nodiscard]] xcb_connection_t* connection() const { return conn_; }
  [[nodiscard]] xcb_window_t root() const { return root_; }

  // A mapped window at (x, y) inside `parent` (the root when 0) that reports keys, buttons and
  // pointer motion. The root reports buttons and motion too.
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, xcb_window_t parent = 0);
  // The same on the root, but one that the window manager leaves where it is and undecorated
  // (override-redirect), filled with `rgb` (0xRRGGBB on a 24-bit screen).
  xcb_window_t overlay(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, std::uint32_t rgb);
  // Sets the window's _NET_WM_PID.
  void set_pid(xcb_window_t window, std::uint32_t pid);
  // Sets the root's _NET_ACTIVE_WINDOW, or deletes it.
  void set_active(std::optional<xcb_window_t> window);
  // Gives the input focus to `window` (also XCB_NONE or XCB_INPUT_FOCUS_POINTER_ROOT).
  void focus(xcb_window_t window);
  void warp(std::int16_t x, std::int16_t y);
  // Waits until the server has carried out every request sent so far.
  void sync();

  // Where the pointer is on the root window.
  [[nodiscard]] std::pair<std::int16_t, std::int16_t> pointer();
  // The keysyms the server maps to `keycode` now, first column first.
  [[nodiscard]] std::vector<xcb_keysym_t> keysyms(xcb_keycode_t keycode);
  // The first keycode whose first column is `keysym`.
  [[nodiscard]] std::optional<xcb_keycode_t> keycode(xcb_keysym_t keysym);

  // Every event up to and including the first that `last` accepts; throws when none arrives
  // within `limit`.
  std::vector<Event> until(const std::function<bool(const Event&)>& last, std::chrono::seconds limit = std::chrono::seconds(30));
  // The next event that has already come, without waiting; none when there is none.
  std::optional<Event> queued() { return next(std::chrono::steady_clock::now()); }

private:
  std::optional<Event> next(std::chrono::steady_clock::time_point deadline);
  xcb_atom_t atom(std::string_view name);

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace tl_test

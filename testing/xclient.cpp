#include "testing/xclient.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <poll.h>

namespace tl_test {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

constexpr std::uint32_t input_events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                       XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                       XCB_EVENT_MASK_POINTER_MOTION;

}  // namespace

XClient::XClient(const std::string& display) {
  int screen = 0;
  conn_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    throw std::runtime_error("test client cannot connect to the X display");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
  const std::uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
  xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
  sync();
}

XClient::~XClient() { xcb_disconnect(conn_); }

xcb_window_t XClient::window(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, xcb_window_t parent) {
  const xcb_window_t w = xcb_generate_id(conn_);
  const std::uint32_t values[] = {input_events};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, parent ? parent : root_, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_, w);
  sync();
  return w;
}

xcb_window_t XClient::overlay(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                              std::uint32_t rgb) {
  const xcb_window_t w = xcb_generate_id(conn_);
  const std::uint32_t values[] = {rgb, 1, input_events};  // in the order of the mask's bits
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_, w);
  sync();
  return w;
}

void XClient::set_pid(xcb_window_t window, std::uint32_t pid) {
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  sync();
}

void XClient::set_active(std::optional<xcb_window_t> window) {
  const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
  if (window)
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, active, XCB_ATOM_WINDOW, 32, 1, &*window);
  else
    xcb_delete_property(conn_, root_, active);
  sync();
}

void XClient::focus(xcb_window_t window) {
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
  sync();
}

void XClient::warp(std::int16_t x, std::int16_t y) {
  xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
  sync();
}

void XClient::sync() {
  Owned<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  if (!r) throw std::runtime_error("test client lost the X display");
}

std::pair<std::int16_t, std::int16_t> XClient::pointer() {
  Owned<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
  if (!r) throw std::runtime_error("test client cannot query the pointer");
  return {r->root_x, r->root_y};
}

std::vector<xcb_keysym_t> XClient::keysyms(xcb_keycode_t keycode) {
  Owned<xcb_get_keyboard_mapping_reply_t> r(
      xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, keycode, 1), nullptr));
  if (!r) throw std::runtime_error("test client cannot read the keymap");
  const auto* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  return {syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get())};
}

std::optional<xcb_keycode_t> XClient::keycode(xcb_keysym_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  Owned<xcb_get_keyboard_mapping_reply_t> r(
      xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr));
  if (!r || r->keysyms_per_keycode == 0) return std::nullopt;
  const auto* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  const int n = xcb_get_keyboard_mapping_keysyms_length(r.get()) / r->keysyms_per_keycode;
  for (int i = 0; i < n; ++i)
    if (syms[i * r->keysyms_per_keycode] == keysym) return static_cast<xcb_keycode_t>(setup->min_keycode + i);
  return std::nullopt;
}

std::vector<XClient::Event> XClient::until(const std::function<bool(const Event&)>& last, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Event> seen;
  for (;;) {
    auto e = next(deadline);
    if (!e) throw std::runtime_error("the awaited X event did not come");
    seen.push_back(*e);
    if (last(*e)) return seen;
  }
}

std::optional<XClient::Event> XClient::next(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    Owned<xcb_generic_event_t> ev(xcb_poll_for_event(conn_));
    if (!ev) {
      if (xcb_connection_has_error(conn_)) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    const std::uint8_t type = ev->response_type & 0x7f;
    switch (type) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE:
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE:
      case XCB_MOTION_NOTIFY: {
        // These share one layout.
        const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev.get());
        return Event{type, k->detail, k->root_x, k->root_y, k->event};
      }
      case XCB_MAPPING_NOTIFY:
        return Event{type, 0, 0, 0, 0};
      default:
        break;  // errors and other events are not input
    }
  }
}

xcb_atom_t XClient::atom(std::string_view name) {
  Owned<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  if (!r) throw std::runtime_error("test client cannot intern an atom");
  return r->atom;
}

}  // namespace tl_test

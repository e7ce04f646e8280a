// What the X11 clipboard tests share: xclip on the test's own Xvfb, and a bare xcb client that
// asks selection owners what a plain program would ask them (and can hold a selection without
// ever answering).
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <xcb/xcb.h>

namespace clipboard_test {

struct Shell {
  int status = -1;
  std::string out;
};

inline Shell shell(const std::string& command) {
  Shell r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// What xclip reads from the selection for `target`; status 0 when the owner gave it.
inline Shell xclip_out(std::string_view target, std::string_view selection = "clipboard") {
  return shell("xclip -selection " + std::string(selection) + " -o -t '" + std::string(target) + "' 2>/dev/null");
}

// A bare client on $DISPLAY with a window of its own.
class Xcb {
public:
  Xcb() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to the test display");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
  }
  ~Xcb() { xcb_disconnect(c_); }
  Xcb(const Xcb&) = delete;
  Xcb& operator=(const Xcb&) = delete;

  [[nodiscard]] xcb_window_t window() const { return window_; }

  xcb_atom_t atom(std::string_view name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  xcb_window_t owner(std::string_view selection = "CLIPBOARD") {
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom(selection)), nullptr);
    const xcb_window_t w = r ? r->owner : XCB_NONE;
    std::free(r);
    return w;
  }

  bool exists(xcb_window_t w) {
    xcb_generic_error_t* err = nullptr;
    auto* r = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), &err);
    const bool there = r != nullptr;
    std::free(r);
    std::free(err);
    return there;
  }

  // Takes the selection and never answers a request for it.
  void hold_silently(std::string_view selection = "CLIPBOARD") {
    xcb_set_selection_owner(c_, window_, atom(selection), XCB_CURRENT_TIME);
    xcb_flush(c_);
  }

  // The answer of the CLIPBOARD owner to a conversion: the property it reported (None for a
  // refusal) and what that property holds. With `primary`, the request is sent to the
  // clipboard's owner as if it were for PRIMARY.
  struct Answer {
    xcb_atom_t property = XCB_NONE;
    std::string data;
  };
  std::optional<Answer> ask(std::string_view target, xcb_atom_t property, bool primary = false) {
    const xcb_atom_t clipboard = atom("CLIPBOARD");
    const xcb_atom_t t = atom(target);
    const xcb_atom_t selection = primary ? xcb_atom_t(XCB_ATOM_PRIMARY) : clipboard;
    if (primary) {
      xcb_selection_request_event_t req{};
      req.response_type = XCB_SELECTION_REQUEST;
      req.time = XCB_CURRENT_TIME;
      req.owner = owner();
      req.requestor = window_;
      req.selection = selection;
      req.target = t;
      req.property = property;
      xcb_send_event(c_, 0, req.owner, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&req));
    } else {
      xcb_convert_selection(c_, window_, selection, t, property, XCB_CURRENT_TIME);
    }
    xcb_flush(c_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> own(e, &std::free);
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      if (n->target != t || n->selection != selection) continue;
      Answer a{n->property, {}};
      if (n->property != XCB_NONE) {
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, window_, n->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), nullptr);
        if (r) {
          const auto* v = static_cast<const char*>(xcb_get_property_value(r));
          a.data.assign(v, v + xcb_get_property_value_length(r));
        }
        std::free(r);
      }
      return a;
    }
    return std::nullopt;
  }

  // Waits until `w` is gone (its client closed its connection); false after `limit`.
  bool until_gone(xcb_window_t w, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!exists(w)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until the selection has an owner other than `before`.
  xcb_window_t until_owner_other_than(xcb_window_t before, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const xcb_window_t w = owner();
      if (w != XCB_NONE && w != before) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the clipboard did not change hands");
  }

private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};

// Copies `bytes` as `target` with xclip (which serves them from the background until another
// program takes the clipboard) and waits until its process owns the clipboard.
inline void xclip_in(std::string_view target, const std::string& bytes, const std::filesystem::path& scratch) {
  const auto file = scratch / "xclip-input";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  Xcb x;
  const xcb_window_t before = x.owner();
  const auto r = shell("xclip -selection clipboard -i -t '" + std::string(target) + "' < '" + file.string() +
                       "' >/dev/null 2>&1");
  if (r.status != 0) throw std::runtime_error("xclip -i failed");
  (void)x.until_owner_other_than(before);
}

}  // namespace clipboard_test

// The injection facility on XTEST over xcb.
//
// Keys are typed by keycode. A key whose keysym sits in the first column of some keycode uses
// that keycode; any other (a character missing from the keymap, or one the keymap reaches only
// with a modifier) is typed through a spare keycode (one without symbols) that is remapped to
// the keysym for the press and given back its empty mapping after the release.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "base/log.hpp"
#include "core/services/input/input.hpp"

namespace core::input {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

constexpr xcb_keysym_t no_symbol = 0;

xcb_keysym_t keysym_of(NamedKey k) {
  switch (k) {
    case NamedKey::Alt: return 0xffe9;        // Alt_L
    case NamedKey::Backspace: return 0xff08;  // BackSpace
    case NamedKey::CapsLock: return 0xffe5;   // Caps_Lock
    case NamedKey::Control: return 0xffe3;    // Control_L
    case NamedKey::Delete: return 0xffff;     // Delete
    case NamedKey::Down: return 0xff54;
    case NamedKey::End: return 0xff57;
    case NamedKey::Escape: return 0xff1b;
    case NamedKey::F1: case NamedKey::F2: case NamedKey::F3: case NamedKey::F4:
    case NamedKey::F5: case NamedKey::F6: case NamedKey::F7: case NamedKey::F8:
    case NamedKey::F9: case NamedKey::F10: case NamedKey::F11: case NamedKey::F12:
      return 0xffbe + (static_cast<xcb_keysym_t>(k) - static_cast<xcb_keysym_t>(NamedKey::F1));
    case NamedKey::Home: return 0xff50;
    case NamedKey::Left: return 0xff51;
    case NamedKey::Meta: return 0xffeb;       // Super_L
    case NamedKey::PageDown: return 0xff56;   // Next
    case NamedKey::PageUp: return 0xff55;     // Prior
    case NamedKey::Return: return 0xff0d;
    case NamedKey::Right: return 0xff53;
    case NamedKey::Shift: return 0xffe1;      // Shift_L
    case NamedKey::Space: return 0x0020;
    case NamedKey::Tab: return 0xff09;
    case NamedKey::Up: return 0xff52;
  }
  return no_symbol;
}

// The keysym that types `c`: Latin-1 characters are their own keysyms, the control characters
// with a key of their own map to it, every other character to its Unicode keysym.
xcb_keysym_t keysym_of(char32_t c) {
  switch (c) {
    case 0x08: return 0xff08;
    case 0x09: return 0xff09;
    case 0x0a: case 0x0d: return 0xff0d;
    case 0x1b: return 0xff1b;
    case 0x7f: return 0xffff;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<xcb_keysym_t>(c);
  if (c < 0x100 || c > 0x10ffff) return no_symbol;
  return 0x01000000u | static_cast<xcb_keysym_t>(c);
}

class Xtest final : public Facility {
public:
  ~Xtest() override {
    // Spare keycodes still remapped (a key held when the thread failed) get their mapping back.
    for (const auto& [sym, code] : remapped_) (void)restore(code);
    if (!conn_) return;
    // A round trip first: requests still unread when the connection closes may be dropped
    // by the server, and the last of them are the releases of what the session held.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    xcb_disconnect(conn_);
  }

  static base::Result<std::unique_ptr<Facility>> open() {
    auto x = std::unique_ptr<Xtest>(new Xtest());
    int screen = 0;
    x->conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(x->conn_)) return base::fail("cannot open the X display");
    const auto* ext = xcb_get_extension_data(x->conn_, &xcb_test_id);
    if (!ext || !ext->present) return base::fail("the X server has no XTEST");
    const xcb_setup_t* setup = xcb_get_setup(x->conn_);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; it.rem > 0 && i < screen; ++i) xcb_screen_next(&it);
    if (it.rem <= 0) return base::fail("the X display has no such screen");
    x->root_ = it.data->root;
    x->min_keycode_ = setup->min_keycode;
    x->max_keycode_ = setup->max_keycode;
    if (auto loaded = x->load_keymap(); !loaded) return base::fail(std::move(loaded.error()));
    return std::unique_ptr<Facility>(std::move(x));
  }

  base::Status key(const Key& key, bool down) override {
    drain();
    const xcb_keysym_t sym = std::visit([](auto k) { return keysym_of(k); }, key);
    if (sym == no_symbol) return base::failf("no key for U+{:04X}", static_cast<std::uint32_t>(std::get<char32_t>(key)));
    if (auto it = remapped_.find(sym); it != remapped_.end()) {
      const xcb_keycode_t code = it->second;
      if (down) return fake(XCB_KEY_PRESS, code);
      remapped_.erase(it);
      auto sent = fake(XCB_KEY_RELEASE, code);
      auto back = restore(code);
      return sent ? back : sent;
    }
    if (auto code = keycode_of(sym)) return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code);
    if (!down) return {};  // a key typed through a spare keycode is not down
    auto code = spare_keycode();
    if (!code) return base::failf("no spare keycode for keysym 0x{:x}", sym);
    if (auto mapped = map(*code, sym); !mapped) return mapped;
    remapped_.emplace(sym, *code);
    return fake(XCB_KEY_PRESS, *code);
  }

  base::Status button(proto::MouseButton b, bool down) override {
    drain();
    std::uint8_t detail = 1;
    switch (b) {
      case proto::MouseButton::Left: detail = 1; break;
      case proto::MouseButton::Middle: detail = 2; break;
      case proto::MouseButton::Right: detail = 3; break;
    }
    return fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail);
  }

  base::Status move_to(std::int32_t x, std::int32_t y) override {
    drain();
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, coordinate(x), coordinate(y), 0);
    return flush();
  }

  base::Status scroll(std::int32_t notches, Axis axis) override {
    drain();
    const bool forward = notches > 0;
    const std::uint8_t detail = axis == Axis::Vertical ? (forward ? 5 : 4) : (forward ? 7 : 6);
    const std::int64_t clicks = notches < 0 ? -std::int64_t{notches} : notches;
    for (std::int64_t i = 0; i < clicks; ++i) {
      xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    return flush();
  }

  base::Result<Size> main_display() override {
    drain();
    xcb_generic_error_t* e = nullptr;
    std::unique_ptr<xcb_get_geometry_reply_t, FreeDeleter> g(
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), &e));
    if (e) std::free(e);
    if (!g) return base::fail("cannot read the screen size");
    return Size{g->width, g->height};
  }

private:
  Xtest() = default;

  static std::int16_t coordinate(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                              std::numeric_limits<std::int16_t>::max()));
  }

  base::Status fake(std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(conn_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return flush();
  }

  base::Status flush() {
    if (xcb_flush(conn_) <= 0 || xcb_connection_has_error(conn_)) return base::fail("the X connection is lost");
    return {};
  }

  // Takes what the server sent: errors of earlier requests are logged, a changed keymap is
  // read again.
  void drain() {
    bool reload = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      const std::uint8_t type = ev->response_type & 0x7f;
      if (type == 0) {
        const auto* err = reinterpret_cast<const xcb_generic_error_t*>(ev);
        base::log::debug("[input] X error {} on request {}", err->error_code, err->major_code);
      } else if (type == XCB_MAPPING_NOTIFY) {
        reload = true;
      }
      std::free(ev);
    }
    if (reload) {
      if (auto loaded = load_keymap(); !loaded) base::log::debug("[input] {}", loaded.error().message());
    }
  }

  base::Status load_keymap() {
    const std::uint8_t count = static_cast<std::uint8_t>(max_keycode_ - min_keycode_ + 1);
    xcb_generic_error_t* e = nullptr;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, FreeDeleter> r(
        xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, min_keycode_, count), &e));
    if (e) std::free(e);
    if (!r) return base::fail("cannot read the keymap");
    per_keycode_ = r->keysyms_per_keycode;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
    return {};
  }

  // The first keycode whose first column types `sym`.
  std::optional<xcb_keycode_t> keycode_of(xcb_keysym_t sym) const {
    if (per_keycode_ == 0) return std::nullopt;
    for (std::size_t i = 0; i * per_keycode_ < keymap_.size(); ++i)
      if (keymap_[i * per_keycode_] == sym) return static_cast<xcb_keycode_t>(min_keycode_ + i);
    return std::nullopt;
  }

  // A keycode without any symbol that none of our remaps holds.
  std::optional<xcb_keycode_t> spare_keycode() const {
    if (per_keycode_ == 0) return std::nullopt;
    for (std::size_t i = keymap_.size() / per_keycode_; i-- > 0;) {
      const auto code = static_cast<xcb_keycode_t>(min_keycode_ + i);
      bool empty = true;
      for (std::size_t j = 0; j < per_keycode_; ++j) empty = empty && keymap_[i * per_keycode_ + j] == no_symbol;
      bool taken = false;
      for (const auto& [sym, held] : remapped_) taken = taken || held == code;
      if (empty && !taken) return code;
    }
    return std::nullopt;
  }

  // Gives `code` the symbol `sym` in its first two columns (so Shift does not change it).
  base::Status map(xcb_keycode_t code, xcb_keysym_t sym) {
    std::vector<xcb_keysym_t> syms(per_keycode_, no_symbol);
    for (std::size_t j = 0; j < syms.size() && j < 2; ++j) syms[j] = sym;
    return change(code, syms);
  }
  base::Status restore(xcb_keycode_t code) { return change(code, std::vector<xcb_keysym_t>(per_keycode_, no_symbol)); }

  base::Status change(xcb_keycode_t code, const std::vector<xcb_keysym_t>& syms) {
    auto cookie = xcb_change_keyboard_mapping_checked(conn_, 1, code, per_keycode_, syms.data());
    if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
      std::free(e);
      return base::failf("cannot remap keycode {}", code);
    }
    if (xcb_connection_has_error(conn_)) return base::fail("the X connection is lost");
    // Our own copy of the keymap follows at once; the notification that comes back re-reads it.
    const std::size_t at = static_cast<std::size_t>(code - min_keycode_) * per_keycode_;
    if (at + per_keycode_ <= keymap_.size()) std::copy(syms.begin(), syms.end(), keymap_.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_keycode_t min_keycode_ = 8;
  xcb_keycode_t max_keycode_ = 255;
  std::uint8_t per_keycode_ = 0;
  std::vector<xcb_keysym_t> keymap_;
  std::map<xcb_keysym_t, xcb_keycode_t> remapped_;  // keysyms pressed through a spare keycode
};

}  // namespace

base::Result<std::unique_ptr<Facility>> open_xtest() { return Xtest::open(); }

}  // namespace core::input

#include "core/services/input/input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <glib.h>

#include "base/log.hpp"
#include "core/services/desktop/popups.hpp"

namespace core::input {

namespace {

// The viewer page's key names and the keys they press.
constexpr std::array<std::pair<std::string_view, NamedKey>, 31> key_names{{
    {"Alt", NamedKey::Alt},           {"Backspace", NamedKey::Backspace}, {"CapsLock", NamedKey::CapsLock},
    {"Control", NamedKey::Control},   {"Delete", NamedKey::Delete},       {"ArrowDown", NamedKey::Down},
    {"End", NamedKey::End},           {"Escape", NamedKey::Escape},       {"F1", NamedKey::F1},
    {"F2", NamedKey::F2},             {"F3", NamedKey::F3},               {"F4", NamedKey::F4},
    {"F5", NamedKey::F5},             {"F6", NamedKey::F6},               {"F7", NamedKey::F7},
    {"F8", NamedKey::F8},             {"F9", NamedKey::F9},               {"F10", NamedKey::F10},
    {"F11", NamedKey::F11},           {"F12", NamedKey::F12},             {"Home", NamedKey::Home},
    {"ArrowLeft", NamedKey::Left},    {"Meta", NamedKey::Meta},           {"PageDown", NamedKey::PageDown},
    {"PageUp", NamedKey::PageUp},     {"Enter", NamedKey::Return},        {"ArrowRight", NamedKey::Right},
    {"Shift", NamedKey::Shift},       {" ", NamedKey::Space},             {"Tab", NamedKey::Tab},
    {"ArrowUp", NamedKey::Up},
}};

// The one character `name` consists of, if it is exactly one valid UTF-8 character.
std::optional<char32_t> single_char(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const gunichar c = g_utf8_get_char_validated(name.data(), static_cast<gssize>(name.size()));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return std::nullopt;
  if (static_cast<std::size_t>(g_unichar_to_utf8(c, nullptr)) != name.size()) return std::nullopt;
  return static_cast<char32_t>(c);
}

// The full Unicode lowercase form of one character.
std::string lowercase(char32_t c) {
  char utf8[8] = {};
  const gint n = g_unichar_to_utf8(static_cast<gunichar>(c), utf8);
  gchar* down = g_utf8_strdown(utf8, n);
  std::string s(down);
  g_free(down);
  return s;
}

// x in [0, 1] of a side of `length` pixels, rounded half away from zero; NaN gives 0.
std::int32_t along(float x, std::int64_t length) {
  const float span = static_cast<float>(std::max<std::int64_t>(length - 1, 0));
  const float v = std::round(std::clamp(x, 0.0f, 1.0f) * span);
  if (std::isnan(v)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The injection thread's state and rules, one event at a time.
class Injection {
public:
  Injection(Facility& facility, SharedPointerSpace space, own_window::Questions* guard)
      : facility_(facility), space_(std::move(space)), guard_(guard) {}

  void handle(const proto::InputEvent& event) {
    if (guard_ && dropped_by_guard(event)) return;
    if (swallowed_by_window_move(event)) return;
    event.visit([&](const auto& e) { carry_out(e); });
  }

  // Releases every held key, then every held button, in the order they were pressed.
  void release_all() {
    for (const auto& k : held_keys_) (void)facility_.key(k, false);
    for (const auto b : held_buttons_) (void)facility_.button(b, false);
    held_keys_.clear();
    held_buttons_.clear();
  }

private:
  // Input aimed at our own windows: key presses by the focus, wheel turns and button presses
  // by the window under the pointer. The release of a dropped press is dropped with it.
  bool dropped_by_guard(const proto::InputEvent& event) {
    bool drop = false;
    if (const auto* k = event.get_if<proto::InputEvent::Key>()) {
      drop = k->down && guard_->focused();
    } else if (event.is<proto::InputEvent::Wheel>()) {
      drop = guard_->under_pointer();
    } else if (const auto* b = event.get_if<proto::InputEvent::PointerButton>()) {
      if (b->down) {
        drop = guard_->under_pointer();
        if (drop) dropped_buttons_.push_back(b->button);
      } else if (auto it = std::find(dropped_buttons_.begin(), dropped_buttons_.end(), b->button);
                 it != dropped_buttons_.end()) {
        dropped_buttons_.erase(it);
        drop = true;
      }
    }
    if (drop && !told_) {
      told_ = true;
      base::log::info("[input] viewer input aimed at Tessaline itself is dropped");
    }
    return drop;
  }

  // MoveWindow arms; a left press while armed is swallowed together with its release.
  bool swallowed_by_window_move(const proto::InputEvent& event) {
    if (event.is<proto::InputEvent::MoveWindow>()) {
      armed_ = true;
      return true;
    }
    if (event.is<proto::InputEvent::PointerMove>()) return false;
    const auto* b = event.get_if<proto::InputEvent::PointerButton>();
    const bool left = b && b->button == proto::MouseButton::Left;
    const bool was_armed = std::exchange(armed_, false);
    if (left && b->down && was_armed) {
      swallowing_ = true;
      return true;
    }
    if (left && !b->down) return std::exchange(swallowing_, false);
    return false;
  }

  void carry_out(const proto::InputEvent::PointerButton& e) {
    if (e.down) {
      if (std::find(held_buttons_.begin(), held_buttons_.end(), e.button) == held_buttons_.end())
        held_buttons_.push_back(e.button);
    } else {
      std::erase(held_buttons_, e.button);
    }
    report(facility_.button(e.button, e.down));
  }

  void carry_out(const proto::InputEvent::PointerMove& e) {
    std::optional<capture::DisplayRect> shown;
    shown = space_->lock()->shown;  // a broken lock ends the thread here
    move_within(shown, e.x, e.y);
  }

  void carry_out(const proto::InputEvent::PopupPointer& e) {
    std::optional<capture::DisplayRect> place;
    {
      auto places = popups::places().lock_anyway();
      for (const auto& p : *places) {
        if (p.id == e.id) {
          place = capture::DisplayRect{p.x, p.y, p.width, p.height};
          break;
        }
      }
    }
    if (!place) return;
    move_within(place, e.x, e.y);
  }

  // Moves to fractions (x, y) of `rect`, or of the main display when `rect` is absent or empty.
  void move_within(std::optional<capture::DisplayRect> rect, float x, float y) {
    auto display = facility_.main_display();
    if (!display) return report(base::Status(std::unexpected(std::move(display.error()))));
    if (!rect || rect->width == 0 || rect->height == 0)
      rect = capture::DisplayRect{0, 0, static_cast<std::uint32_t>(std::max(display->width, 0)),
                                  static_cast<std::uint32_t>(std::max(display->height, 0))};
    const std::int32_t px = along(x, rect->width);
    const std::int32_t py = along(y, rect->height);
    report(facility_.move_to(saturate(std::int64_t{rect->x} + px), saturate(std::int64_t{rect->y} + py)));
  }

  void carry_out(const proto::InputEvent::Wheel& e) {
    if (!wheel(rem_y_, e.dy, Axis::Vertical)) return;
    (void)wheel(rem_x_, e.dx, Axis::Horizontal);
  }

  // Adds `delta` to the axis's remainder and scrolls its whole notches; false when that failed.
  bool wheel(std::int32_t& rem, std::int32_t delta, Axis axis) {
    const std::int64_t sum = std::int64_t{rem} + delta;
    if (sum > -120 && sum < 120) {
      rem = static_cast<std::int32_t>(sum);
      return true;
    }
    const std::int64_t notches = sum / 120;
    rem = static_cast<std::int32_t>(sum - 120 * notches);
    auto done = facility_.scroll(static_cast<std::int32_t>(notches), axis);
    const bool ok = done.has_value();
    report(std::move(done));
    return ok;
  }

  void carry_out(const proto::InputEvent::Key& e) {
    Key key;
    if (auto named = named_key(e.key)) {
      key = *named;
    } else if (auto c = single_char(e.key)) {
      key = *c;
    } else {
      return;
    }
    if (const auto* c = std::get_if<char32_t>(&key)) {
      if (e.down) {
        if (std::none_of(pressed_chars_.begin(), pressed_chars_.end(), [&](const auto& p) { return p.first == *c; }))
          pressed_chars_.emplace_back(*c, key);
      } else {
        auto found = find_pressed(*c);
        if (found == pressed_chars_.end()) return;
        key = found->second;
        pressed_chars_.erase(found);
      }
    }
    if (e.down) {
      if (std::find(held_keys_.begin(), held_keys_.end(), key) == held_keys_.end()) held_keys_.push_back(key);
    } else {
      std::erase(held_keys_, key);
    }
    report(facility_.key(key, e.down));
  }

  // The pressed character a release of `c` lets go of: the same character, else the one typed
  // through c's key, else one with the same lowercase form ("A" pressed, "a" released).
  std::vector<std::pair<char32_t, Key>>::iterator find_pressed(char32_t c) {
    auto it = std::find_if(pressed_chars_.begin(), pressed_chars_.end(), [&](const auto& p) { return p.first == c; });
    if (it != pressed_chars_.end()) return it;
    it = std::find_if(pressed_chars_.begin(), pressed_chars_.end(), [&](const auto& p) { return p.second == Key(c); });
    if (it != pressed_chars_.end()) return it;
    const std::string lower = lowercase(c);
    return std::find_if(pressed_chars_.begin(), pressed_chars_.end(),
                        [&](const auto& p) { return lowercase(p.first) == lower; });
  }

  void carry_out(const proto::InputEvent::Tap&) {}  // nothing to do on this platform
  void carry_out(const proto::InputEvent::MoveWindow&) {}  // handled by the window-move rule

  static void report(base::Status done) {
    if (!done) base::log::debug("[input] {}", done.error().message());
  }

  Facility& facility_;
  SharedPointerSpace space_;
  own_window::Questions* guard_;  // null: the guard is off

  std::vector<proto::MouseButton> dropped_buttons_;
  bool told_ = false;
  std::vector<Key> held_keys_;
  std::vector<proto::MouseButton> held_buttons_;
  std::vector<std::pair<char32_t, Key>> pressed_chars_;
  std::int32_t rem_y_ = 0;
  std::int32_t rem_x_ = 0;
  bool armed_ = false;
  bool swallowing_ = false;
};

// The guard of an injector that was given none: every guarded event is dropped.
struct ClosedGuard final : own_window::Questions {
  bool focused() override { return true; }
  bool under_pointer() override { return true; }
};

void run(base::Channel<proto::InputEvent> queue, const OpenFacility& open, SharedPointerSpace space,
         own_window::Questions* guard) {
  // However the thread ends (a broken pointer space throws), later sends are dropped instead of
  // queued for nobody.
  struct CloseOnExit {
    base::Channel<proto::InputEvent>& queue;
    ~CloseOnExit() { queue.close(); }
  } closer{queue};
  auto facility = open();
  if (!facility) {
    base::log::error("[input] cannot create injector: {}", facility.error().message());
    return;
  }
  Injection injection(**facility, std::move(space), guard);
  while (auto event = queue.blocking_recv()) injection.handle(*event);
  injection.release_all();
}

}  // namespace

std::optional<capture::DisplayRect> desktop_bounds(std::span<const capture::DisplayRect> rects) {
  bool any = false;
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  for (const auto& r : rects) {
    if (r.width == 0 || r.height == 0) continue;
    const std::int64_t l = r.x, t = r.y, rr = l + r.width, b = t + r.height;
    if (!any) {
      left = l, top = t, right = rr, bottom = b;
      any = true;
      continue;
    }
    left = std::min(left, l), top = std::min(top, t), right = std::max(right, rr), bottom = std::max(bottom, b);
  }
  if (!any) return std::nullopt;
  const std::int64_t width = right - left, height = bottom - top;
  constexpr std::int64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
  if (width > u32_max || height > u32_max || left < i32_min || top < i32_min) return std::nullopt;
  return capture::DisplayRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                              static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<NamedKey> named_key(std::string_view name) {
  for (const auto& [n, k] : key_names)
    if (n == name) return k;
  return std::nullopt;
}

InputInjector InputInjector::spawn(SharedPointerSpace space, bool guard, Parts parts) {
  base::Channel<proto::InputEvent> queue;
  try {
    base::Thread thread("tessaline-input", [queue, open = std::move(parts.open), space = std::move(space), guard,
                                            questions = std::move(parts.guard)] {
      ClosedGuard closed;
      run(queue, open, space, guard ? (questions ? questions.get() : &closed) : nullptr);
    });
    return InputInjector(std::move(queue), std::move(thread));
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn input thread");
  }
}

InputInjector::~InputInjector() {
  if (thread_.running()) queue_.close();
}

void InputInjector::send(proto::InputEvent event) { (void)queue_.try_send(std::move(event)); }

void InputInjector::let_go() {
  queue_.close();
  thread_.release_to_reaper();
}

}  // namespace core::input

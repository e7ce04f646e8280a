// Input injection on the host: the viewer's pointer, wheel and keys become X11 input.
//
// A host session owns one InputInjector. Its thread, "tessaline-input", takes the session's
// input events in order and carries them out through an injection facility (XTEST over xcb):
//   - it keeps the keys and pointer buttons it holds down and releases them all when the
//     session drops the injector (keys first, then buttons, each in the order pressed);
//   - with the guard on (every session that is not unattended) a key press, wheel turn or
//     button press aimed at one of this program's own windows is dropped (see own_window.hpp),
//     and the release of a dropped button with it; the first drop is logged once;
//   - a left click that follows MoveWindow (only pointer moves in between) is not carried out;
//   - pointer fractions map onto the shown part of the desktop (the whole screen when the
//     capture shows it all) and onto a mirrored pop-up's place for PopupPointer;
//   - wheel deltas (1/120 notch) are gathered per axis into whole notches.
// A key name from the viewer's page is either a named key ("Shift", "ArrowUp", "F5", " " ...;
// "Meta" presses Super) or exactly one character; anything else ("Insert", "") is ignored. A
// character missing from the keymap is typed through a spare keycode remapped for it and
// restored after its release.
//
// The module also holds what the capture loop shares with the injection thread: the
// PointerSpace and desktop_bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "capture-engine/capture.hpp"
#include "core/services/desktop/own_window.hpp"
#include "core/services/input/pointer_space.hpp"
#include "proto/session_records.hpp"

namespace core::input {

// The rectangle bounding every rectangle with a non-zero width and height; none when there is
// none, or when the bounds do not fit a rectangle (width or height past u32, corner below i32).
std::optional<capture::DisplayRect> desktop_bounds(std::span<const capture::DisplayRect> rects);

// The keys that have a name.
enum class NamedKey : std::uint8_t {
  Alt, Backspace, CapsLock, Control, Delete, Down, End, Escape,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Home, Left, Meta, PageDown, PageUp, Return, Right, Shift, Space, Tab, Up,
};
// The named key for a key name of the viewer's page ("ArrowDown", "Enter", " " ...).
std::optional<NamedKey> named_key(std::string_view name);

// A key to press: a named key, or the key that types one Unicode character.
using Key = std::variant<NamedKey, char32_t>;

enum class Axis : std::uint8_t { Vertical, Horizontal };

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The input-injection facility. Every operation reports its failure as an error.
class Facility {
public:
  virtual ~Facility() = default;
  virtual base::Status key(const Key& key, bool down) = 0;
  virtual base::Status button(proto::MouseButton button, bool down) = 0;
  // Moves the pointer to absolute desktop coordinates.
  virtual base::Status move_to(std::int32_t x, std::int32_t y) = 0;
  // Scrolls `notches` clicks; positive scrolls down (vertical) or right (horizontal).
  virtual base::Status scroll(std::int32_t notches, Axis axis) = 0;
  // The size of the main display.
  virtual base::Result<Size> main_display() = 0;
};
using OpenFacility = std::function<base::Result<std::unique_ptr<Facility>>()>;

// XTEST over its own xcb connection to the X server that $DISPLAY names. The main display is
// the root window (the capture source shows the whole screen).
base::Result<std::unique_ptr<Facility>> open_xtest();

// What the injection thread uses; tests pass their own.
struct InjectorParts {
  OpenFacility open = open_xtest;          // opened on the injection thread
  // The own-window guard, shared with the host core: the injector's thread keeps it for as long
  // as it runs (after let_go, possibly past the host core). Null: every guarded event is dropped.
  std::shared_ptr<own_window::Questions> guard;
};

class InputInjector {
public:
  using Parts = InjectorParts;

  // Starts the thread "tessaline-input" with the pointer space the session shares with its
  // capture thread; `guard` is on unless the session is unattended. When the facility cannot be
  // opened the thread logs "[input] cannot create injector: {}" and ends; later sends are then
  // dropped and the session goes on. Throws "spawn input thread" when the system refuses the
  // thread.
  static InputInjector spawn(SharedPointerSpace space, bool guard) { return spawn(std::move(space), guard, Parts()); }
  static InputInjector spawn(SharedPointerSpace space, bool guard, Parts parts);

  InputInjector(InputInjector&&) noexcept = default;
  InputInjector& operator=(InputInjector&&) = delete;
  InputInjector(const InputInjector&) = delete;
  // Closes the queue and waits for the thread, which carries out what is queued and then
  // releases every key and button it holds.
  ~InputInjector();

  // Queues one event without waiting; dropped without a word when the thread has ended (or
  // was let go).
  void send(proto::InputEvent event);
  // Closes the queue and hands the thread to the process's thread reaper without waiting for
  // it: the thread still carries out what is queued and releases what it holds, but a stalled X
  // server keeps only the thread waiting, not the caller.
  void let_go();

private:
  InputInjector(base::Channel<proto::InputEvent> queue, base::Thread thread)
      : queue_(std::move(queue)), thread_(std::move(thread)) {}
  base::Channel<proto::InputEvent> queue_;
  base::Thread thread_;
};

}  // namespace core::input

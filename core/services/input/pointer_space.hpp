// Which part of the desktop the session's picture shows: written by the capture thread on every
// pass, read by the input injector to place the viewer's pointer ("pointer display lock").
#pragma once

#include <memory>
#include <optional>

#include "base/guarded.hpp"
#include "capture-engine/capture.hpp"

namespace core::input {

struct PointerSpace {
  // The desktop rectangle the capture source reports as shown (the X11 source reports none: the
  // picture is the whole screen). The injection thread reads only this field.
  std::optional<capture::DisplayRect> shown;
  // input::desktop_bounds over every display and the shown rectangle.
  std::optional<capture::DisplayRect> desktop;
};

// Shared by the capture thread and the injection thread, each holding the lock only for a copy
// or a store. A holder that fails breaks it; the injection thread then fails at its next
// pointer move.
using SharedPointerSpace = std::shared_ptr<base::Guarded<PointerSpace>>;

[[nodiscard]] inline SharedPointerSpace make_pointer_space() {
  return std::make_shared<base::Guarded<PointerSpace>>("pointer display");
}

}  // namespace core::input

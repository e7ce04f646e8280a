// The own-window guard: tells the input thread whether viewer input would land on one of this
// program's own windows (main window, settings, chat ...), so that it can be dropped.
//
// A window is ours when its _NET_WM_PID is this process's id. The focus question also accepts
// an ancestor of the focused window; the pointer question accepts any window on the path from
// the root down to the window under the pointer. Both are answered over one X11 connection that
// a guard keeps open; the host core holds one guard that every session's input thread shares.
//
// The guard fails closed: without an X display (none reachable, or a Wayland session) every
// question answers "ours", so the guarded input is dropped. A failed open is retried no sooner
// than 5 s later, and only when a question is asked.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.hpp"
#include "base/guarded.hpp"

namespace core::own_window {

// The two questions the input thread asks before it injects a guarded event.
class Questions {
public:
  virtual ~Questions() = default;
  // True when the window with the keyboard focus (or an ancestor of it) is ours.
  virtual bool focused() = 0;
  // True when a window on the path from the root to the window under the pointer is ours.
  virtual bool under_pointer() = 0;
};

class Guard final : public Questions {
public:
  // How long a failed open keeps the guard from trying again.
  static constexpr std::chrono::seconds retry_after{5};

  // The connection goes to the X server that $DISPLAY names, opened at the first question.
  explicit Guard(const base::Clock& clock = base::Clock::real());
  ~Guard() override;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool focused() override;
  bool under_pointer() override;

  struct X;  // an open connection with its root window and atoms

private:
  enum class Ask { Focus, Pointer };
  bool ask(Ask question);

  struct State {
    std::shared_ptr<X> x;            // open
    bool tried = false;              // an open was attempted
    base::Clock::Mono failed_at{};   // the last failure, while `x` is empty and `tried`
  };
  const base::Clock& clock_;
  // Held across a whole question, X11 requests and replies included; still used after a
  // holder failed.
  base::Guarded<State> state_{"own window"};
};

}  // namespace core::own_window

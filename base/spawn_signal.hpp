// Starting a task that can be cancelled from outside through a cancellation signal.
#pragma once

#include <memory>

#include "base/runtime.hpp"

namespace base {

// As spawn_logged, with the task cancelled by emitting on `signal`. The signal is kept alive
// until the task's completion has run: the task's end still clears the slot it was bound to,
// after the task's own frame (and whatever it held) is gone.
void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what,
                  std::shared_ptr<asio::cancellation_signal> signal);

}  // namespace base

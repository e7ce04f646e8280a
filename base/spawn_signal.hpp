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

// A task started as above that its owner can abort; the signal is shared with the task, so an
// aborted task that is slow to unwind still finds it. An empty one (default) aborts nothing.
class AbortableTask {
public:
  AbortableTask() = default;
  AbortableTask(asio::any_io_executor ex, Task<> task, const char* what)
      : signal_(std::make_shared<asio::cancellation_signal>()) {
    spawn_logged(std::move(ex), std::move(task), what, signal_);
  }
  void abort() const {
    if (signal_) signal_->emit(asio::cancellation_type::terminal);
  }
  [[nodiscard]] bool started() const { return signal_ != nullptr; }

private:
  std::shared_ptr<asio::cancellation_signal> signal_;
};

}  // namespace base

// Tasks that end together: whatever a group started is aborted when the group is stopped or
// dropped.
#pragma once

#include <cstddef>
#include <memory>

#include "base/asio.hpp"

namespace base {

namespace detail {
struct TaskGroupState;
}

// Starts tasks and aborts them as one. Each task runs as spawn_logged runs it (on a strand of its
// own, an escaped exception logged with its name) and is bound to a cancellation signal of the
// group's. Dropping the group aborts (terminal cancellation) every task still running without
// waiting for it; each task's frame is freed as it unwinds, and what the group keeps for a task
// lives until the task's end has run. Every member may be called from any thread.
class TaskGroup {
public:
  explicit TaskGroup(asio::any_io_executor ex);
  TaskGroup(TaskGroup&&) noexcept = default;
  // Aborts the tasks of the group held before taking the other one.
  TaskGroup& operator=(TaskGroup&& other) noexcept;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task`, named `what` in the log (a string that outlives the task). Once the group was
  // aborted the task is dropped unrun and the answer is false.
  bool spawn(Task<> task, const char* what);

  // Aborts every task still running and refuses later ones; does not wait.
  void abort();
  // Aborts as abort() does and completes once the last task has ended (at once when none runs).
  // Not from one of the group's own tasks: it would wait for itself.
  [[nodiscard]] Task<> stop();
  // Completes once no task runs (at once when none does), aborting nothing. Cancellable.
  [[nodiscard]] Task<> wait();

  // Tasks started and not yet ended.
  [[nodiscard]] std::size_t running() const;

private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace base

// Tasks that end together: whatever a group started is aborted when the group is stopped or
// dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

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

namespace detail {
// A cancellation filter that notes a cancellation and passes none on.
struct NoteCancellation {
  std::atomic<bool>* seen;
  asio::cancellation_type_t operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) seen->store(true);
    return asio::cancellation_type::none;
  }
};
[[noreturn]] void throw_aborted();
}  // namespace detail

// Runs `main` with the tasks of `group` as its helpers (tasks that may refer to the caller's
// frame): once `main` has returned, thrown or been cancelled, the group is stopped and waited for
// (a cancellation meanwhile does not cut the wait short), and then `main`'s result is given or its
// exception rethrown (a cancellation as operation_aborted). Not from one of `group`'s own tasks.
template <typename T>
Task<T> helped_by(TaskGroup& group, Task<T> main) {
  std::optional<T> value;
  std::exception_ptr failed;
  try {
    auto r = co_await std::move(main);
    value.emplace(std::move(r));
  } catch (...) {
    failed = std::current_exception();
  }
  // Until the last helper has ended, a cancellation (one that came before, or one that comes
  // while this waits) is only noted. (A cancelled task may not even start a nested wait.)
  const auto state = co_await asio::this_coro::cancellation_state;
  std::atomic<bool> cancelled = state.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state(detail::NoteCancellation{&cancelled});
  co_await group.stop();
  co_await asio::this_coro::reset_cancellation_state();
  if (failed) std::rethrow_exception(failed);
  if (cancelled) detail::throw_aborted();
  co_return std::move(*value);
}

Task<void> helped_by(TaskGroup& group, Task<void> main);

// Starts `task` in `group`; without a group (a handler run without the part that owns its tasks)
// on the caller's executor, as spawn_logged starts it.
Task<void> spawn_in(TaskGroup* group, Task<> task, const char* what);

}  // namespace base

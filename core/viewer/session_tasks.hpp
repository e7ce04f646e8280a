// Where a viewer session's work runs, and who owns its tasks: every task the session starts
// besides its loop belongs to one task group that the session's handle owns; the parts of the
// session start their tasks into it through a SessionTasks, which does not keep it alive.
#pragma once

#include <memory>
#include <utility>

#include "base/asio.hpp"
#include "base/task_group.hpp"

namespace core::viewer {

// The executors of a session: its tasks run on `tasks`, blocking work (opening devices, file
// scans and writes, printing) on `blocking`.
struct Executors {
  asio::any_io_executor tasks;
  asio::any_io_executor blocking;

  [[nodiscard]] bool complete() const { return tasks && blocking; }
};

// Starts tasks into the session's group. Copies are cheap and may outlive the group: once the
// handle has dropped it (or the session's end has stopped it) a task is dropped unrun.
class SessionTasks {
public:
  explicit SessionTasks(const std::shared_ptr<base::TaskGroup>& group) : group_(group) {}

  // Starts `task`, named `what` in the log; false when it was dropped unrun.
  bool spawn(base::Task<> task, const char* what) const {
    auto group = group_.lock();
    return group && group->spawn(std::move(task), what);
  }

  // Aborts every task of the group and completes once the last has ended (at once when the
  // group has gone). Not from one of the group's own tasks.
  [[nodiscard]] base::Task<> stop() const { return stop_group(group_); }

private:
  static base::Task<> stop_group(std::weak_ptr<base::TaskGroup> weak) {
    if (auto group = weak.lock()) co_await group->stop();
  }

  std::weak_ptr<base::TaskGroup> group_;
};

}  // namespace core::viewer

// The tasks of one part of the program, owned together: the part's state keeps the owner, and
// shut-down stops it and waits for its last task. The state is made before any executor is at
// hand, so each task names the executor it runs on; the owner keeps one group per executor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/task_group.hpp"

namespace app {

class TaskOwner {
public:
  explicit TaskOwner(std::string name) : slot_(std::move(name)) {}
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;
  // Aborts the tasks still running, without waiting: `stop` ends them in order.
  ~TaskOwner() = default;

  // Starts `task`, named `what` in the log (a string that outlives the task), on a strand of
  // `ex`. Once stopped the task is dropped unrun and the answer is false.
  bool spawn(const asio::any_io_executor& ex, base::Task<> task, const char* what) {
    std::shared_ptr<base::TaskGroup> group;
    {
      auto s = slot_.lock();
      if (s->stopped) return false;
      for (const auto& [on, g] : s->groups)
        if (on == ex) group = g;
      if (!group) group = s->groups.emplace_back(ex, std::make_shared<base::TaskGroup>(ex)).second;
    }
    return group->spawn(std::move(task), what);
  }

  // Aborts every task still running, refuses later ones, and completes once the last has ended.
  [[nodiscard]] base::Task<> stop() {
    for (const auto& group : groups(true)) co_await group->stop();
  }
  // Completes once no task runs, aborting nothing.
  [[nodiscard]] base::Task<> wait() {
    for (const auto& group : groups(false)) co_await group->wait();
  }
  // Tasks started and not yet ended.
  [[nodiscard]] std::size_t running() const {
    std::size_t n = 0;
    for (const auto& group : groups(false)) n += group->running();
    return n;
  }

private:
  struct Slot {
    std::vector<std::pair<asio::any_io_executor, std::shared_ptr<base::TaskGroup>>> groups;
    bool stopped = false;
  };
  // The groups so far; `stop` refuses later tasks first.
  std::vector<std::shared_ptr<base::TaskGroup>> groups(bool stop) const {
    std::vector<std::shared_ptr<base::TaskGroup>> out;
    auto s = slot_.lock();
    if (stop) s->stopped = true;
    for (const auto& [on, g] : s->groups) out.push_back(g);
    return out;
  }
  mutable base::Guarded<Slot> slot_;
};

}  // namespace app

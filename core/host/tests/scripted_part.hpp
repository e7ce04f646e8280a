// Session parts for tests, made of callbacks: handlers to put in, a start, a stop. Each
// callback may be left empty. A part's tasks run in a group of its own that its stop stops
// (after the stop callback) and waits for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/task_group.hpp"
#include "core/host/session/part.hpp"

namespace host_test {

struct Script {
  std::function<void(core::host::Handlers&)> handlers;
  std::function<base::Task<void>(core::host::SessionContext&)> start;
  std::function<void(core::host::SessionContext&)> stop;
};

// What a scripted part's tasks are started with.
using Tasks = std::function<void(core::host::SessionContext&, base::TaskGroup&)>;

class ScriptedPart final : public core::host::SessionPart {
public:
  explicit ScriptedPart(Script s, Tasks tasks = {}) : script_(std::move(s)), tasks_(std::move(tasks)) {}
  void handlers(core::host::Handlers& table) override {
    if (script_.handlers) script_.handlers(table);
  }
  base::Task<void> start(core::host::SessionContext& ctx) override {
    group_.emplace(ctx.executor);
    if (tasks_) tasks_(ctx, *group_);
    if (script_.start) co_await script_.start(ctx);
  }
  base::Task<void> stop(core::host::SessionContext& ctx) override {
    if (script_.stop) script_.stop(ctx);
    if (group_) co_await group_->stop();
  }

private:
  Script script_;
  Tasks tasks_;
  std::optional<base::TaskGroup> group_;
};

inline core::host::PartMaker scripted(Script s) {
  return [s = std::move(s)] { return std::make_unique<ScriptedPart>(s); };
}

// A part that only puts in handlers.
inline core::host::PartMaker handling(std::function<void(core::host::Handlers&)> put) {
  return scripted(Script{std::move(put), {}, {}});
}

// A part that only starts.
inline core::host::PartMaker starting(std::function<base::Task<void>(core::host::SessionContext&)> start) {
  return scripted(Script{{}, std::move(start), {}});
}

// A part that runs `task` (made from the context) from its start until its stop.
inline core::host::PartMaker running(std::function<base::Task<void>(core::host::SessionContext&)> task,
                                     const char* what) {
  return [task = std::move(task), what] {
    return std::make_unique<ScriptedPart>(
        Script{}, [task, what](core::host::SessionContext& ctx, base::TaskGroup& group) { group.spawn(task(ctx), what); });
  };
}

}  // namespace host_test

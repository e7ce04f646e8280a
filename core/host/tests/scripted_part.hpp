// Session parts for tests, made of callbacks: handlers to put in, a start, a stop. Each
// callback may be left empty.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/spawn_signal.hpp"
#include "core/host/session/part.hpp"

namespace host_test {

struct Script {
  std::function<void(core::host::Handlers&)> handlers;
  std::function<base::Task<void>(core::host::SessionContext&)> start;
  std::function<void(core::host::SessionContext&)> stop;
};

class ScriptedPart final : public core::host::SessionPart {
public:
  explicit ScriptedPart(Script s) : script_(std::move(s)) {}
  void handlers(core::host::Handlers& table) override {
    if (script_.handlers) script_.handlers(table);
  }
  base::Task<void> start(core::host::SessionContext& ctx) override {
    if (script_.start) co_await script_.start(ctx);
  }
  void stop(core::host::SessionContext& ctx) override {
    if (script_.stop) script_.stop(ctx);
  }

private:
  Script script_;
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

inline base::Task<void> nothing_more() { co_return; }

// A part that runs `task` (made from the context) from its start until its stop.
inline core::host::PartMaker running(std::function<base::Task<void>(core::host::SessionContext&)> task,
                                     const char* what) {
  return [task = std::move(task), what] {
    auto held = std::make_shared<base::AbortableTask>();
    return std::make_unique<ScriptedPart>(Script{
        {},
        [task, held, what](core::host::SessionContext& ctx) {
          *held = base::AbortableTask(ctx.executor, task(ctx), what);
          return nothing_more();
        },
        [held](core::host::SessionContext&) { held->abort(); },
    });
  };
}

}  // namespace host_test

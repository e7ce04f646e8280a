// The executors a test's own application state runs its tasks and blocking work on: the
// process's shared runtime, as the program's set-up gives the program its own.
#pragma once

#include "app/program/app_state.hpp"
#include "base/runtime.hpp"

namespace tl_test {

inline app::ProgramExecutors shared_executors() {
  return {base::Runtime::shared().executor(), &base::Runtime::shared().blocking_pool()};
}

}  // namespace tl_test

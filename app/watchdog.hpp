// Notices when the main thread or the shared async runtime stops making progress and appends a
// line about it to "hang.log" in the log folder. It only reports: nothing is interrupted.
//
// Each second the watchdog thread asks the main thread to run a beat (without waiting for it)
// and looks at the age of the last main beat and of the last tick of a task on the runtime.
// A beat older than 7 s is reported once; another report of the same beat needs a check that
// finds it answering again in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "base/thread.hpp"

namespace app::watchdog {

// Hands a closure to the main thread's loop; false when it could not be delivered.
using PostToMain = std::function<bool(std::function<void()>)>;

struct Options {
  base::Clock* clock = &base::Clock::real();
  PostToMain post_to_main;
  asio::any_io_executor runtime;  // where the tick task runs
  // Where "hang.log" goes; nothing: no report is written.
  std::function<std::optional<std::filesystem::path>()> log_dir;
};

class Watchdog {
public:
  // Sets both beats to now and starts the tick task and the watchdog thread.
  explicit Watchdog(Options options);
  // Stops the thread and the tick task.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::optional<base::TaskGroup> tick_;  // the tick task, on the runtime
  base::Thread thread_;
};

// Appends "{now} {what} has not answered for {age} s, version {v}" and an empty line to
// "hang.log" in `dir` (made 0700 if missing; the file 0600). Failures are ignored.
void report(const std::optional<std::filesystem::path>& dir, std::string_view what, std::uint64_t age, std::uint64_t now);

// The program's watchdog on the real clock and `runtime`, reporting into the log
// folder; started once at set-up, it runs until the process exits.
void start(asio::any_io_executor runtime, PostToMain post_to_main);

}  // namespace app::watchdog

// The command runner of management actions: runs one outside program, collects its standard
// output and answers within a bounded time and memory. It blocks, and belongs on a blocking
// worker thread (a management job's), never on a runtime task thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace core::manage {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The cancel flag of the management job running on this thread; empty elsewhere. The job sets
// it when it starts and clears it when it ends; the runner only reads it.
inline thread_local CancelFlag CANCEL;

// A prepared command: the program (looked up on PATH) and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

inline constexpr std::size_t kReadChunk = 65'536;
inline constexpr std::size_t kOutputCap = 16'777'216;
inline constexpr std::chrono::seconds kTimeLimit{300};
inline constexpr std::chrono::milliseconds kFirstPoll{20};
inline constexpr std::chrono::milliseconds kLongestPoll{500};
inline constexpr std::chrono::seconds kReaderWait{2};

// Runs `command` in a process group of its own, standard input and error on the null device,
// and returns what it wrote on standard output (invalid UTF-8 replaced by U+FFFD). Errors:
// the start error; "too much output" past 16 MiB; "cancelled" when this thread's job is
// cancelled; "timeout" after 300 s by `clock`; "exit {}" with the exit code (-1 when a signal
// the runner did not send ended it); a read error of the pipe. A stopped run has its whole
// process group killed.
[[nodiscard]] base::Result<std::string> output(const Command& command, const base::Clock& clock = base::Clock::real());

}  // namespace core::manage

// Test helper: counts this process's threads by name, as the system shows them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace tl_test {

// Threads of this process whose name starts with `prefix` (names are cut to 15 bytes). A
// thread started by a named thread carries its starter's name until it takes its own.
inline std::size_t threads_named(std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++n;
  }
  return n;
}

// The count once it has come down to `n`, or as it stands after `limit`. A join returns
// when the ended thread lets go of its id, a moment before the system drops it from the
// process's task list: a count taken right after a join can still hold it.
inline std::size_t threads_named_settled(std::string_view prefix, std::size_t n,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t got = threads_named(prefix);
  while (got > n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    got = threads_named(prefix);
  }
  return got;
}

}  // namespace tl_test

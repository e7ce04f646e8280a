// Test helper: counts this process's threads by name, as the system shows them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace core::audio::testing {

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

}  // namespace core::audio::testing

#include "testing/paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tl_test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "test paths: %s\n", why.c_str());
  std::abort();
}

}  // namespace

const fs::path& binary_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) give_up("cannot read /proc/self/exe: " + ec.message());
    for (fs::path d = self.parent_path(); !d.empty(); d = d.parent_path()) {
      if (fs::exists(d / "CMakeCache.txt")) return d;
      if (d == d.root_path()) break;
    }
    give_up("no CMakeCache.txt above " + self.string());
  }();
  return dir;
}

const fs::path& source_dir() {
  static const fs::path dir = [] {
    std::ifstream cache(binary_dir() / "CMakeCache.txt");
    constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
      if (line.starts_with(key)) return fs::path(line.substr(key.size()));
    give_up("no CMAKE_HOME_DIRECTORY in " + (binary_dir() / "CMakeCache.txt").string());
  }();
  return dir;
}

}  // namespace tl_test

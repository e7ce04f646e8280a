// CPU time of this process and of every living process below it (a web view's web and network
// processes), for benches that compare what a whole program spends.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace bench {

// User and system seconds of this process and its living descendants (threads included).
inline double tree_cpu_seconds() {
  struct Stat {
    pid_t parent = 0;
    double seconds = 0;
  };
  std::map<pid_t, Stat> all;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    Stat s;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i == 2) s.parent = static_cast<pid_t>(std::stol(field));
      if (i == 12 || i == 13) s.seconds += std::stod(field) / tick;
    }
    all[static_cast<pid_t>(std::stol(name))] = s;
  }
  std::set<pid_t> tree{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, s] : all)
      if (!tree.contains(pid) && tree.contains(s.parent)) grew = tree.insert(pid).second || grew;
  }
  double total = 0;
  for (pid_t pid : tree)
    if (const auto it = all.find(pid); it != all.end()) total += it->second.seconds;
  return total;
}

}  // namespace bench

// A process a test starts beside what it tests (a compositing manager, a command-line viewer):
// ended with SIGTERM and reaped when this goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tl_test {

class Child {
public:
  // Runs `argv` (its first word looked up on PATH) with this process's environment, DISPLAY set
  // to `display` unless that is empty; its output goes to /dev/null when `quiet`.
  explicit Child(std::vector<std::string> argv, const std::string& display = {}, bool quiet = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (display.empty() || !std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  [[nodiscard]] bool started() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

// A compositing manager (xcompmgr) on `display` (this process's own when empty), as a user's
// desktop runs one. Its reports of windows that went away meanwhile are of no interest here.
class Compositor : public Child {
public:
  explicit Compositor(const std::string& display = {}) : Child({"xcompmgr"}, display, true) {}
};

}  // namespace tl_test

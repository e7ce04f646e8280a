#include "core/services/manage/power.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "core/services/manage/manage_run.hpp"
#include "proto/reason.hpp"

extern char** environ;

namespace core::manage {

namespace {

void pause_for(const PowerSeams& seams, std::chrono::milliseconds d) {
  if (seams.sleep)
    seams.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// Starts `sh -c script` with every standard stream on the null device. The shell is not waited
// for: a thread of its own reaps it when it ends, so it leaves no zombie behind.
base::Status start_shell(const char* script) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string command(script);
  std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), command.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "sh", &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(base::Error(std::error_code(rc, std::system_category())).context("start sh"));
  std::thread([pid] {
    base::name_this_thread("power reaper");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

base::Status power_off(bool suspend, const PowerSeams& seams) {
  pause_for(seams, std::chrono::seconds(2));
  return start_shell(suspend ? "systemctl suspend" : "systemctl poweroff || poweroff");
}

base::Status restart(const std::function<bool()>& go_on, const PowerSeams& seams) {
  const unsigned euid = seams.euid ? seams.euid() : ::geteuid();
  if (euid != 0 && !may_reboot()) return base::fail(proto::Reason::not_permitted);
  if (!go_on()) return base::fail(proto::Reason::cancelled);
  for (int i = 0; i < 20; ++i) {
    pause_for(seams, std::chrono::milliseconds(100));
    if (!go_on()) return base::fail(proto::Reason::cancelled);
  }
  return start_shell("sleep 1; systemctl reboot || reboot");
}

bool may_reboot() {
  auto r = output(Command{"busctl",
                          {"call", "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "CanReboot"}});
  return r && r->find("\"yes\"") != std::string::npos;
}

}  // namespace core::manage

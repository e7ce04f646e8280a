#include "core/services/manage/power.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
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

// The threads that reap the power shells, each ending when its shell has ended. Held for the
// life of the process (a power action may come from any session or errand); on exit each is
// stopped and joined.
class Reapers {
public:
  void add(pid_t pid) {
    auto threads = threads_.lock();
    std::erase_if(*threads, [](const Reaper& r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads->push_back(Reaper{done, base::Thread("power reaper", [pid, done](std::stop_token stop) {
                                int status = 0;
                                std::mutex m;
                                std::condition_variable_any cv;
                                while (!stop.stop_requested()) {
                                  const pid_t r = ::waitpid(pid, &status, WNOHANG);
                                  if (r == pid || (r < 0 && errno != EINTR)) break;
                                  std::unique_lock lock(m);
                                  cv.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
                                }
                                *done = true;
                              })});
  }

private:
  struct Reaper {
    std::shared_ptr<std::atomic<bool>> done;
    base::Thread thread;
  };
  base::Guarded<std::vector<Reaper>> threads_{"power reapers"};
};

void reap(pid_t pid) {
  static Reapers reapers;
  reapers.add(pid);
}

// Starts `sh -c script` with every standard stream on the null device. The shell is not waited
// for: a reaper thread collects it when it ends, so it leaves no zombie behind.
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
  reap(pid);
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

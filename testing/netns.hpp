// Running a piece of a test inside a network namespace made with `ip netns add`.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

namespace tl_test {

// Runs `fn` on a thread that has entered namespace `ns` (checked against the thread's own
// namespace afterwards). When the thread cannot enter it, `fn` does not run and the result is
// empty.
template <typename F>
auto in_netns(const std::string& ns, F fn) -> std::optional<decltype(fn())> {
  std::optional<decltype(fn())> result;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat want {};
    struct stat now {};
    const bool entered = ::fstat(fd, &want) == 0 && ::setns(fd, CLONE_NEWNET) == 0 &&
                         ::stat("/proc/thread-self/ns/net", &now) == 0 && now.st_ino == want.st_ino &&
                         now.st_dev == want.st_dev;
    ::close(fd);
    if (entered) result.emplace(fn());
  });
  t.join();
  return result;
}

}  // namespace tl_test

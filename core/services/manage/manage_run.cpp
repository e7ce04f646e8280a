#include "core/services/manage/manage_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "core/services/files/files.hpp"
#include "proto/reason.hpp"

extern char** environ;

namespace core::manage {

namespace {

base::Error system_error(int err, std::string_view what) {
  return base::Error(std::error_code(err, std::system_category())).context(std::string(what));
}

// A file descriptor closed on drop.
using base::Fd;

// What the runner and its reader share.
struct Shared {
  base::Guarded<std::string> buffer{"output"};
  std::atomic<bool> overflow{false};
  std::atomic<bool> stop{false};
  // The reader's completion: set once, with the read error that ended it, if any.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<base::Error> error;
};

// Drains the pipe until end of stream, a read error, the cap, or the runner's stop (told by
// the flag and a write to `wake`).
void read_pipe(Shared& s, int pipe, int wake) {
  std::optional<base::Error> error;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    pollfd p[2] = {{pipe, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = system_error(errno, "read the output");
      break;
    }
    if (p[1].revents != 0 || s.stop.load()) break;
    if (p[0].revents == 0) continue;
    const auto n = ::read(pipe, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = system_error(errno, "read the output");
      break;
    }
    if (n == 0 || s.stop.load()) break;
    bool over = false;
    s.buffer.with([&](std::string& b) {
      b.append(chunk.data(), static_cast<std::size_t>(n));
      over = b.size() > kOutputCap;
    });
    if (over) {
      s.overflow.store(true);
      break;
    }
  }
  std::lock_guard l(s.m);
  s.done = true;
  s.error = std::move(error);
  s.cv.notify_all();
}

// Starts the child in a group of its own, stdin and stderr on the null device, stdout on `out`.
base::Result<pid_t> start(const Command& command, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(std::error_code(rc, std::system_category()));
  return pid;
}

// Kills the child's group and the child, and reaps the child.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<std::string> output(const Command& command, const base::Clock& clock) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(system_error(errno, "make the output pipe"));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return base::fail(system_error(errno, "make the reader's wake-up"));
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  auto pid = start(command, write_end.get());
  if (!pid) return base::fail(std::move(pid.error()));
  write_end.reset();

  auto shared = std::make_shared<Shared>();
  base::Thread reader;
  try {
    reader = base::Thread("tessaline-output",
                          [shared, pipe = read_end.get(), w = wake.get()] { read_pipe(*shared, pipe, w); });
  } catch (...) {
    kill_and_reap(*pid);
    throw;
  }

  // Poll the child until it ends, the job is cancelled, the output overflows or time is up.
  const auto started = clock.now();
  auto interval = kFirstPoll;
  std::optional<base::Error> failure;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      failure = system_error(errno, "wait for " + command.program);
      break;
    }
    if (r == *pid) break;
    const CancelFlag cancel = CANCEL;
    const bool cancelled = cancel && cancel->load();
    bool over_time = false;
    const auto now = clock.now();
    if (now >= started)
      over_time = std::chrono::duration_cast<std::chrono::seconds>(now - started).count() >= kTimeLimit.count();
    if (cancelled || shared->overflow.load() || over_time) {
      kill_and_reap(*pid);
      if (shared->overflow.load())
        failure = base::Error("too much output");
      else if (cancelled)
        failure = base::Error(proto::Reason::cancelled);
      else
        failure = base::Error(proto::Reason::timeout);
      break;
    }
    std::this_thread::sleep_for(interval);
    interval = std::min<std::chrono::milliseconds>(interval * 2, kLongestPoll);
  }

  // Wait a while for the reader: a background process of the child may keep the pipe open.
  std::optional<base::Error> read_error;
  {
    std::unique_lock l(shared->m);
    if (shared->cv.wait_for(l, kReaderWait, [&] { return shared->done; })) read_error = shared->error;
  }
  shared->stop.store(true);
  const std::uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
  reader = base::Thread();

  if (shared->overflow.load()) return base::fail("too much output");
  std::string bytes = shared->buffer.with([](std::string& b) { return std::exchange(b, {}); });
  if (failure) return base::fail(std::move(*failure));
  if (read_error) return base::fail(std::move(*read_error));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return base::failf("exit {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::fail("exit -1");
  return files::lossy_utf8(bytes);
}

}  // namespace core::manage

#include "base/thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "base/log.hpp"

namespace base {

void name_this_thread(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  pthread_setname_np(pthread_self(), buf);
  log::set_thread_name(buf);
}

namespace {

// Joins the threads whose owner was dropped on that very thread (a thread cannot join itself),
// or that their owner let go without waiting. They have been asked to stop; the reaper waits
// for each to end. When the process exits it joins what it holds. A thread handed over after
// that (one that lets go of itself while the process ends) is kept, with its stop asked, and
// ends with the process: it may be the thread handing itself over, which nothing can join. The
// reaper itself is never destroyed, so that such a late hand-over finds it intact.
class Reaper {
public:
  void finish() {
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  void take(std::jthread t) {
    std::lock_guard l(mutex_);
    queue_.push_back(std::move(t));
    if (stopping_) return;
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

private:
  void run() {
    name_this_thread("thread-reaper");
    std::unique_lock l(mutex_);
    for (;;) {
      wake_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto ending = std::move(queue_);
      queue_.clear();
      l.unlock();
      ending.clear();  // each jthread joins as it goes
      l.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::jthread> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

Reaper& reaper() {
  static Reaper* const r = new Reaper;
  static const struct AtExit {
    ~AtExit() { r->finish(); }
  } at_exit;
  return *r;
}

}  // namespace

void Thread::start(std::string name, Body body) {
  name_ = std::move(name);
  thread_ = std::jthread([name = name_, body = std::move(body)](std::stop_token stop) {
    name_this_thread(name);
    try {
      body(std::move(stop));
    } catch (const std::exception& e) {
      log::error("[thread] {} failed: {}", name, e.what());
      log::panicked(e.what());
    } catch (...) {
      log::error("[thread] {} failed", name);
      log::panicked("");
    }
  });
}

void Thread::reset() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return release_to_reaper();
  thread_.request_stop();
  thread_.join();
}

void Thread::release_to_reaper() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  reaper().take(std::move(thread_));
}

}  // namespace base

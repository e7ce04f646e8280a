#include "base/thread.hpp"

#include <pthread.h>

#include <exception>

#include "base/log.hpp"

namespace base {

void name_this_thread(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  pthread_setname_np(pthread_self(), buf);
}

void Thread::start(std::string name, Body body) {
  name_ = std::move(name);
  thread_ = std::jthread([name = name_, body = std::move(body)](std::stop_token stop) {
    name_this_thread(name);
    try {
      body(std::move(stop));
    } catch (const std::exception& e) {
      log::error("[thread] {} failed: {}", name, e.what());
    } catch (...) {
      log::error("[thread] {} failed", name);
    }
  });
}

void Thread::reset() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace base

// An owned thread: named, with a stop request, stopped and joined when its owner drops it.
//
// Every thread the program starts has an owner of this type, so no thread outlives what it
// works on. An exception that escapes the body is logged with the thread's name; only that
// thread ends.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace base {

// Names the calling thread (Linux keeps 15 bytes of it).
void name_this_thread(std::string_view name);

class Thread {
public:
  Thread() = default;
  // Starts `body` on a new thread named `name`. `body` takes a std::stop_token, or nothing.
  template <typename F>
  Thread(std::string name, F body) {
    start(std::move(name), wrap(std::move(body)));
  }
  Thread(Thread&&) noexcept = default;
  // Stops and joins the thread held before taking the other one.
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      reset();
      name_ = std::move(other.name_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { reset(); }

  [[nodiscard]] bool running() const { return thread_.joinable(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::stop_token stop_token() const { return thread_.get_stop_token(); }
  void request_stop() { thread_.request_stop(); }
  // Requests a stop and waits for the thread to end. Called from the thread itself it only
  // requests the stop (a thread cannot join itself) and hands the thread to a reaper thread
  // that joins it once it has ended.
  void reset();
  // Requests a stop and hands the thread to the reaper without waiting for it to end: for an
  // owner that must not wait on a thread that may be stuck (in a call to a server that does not
  // answer). What the thread uses must outlive it; the reaper joins it whenever it ends, and at
  // the latest when the process exits.
  void release_to_reaper();

private:
  using Body = std::function<void(std::stop_token)>;
  template <typename F>
  static Body wrap(F body) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
      return Body(std::move(body));
    else
      return Body([b = std::move(body)](std::stop_token) mutable { b(); });
  }
  void start(std::string name, Body body);

  std::string name_;
  std::jthread thread_;
};

}  // namespace base

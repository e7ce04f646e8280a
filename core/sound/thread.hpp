// Helpers shared by the sound threads: waits that a stop request ends, and the start-up
// handshake in which a new thread reports its first result to a starter that waits with a
// deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace core::audio {

// Blocks until a stop is requested on `stop`.
void wait_for_stop(const std::stop_token& stop);
// Sleeps until `until`, or less when a stop is requested; true when the whole time passed.
bool sleep_until_stopped(const std::stop_token& stop, std::chrono::steady_clock::time_point until);
// Sleeps for `d`, or less when a stop is requested; true when the whole time passed.
inline bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration d) {
  return sleep_until_stopped(stop, std::chrono::steady_clock::now() + d);
}

// One value from a thread to the starter. The thread holds a Sender; when it ends without
// sending, the starter stops waiting at once.
template <typename T>
class StartSlot {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
  };

public:
  class Sender {
  public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->sender_gone = true;
      s_->cv.notify_all();
    }
    void send(T v) {
      std::lock_guard l(s_->m);
      s_->value = std::move(v);
      s_->cv.notify_all();
    }

  private:
    std::shared_ptr<State> s_;
  };

  StartSlot() : s_(std::make_shared<State>()) {}
  Sender sender() { return Sender(s_); }

  // The value, or none when the deadline passed or the thread ended without sending.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(s_->m);
    s_->cv.wait_until(l, deadline, [&] { return s_->value.has_value() || s_->sender_gone; });
    return std::exchange(s_->value, std::nullopt);
  }

private:
  std::shared_ptr<State> s_;
};

}  // namespace core::audio

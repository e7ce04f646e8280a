// Small pieces shared by the sound threads: naming a thread, and the start-up handshake in
// which a new thread reports its first result to a starter that waits with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace core::audio {

// Names the calling thread (cut to the 15 bytes the system keeps).
void name_thread(std::string_view name);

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

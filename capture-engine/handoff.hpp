// A small queue between a GStreamer streaming thread (the sender) and the thread that owns a
// capture source or encoder (the receiver). The sender never waits: an offer to a full queue or
// to a receiver that has gone is refused. The sender side ends with a reason (the pipeline's
// error, end of stream); what is queued is still received, then the receiver learns the reason.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace capture {

template <typename T>
class HandOff {
public:
  enum class Offer { sent, full, receiver_gone };

  struct Taken {
    std::optional<T> value;             // the next item, if one came in time
    std::optional<std::string> ended;   // set when nothing is queued and the sender has ended
  };

  explicit HandOff(std::size_t capacity) : capacity_(capacity) {}

  Offer offer(T value) {
    std::lock_guard l(m_);
    if (receiver_gone_) return Offer::receiver_gone;
    ++answers_;
    if (ended_ || q_.size() >= capacity_) {
      cv_.notify_all();
      return Offer::full;
    }
    q_.push_back(std::move(value));
    cv_.notify_all();
    return Offer::sent;
  }

  // The sender answered an input without an item to offer (an empty buffer): it still counts as
  // an answer for wait_answers.
  void answered_empty() {
    std::lock_guard l(m_);
    ++answers_;
    cv_.notify_all();
  }

  // Waits at most `timeout` until the sender has answered `n` inputs in all (offers, refused ones
  // included, and empty answers) or has ended; tells whether it had.
  template <typename Rep, typename Period>
  bool wait_answers(std::uint64_t n, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return answers_ >= n || ended_; });
  }

  // The same wait, which also ends as soon as an item is waiting, short of the count.
  template <typename Rep, typename Period>
  bool wait_answers_or_item(std::uint64_t n, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(m_);
    cv_.wait_for(l, timeout, [&] { return answers_ >= n || ended_ || !q_.empty(); });
    return answers_ >= n || ended_;
  }

  [[nodiscard]] std::uint64_t answers() const {
    std::lock_guard l(m_);
    return answers_;
  }

  // Takes the next item, waiting at most `timeout`.
  template <typename Rep, typename Period>
  Taken take_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(m_);
    cv_.wait_for(l, timeout, [&] { return !q_.empty() || ended_; });
    return take_locked();
  }

  Taken try_take() {
    std::lock_guard l(m_);
    return take_locked();
  }

  // The sending side has gone; the first reason given is kept.
  void end(std::string reason) {
    std::lock_guard l(m_);
    if (!ended_) ended_ = std::move(reason);
    cv_.notify_all();
  }

  // The receiving side has gone: later offers are refused and the queue is emptied.
  void drop_receiver() {
    std::lock_guard l(m_);
    receiver_gone_ = true;
    q_.clear();
  }

  [[nodiscard]] std::optional<std::string> ended() const {
    std::lock_guard l(m_);
    return ended_;
  }

private:
  Taken take_locked() {
    Taken t;
    if (!q_.empty()) {
      t.value = std::move(q_.front());
      q_.pop_front();
    } else if (ended_) {
      t.ended = ended_;
    }
    return t;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
  std::optional<std::string> ended_;
  bool receiver_gone_ = false;
  std::uint64_t answers_ = 0;
};

}  // namespace capture

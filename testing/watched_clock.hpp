// A virtual clock that remembers every instant it was asked to sleep until, so that a test can
// see which wait the code under test has reached before it moves time; and a bounded real-time
// wait for a condition that other threads make true (a guard against a hang, not a measurement).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace tl_test {

class WatchedClock final : public base::Clock {
public:
  explicit WatchedClock(base::VirtualClock& v) : v_(v) {}
  [[nodiscard]] Mono now() const override { return v_.now(); }
  [[nodiscard]] Wall wall() const override { return v_.wall(); }
  base::Task<> sleep_until(Mono t) override {
    {
      std::lock_guard l(m_);
      asked_.push_back(t);
    }
    return v_.sleep_until(t);
  }
  // How many sleeps were asked for so far; also a mark for asked_since.
  [[nodiscard]] std::size_t sleeps() const {
    std::lock_guard l(m_);
    return asked_.size();
  }
  [[nodiscard]] std::size_t mark() const { return sleeps(); }
  // Whether a sleep until `t` was asked for at least `times` times.
  [[nodiscard]] bool asked(Mono t, std::size_t times = 1) const {
    std::lock_guard l(m_);
    return static_cast<std::size_t>(std::count(asked_.begin(), asked_.end(), t)) >= times;
  }
  // Whether a sleep until `t` was asked for after `mark`.
  [[nodiscard]] bool asked_since(std::size_t mark, Mono t) const {
    std::lock_guard l(m_);
    const auto from = asked_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, asked_.size()));
    return std::find(from, asked_.end(), t) != asked_.end();
  }

private:
  base::VirtualClock& v_;
  mutable std::mutex m_;
  std::vector<Mono> asked_;
};

template <typename P>
bool eventually(P p, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tl_test

// Time goes through a Clock so that waits, time-outs and stamps run on virtual time in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/asio.hpp"

namespace base {

class Clock {
public:
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  [[nodiscard]] virtual Mono now() const = 0;
  [[nodiscard]] virtual Wall wall() const = 0;
  // Waits until `t`; throws boost::system::system_error(operation_aborted) when cancelled.
  virtual Task<> sleep_until(Mono t) = 0;

  Task<> sleep(Duration d) { return sleep_until(now() + d); }
  // Milliseconds since the UNIX epoch, wrapping at 2^32 (packet stamps).
  [[nodiscard]] std::uint32_t ms32() const;
  // Whole seconds since the UNIX epoch.
  [[nodiscard]] std::int64_t unix_seconds() const;

  // The process's real clock.
  static Clock& real();
};

// A clock that moves only when told. sleep_until completes, on the sleeper's executor, when
// advance() passes its deadline.
class VirtualClock final : public Clock {
public:
  explicit VirtualClock(Wall start = Wall(std::chrono::seconds(1'700'000'000)));
  ~VirtualClock() override;

  [[nodiscard]] Mono now() const override;
  [[nodiscard]] Wall wall() const override;
  Task<> sleep_until(Mono t) override;

  void advance(Duration d);
  void set_wall(Wall w);
  // Number of sleepers still waiting.
  [[nodiscard]] std::size_t sleepers() const;
  // The earliest deadline of a waiting sleeper, if any.
  [[nodiscard]] std::optional<Mono> next_deadline() const;

private:
  struct Sleeper;
  mutable std::mutex mutex_;
  Mono mono_;
  Wall wall_;
  // Held by their waiting tasks; the clock only looks at them, so a task that its io_context
  // destroys takes its timer along while that io_context still exists.
  std::vector<std::weak_ptr<Sleeper>> sleepers_;
};

// Milliseconds of an interval, rounded down, 0 when `to` is before `from`, capped at 2^32 - 1.
std::uint32_t elapsed_ms(Clock::Mono from, Clock::Mono to);

}  // namespace base

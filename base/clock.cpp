#include "base/clock.hpp"

#include <algorithm>
#include <limits>

namespace base {

namespace {

class RealClock final : public Clock {
public:
  Mono now() const override { return std::chrono::steady_clock::now(); }
  Wall wall() const override { return std::chrono::system_clock::now(); }
  Task<> sleep_until(Mono t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& Clock::real() {
  static RealClock clock;
  return clock;
}

std::uint32_t Clock::ms32() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
}

std::uint32_t elapsed_ms(Clock::Mono from, Clock::Mono to) {
  if (to <= from) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

struct VirtualClock::Sleeper {
  explicit Sleeper(asio::any_io_executor ex, Mono d) : timer(ex, asio::steady_timer::time_point::max()), deadline(d) {}
  asio::steady_timer timer;
  Mono deadline;
  bool fired = false;  // guarded by the clock's mutex
};

VirtualClock::VirtualClock(Wall start) : mono_(Mono(std::chrono::hours(1))), wall_(start) {}

VirtualClock::~VirtualClock() = default;

Clock::Mono VirtualClock::now() const {
  std::lock_guard l(mutex_);
  return mono_;
}

Clock::Wall VirtualClock::wall() const {
  std::lock_guard l(mutex_);
  return wall_;
}

Task<> VirtualClock::sleep_until(Mono t) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Sleeper>(ex, t);
  {
    std::lock_guard l(mutex_);
    if (t <= mono_) co_return;
    sleepers_.push_back(s);
  }
  auto [ec] = co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  bool fired;
  {
    std::lock_guard l(mutex_);
    fired = s->fired;
    std::erase_if(sleepers_, [&](const std::weak_ptr<Sleeper>& w) {
      auto p = w.lock();
      return !p || p == s;
    });
  }
  if (!fired) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
}

void VirtualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard l(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
    std::erase_if(sleepers_, [](const std::weak_ptr<Sleeper>& w) { return w.expired(); });
    for (auto& w : sleepers_) {
      auto s = w.lock();
      if (s && !s->fired && s->deadline <= mono_) {
        s->fired = true;
        due.push_back(std::move(s));
      }
    }
  }
  for (auto& s : due) asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
}

void VirtualClock::set_wall(Wall w) {
  std::lock_guard l(mutex_);
  wall_ = w;
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard l(mutex_);
  return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [](auto& w) {
    auto s = w.lock();
    return s && !s->fired;
  }));
}

std::optional<Clock::Mono> VirtualClock::next_deadline() const {
  std::lock_guard l(mutex_);
  std::optional<Mono> best;
  for (auto& w : sleepers_)
    if (auto s = w.lock(); s && !s->fired && (!best || s->deadline < *best)) best = s->deadline;
  return best;
}

}  // namespace base

#include "base/clock.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(VirtualClock, SleepCompletesOnlyWhenTimePasses) {
  asio::io_context io;
  base::VirtualClock clock;
  bool woke = false;
  asio::co_spawn(io, [&]() -> base::Task<> {
    co_await clock.sleep(30s);
    woke = true;
  }, asio::detached);
  io.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(29s);
  io.poll();
  EXPECT_FALSE(woke);
  clock.advance(1s);
  io.poll();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClock, TimeoutRaceWithOrOperator) {
  using base::operator||;
  asio::io_context io;
  base::VirtualClock clock;
  std::optional<std::size_t> winner;
  asio::co_spawn(io, [&]() -> base::Task<> {
    auto r = co_await (clock.sleep(10s) || clock.sleep(2s));
    winner = r.index();
  }, asio::detached);
  io.poll();
  clock.advance(2s);
  io.poll();
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u);
  // The cancelled sleeper left nothing behind.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClock, CancelledSleepThrowsAborted) {
  asio::io_context io;
  base::VirtualClock clock;
  asio::cancellation_signal sig;
  std::exception_ptr got;
  asio::co_spawn(io, clock.sleep(5s), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { got = e; }));
  io.poll();
  sig.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(got);
  try {
    std::rethrow_exception(got);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(Clock, Ms32WrapsAndElapsedSaturates) {
  base::VirtualClock clock(base::Clock::Wall(std::chrono::milliseconds((1ull << 32) + 5)));
  EXPECT_EQ(clock.ms32(), 5u);
  auto t = clock.now();
  EXPECT_EQ(base::elapsed_ms(t, t - 1s), 0u);
  EXPECT_EQ(base::elapsed_ms(t, t + 1500ms + 999us), 1500u);
  EXPECT_EQ(base::elapsed_ms(t, t + std::chrono::hours(24 * 365 * 200)), 4294967295u);
}

#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

using base::Channel;
using base::Task;

TEST(Channel, BoundedRefusesTrySendWhenFullAndSendWaitsForSpace) {
  asio::io_context io;
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  bool sent = false;
  asio::co_spawn(io, [&]() -> Task<> { sent = co_await ch.send(3); }, asio::detached);
  io.poll();
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.try_recv(), 1);
  io.poll();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), 3);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, CloseKeepsQueuedValuesThenEnds) {
  asio::io_context io;
  Channel<int> ch;
  ch.try_send(7);
  ch.close();
  EXPECT_FALSE(ch.try_send(8));
  std::vector<std::optional<int>> got;
  asio::co_spawn(io, [&]() -> Task<> {
    got.push_back(co_await ch.recv());
    got.push_back(co_await ch.recv());
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(got[1], std::nullopt);
}

TEST(Channel, CancelledReceiveLeavesNoWaiterBehind) {
  using base::operator||;
  asio::io_context io;
  Channel<int> ch;
  base::Channel<int> other;
  std::optional<std::size_t> which;
  asio::co_spawn(io, [&]() -> Task<> {
    auto r = co_await (ch.recv() || other.recv());
    which = r.index();
  }, asio::detached);
  io.poll();
  other.try_send(1);
  io.poll();
  ASSERT_EQ(which, 1u);
  // The cancelled receive must not swallow this value.
  EXPECT_TRUE(ch.try_send(42));
  EXPECT_EQ(ch.try_recv(), 42);
}

TEST(Channel, ThreadsAndTasksMeet) {
  asio::io_context io;
  Channel<int> ch(4);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ch.blocking_send(i);
    ch.close();
  });
  long sum = 0;
  asio::co_spawn(io, [&]() -> Task<> {
    while (auto v = co_await ch.recv()) sum += *v;
  }, asio::detached);
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  producer.join();
  // Let the consumer drain, then stop.
  while (!ch.closed() || ch.size() > 0) std::this_thread::yield();
  guard.reset();
  runner.join();
  EXPECT_EQ(sum, 999 * 1000 / 2);
}

TEST(Oneshot, DroppedSenderGivesNothing) {
  auto [tx, rx] = base::Oneshot<int>::make();
  { auto moved = std::move(tx); }
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
  auto [tx2, rx2] = base::Oneshot<int>::make();
  EXPECT_TRUE(tx2.send(3));
  EXPECT_FALSE(tx2.send(4));
  EXPECT_EQ(rx2.blocking_recv(), 3);
}

TEST(Watch, ReceiverSeesLatestVersionAndClose) {
  asio::io_context io;
  base::Watch<int> w(0);
  std::vector<int> seen;
  bool ended = false;
  asio::co_spawn(io, [&]() -> Task<> {
    std::uint64_t v = w.version();
    while (auto next = co_await w.changed(v)) {
      seen.push_back(next->first);
      v = next->second;
    }
    ended = true;
  }, asio::detached);
  io.poll();
  w.set(1);
  w.set(2);  // coalesced with 1 when the receiver has not run in between
  io.poll();
  w.set(3);
  io.poll();
  w.close();
  io.poll();
  EXPECT_TRUE(ended);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 3);
  EXPECT_LE(seen.size(), 3u);
}

namespace {

// Tasks that wait on a channel or watch their own frame owns: nothing outside can ever wake
// them. `alive` lives in the frame and tells whether the frame was freed.
Task<> wait_recv([[maybe_unused]] std::shared_ptr<int> alive) {
  Channel<int> ch;
  co_await ch.recv();
}
Task<> wait_send([[maybe_unused]] std::shared_ptr<int> alive) {
  Channel<int> ch(1);
  ch.try_send(0);
  co_await ch.send(1);
}
Task<> wait_oneshot([[maybe_unused]] std::shared_ptr<int> alive) {
  auto [tx, rx] = base::Oneshot<int>::make();
  co_await rx.recv();
}
Task<> wait_watch([[maybe_unused]] std::shared_ptr<int> alive) {
  base::Watch<int> w(0);
  co_await w.changed(w.version());
}

struct WaitCase {
  const char* name;
  Task<> (*wait)(std::shared_ptr<int>);
};

}  // namespace

class DestroyedContext : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DestroyedContext, FreesTheTaskThatWaits) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> seen = alive;
  {
    asio::io_context io;
    // Run on a strand, as the program's tasks often are: the wait belongs to the context under it.
    asio::co_spawn(asio::make_strand(io), GetParam().wait(std::move(alive)), asio::detached);
    io.poll();
    EXPECT_FALSE(seen.expired());
  }
  EXPECT_TRUE(seen.expired());
}

INSTANTIATE_TEST_SUITE_P(EveryWait, DestroyedContext,
                         ::testing::Values(WaitCase{"ChannelRecv", wait_recv}, WaitCase{"ChannelSend", wait_send},
                                           WaitCase{"OneshotRecv", wait_oneshot}, WaitCase{"WatchChanged", wait_watch}),
                         [](const auto& param) { return std::string(param.param.name); });

// The program's tasks run on strands: a strand's wait that its channel outlives is skipped, and
// letting it go afterwards touches nothing of the context that has gone.
TEST(Channel, AStrandsWaitThatTheChannelOutlivesIsSkipped) {
  Channel<int> ch(1);
  {
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), [&]() -> Task<> { co_await ch.recv(); }, asio::detached);
    io.poll();
  }
  EXPECT_TRUE(ch.try_send(5));
  EXPECT_EQ(ch.try_recv(), 5);
}

TEST(Channel, WaitsOfADestroyedContextAreSkipped) {
  Channel<int> ch(1);
  base::Watch<int> w(0);
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> Task<> { co_await ch.recv(); }, asio::detached);
    asio::co_spawn(io, [&]() -> Task<> { co_await w.changed(0); }, asio::detached);
    io.poll();
  }
  // The dead receiver does not swallow the value; a waiter on a live context still gets it.
  EXPECT_TRUE(ch.try_send(5));
  w.set(1);
  asio::io_context io;
  std::optional<int> got;
  asio::co_spawn(io, [&]() -> Task<> {
    co_await ch.send(6);  // waits for room: the 5 is still queued
    got = co_await ch.recv();
  }, asio::detached);
  io.poll();
  EXPECT_EQ(ch.try_recv(), 5);
  io.poll();
  EXPECT_EQ(got, 6);
}

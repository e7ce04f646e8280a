// The host-wide gate of management jobs: permits taken now or waited for in arrival order.
#include "core/services/manage/job_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace

TEST(JobGate, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  core::manage::JobGate gate(2);
  auto a = gate.try_acquire();
  auto b = gate.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.try_acquire());
  std::vector<int> order;
  std::vector<core::manage::JobGate::Permit> held;
  auto wait = [](core::manage::JobGate& g, int n, std::vector<int>& o,
                 std::vector<core::manage::JobGate::Permit>& h) -> base::Task<void> {
    auto p = co_await g.acquire();
    o.push_back(n);
    h.push_back(std::move(p));
  };
  asio::co_spawn(io, wait(gate, 1, order, held), asio::detached);
  asio::co_spawn(io, wait(gate, 2, order, held), asio::detached);
  settle(io);
  EXPECT_TRUE(order.empty());
  a.reset();
  settle(io);
  EXPECT_EQ(order, std::vector<int>{1});
  b.reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

#include "base/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"

using namespace std::chrono_literals;

using tl_test::fails;
using tl_test::waits_long;

namespace {

base::Task<> ends_soon([[maybe_unused]] std::shared_ptr<int> alive, std::chrono::milliseconds after) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  co_await t.async_wait(asio::use_awaitable);
}

// Catches its cancellation, then takes a while before it ends.
base::Task<> unwinds_slowly([[maybe_unused]] std::shared_ptr<int> alive, std::atomic<int>& waiting,
                            std::atomic<bool>& unwound) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, std::chrono::hours(1));
  ++waiting;
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
  }
  co_await asio::this_coro::reset_cancellation_state();
  t.expires_after(30ms);
  co_await t.async_wait(asio::use_awaitable);
  unwound = true;
}

base::Task<> counts_then_waits(std::shared_ptr<int> alive, std::atomic<int>& waiting) {
  ++waiting;
  co_await waits_long(std::move(alive));
}

}  // namespace

TEST(TaskGroup, DroppingTheGroupAbortsItsTasksAndFreesTheirFrames) {
  LogCapture log;
  asio::io_context io;
  auto alive = std::make_shared<int>(0);
  {
    base::TaskGroup group(io.get_executor());
    EXPECT_TRUE(group.spawn(waits_long(alive), "[test] first"));
    EXPECT_TRUE(group.spawn(waits_long(alive), "[test] second"));
    io.poll();
    EXPECT_EQ(group.running(), 2u);
    EXPECT_EQ(alive.use_count(), 3);
  }
  io.run_for(20s);  // returns once the aborted tasks are gone: nothing else waits
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_FALSE(log.contains("[test]"));
}

// A group that outlives its io_context forgets the tasks the context destroyed, and dropping it
// then touches nothing of the context.
TEST(TaskGroup, OutlivesTheContextThatDestroyedItsTasks) {
  auto alive = std::make_shared<int>(0);
  std::optional<base::TaskGroup> group;
  {
    asio::io_context io;
    group.emplace(io.get_executor());
    group->spawn(waits_long(alive), "[test] long");
    io.poll();
    EXPECT_EQ(group->running(), 1u);
  }
  EXPECT_EQ(group->running(), 0u);
  EXPECT_EQ(alive.use_count(), 1);
  group.reset();
}

TEST(TaskGroup, StopReturnsOnlyAfterTheLastTaskHasEnded) {
  asio::io_context io;
  std::atomic<int> waiting = 0;
  std::atomic<bool> unwound = false;
  auto body = [](asio::any_io_executor ex, std::shared_ptr<int> alive, std::atomic<int>& w,
                 std::atomic<bool>& u) -> base::Task<bool> {
    base::TaskGroup empty(ex);
    co_await empty.wait();
    co_await empty.stop();

    base::TaskGroup group(ex);
    group.spawn(unwinds_slowly(alive, w, u), "[test] slow");
    group.spawn(counts_then_waits(alive, w), "[test] long");
    asio::steady_timer tick(ex);
    while (w < 2) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_await group.stop();
    EXPECT_TRUE(u);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(alive.use_count(), 1);
    co_await group.stop();
    // A stopped group starts nothing more and drops what it is given.
    EXPECT_FALSE(group.spawn(waits_long(alive), "[test] late"));
    EXPECT_EQ(alive.use_count(), 1);
    co_return true;
  };
  EXPECT_TRUE(tl_test::run_threaded(io, body(io.get_executor(), std::make_shared<int>(0), waiting, unwound), 20s));
}

TEST(TaskGroup, WaitReturnsOnceTheTasksEndByThemselves) {
  asio::io_context io;
  auto alive = std::make_shared<int>(0);
  base::TaskGroup group(io.get_executor());
  for (int i = 0; i < 4; ++i) group.spawn(ends_soon(alive, std::chrono::milliseconds(i * 5)), "[test] short");
  auto waits = [](base::TaskGroup& g) -> base::Task<std::size_t> {
    co_await g.wait();
    co_return g.running();
  };
  EXPECT_EQ(tl_test::run(io, waits(group)), 0u);
  EXPECT_EQ(alive.use_count(), 1);
  // Waiting does not close the group.
  EXPECT_TRUE(group.spawn(ends_soon(alive, 1ms), "[test] again"));
  EXPECT_EQ(tl_test::run(io, waits(group)), 0u);
  EXPECT_EQ(alive.use_count(), 1);
}

TEST(TaskGroup, AnEscapedExceptionIsLoggedWithTheTaskName) {
  LogCapture log;
  asio::io_context io;
  base::TaskGroup group(io.get_executor());
  group.spawn(fails(), "[test] failing task");
  auto waits = [](base::TaskGroup& g) -> base::Task<bool> {
    co_await g.wait();
    co_return true;
  };
  EXPECT_TRUE(tl_test::run(io, waits(group)));
  EXPECT_TRUE(log.contains("[test] failing task failed: boom"));
}

TEST(TaskGroup, SpawnsFromManyThreadsRacingAStop) {
  base::Runtime rt(4, 1);
  base::TaskGroup group(rt.executor());
  auto alive = std::make_shared<int>(0);
  std::atomic<int> accepted = 0;
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const bool ok = (i + t) % 2 ? group.spawn(waits_long(alive), "[test] long")
                                    : group.spawn(ends_soon(alive, std::chrono::milliseconds(i % 3)), "[test] short");
        if (ok) ++accepted;
      }
    });
  }
  while (accepted < 200) std::this_thread::yield();
  std::promise<std::size_t> stopped;
  base::spawn_logged(rt.executor(), [](base::TaskGroup& g, std::promise<std::size_t>& done) -> base::Task<> {
    co_await g.stop();
    done.set_value(g.running());
  }(group, stopped), "[test] stopper");
  for (auto& s : spawners) s.join();
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0u);
  // Every accepted task has ended and every refused one was dropped.
  EXPECT_EQ(alive.use_count(), 1);
}

TEST(TaskGroup, DroppedWhileItsTasksEndOnOtherThreads) {
  LogCapture log;
  base::Runtime rt(4, 1);
  for (int round = 0; round < 100; ++round) {
    std::promise<void> freed;
    {
      std::shared_ptr<int> alive(new int(0), [&freed](int* p) {
        delete p;
        freed.set_value();
      });
      base::TaskGroup group(rt.executor());
      for (int i = 0; i < 8; ++i) {
        if (i % 2)
          group.spawn(waits_long(alive), "[test] long");
        else
          group.spawn(ends_soon(alive, std::chrono::milliseconds(i % 3)), "[test] short");
      }
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    }
    ASSERT_EQ(freed.get_future().wait_for(20s), std::future_status::ready) << "round " << round;
  }
  EXPECT_FALSE(log.contains("[test]"));
}

namespace {

base::Task<int> answers_after(std::chrono::milliseconds after) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  co_await t.async_wait(asio::use_awaitable);
  co_return 42;
}

}  // namespace

TEST(HelpedBy, GivesTheResultOnceTheHelpersHaveEnded) {
  asio::io_context io;
  auto alive = std::make_shared<int>(0);
  auto body = [](std::shared_ptr<int> held) -> base::Task<int> {
    base::TaskGroup helpers(co_await asio::this_coro::executor);
    helpers.spawn(waits_long(held), "[test] helper");
    const int r = co_await base::helped_by(helpers, answers_after(5ms));
    EXPECT_EQ(helpers.running(), 0u);
    co_return r;
  };
  EXPECT_EQ(tl_test::run(io, body(alive)), 42);
  EXPECT_EQ(alive.use_count(), 1);
}

// The caller is cancelled while `main` waits, and again while a helper takes its time to unwind:
// the second cancellation does not cut the wait for the helper short.
TEST(HelpedBy, ACancelledCallerStillWaitsForItsHelpers) {
  asio::io_context io;
  auto alive = std::make_shared<int>(0);
  std::atomic<int> waiting = 0;
  std::atomic<bool> unwound = false;
  std::optional<bool> aborted;
  bool helper_done_first = false;
  auto body = [](std::shared_ptr<int> held, std::atomic<int>& w, std::atomic<bool>& u) -> base::Task<void> {
    base::TaskGroup helpers(co_await asio::this_coro::executor);
    helpers.spawn(unwinds_slowly(std::move(held), w, u), "[test] slow helper");
    co_await base::helped_by(helpers, waits_long(nullptr));
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(io, body(alive, waiting, unwound), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
    helper_done_first = unwound.load() && alive.use_count() == 1;
    try {
      if (e) std::rethrow_exception(e);
      aborted = false;
    } catch (const boost::system::system_error& se) {
      aborted = se.code() == asio::error::operation_aborted;
    }
  }));
  io.run_for(5ms);
  ASSERT_EQ(waiting, 1);
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(5ms);  // the helper is unwinding now
  EXPECT_FALSE(aborted);
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(5s);
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(*aborted);
  EXPECT_TRUE(helper_done_first);
}

#include "base/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"

using namespace std::chrono_literals;

namespace {

// A result with no default value that can only be moved.
struct Opened {
  explicit Opened(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
  std::thread::id by;
};

}  // namespace

TEST(OnBlocking, GivesTheResultBackOnTheCallersThread) {
  asio::io_context io;
  asio::thread_pool pool(1);
  struct Seen {
    int value = 0;
    bool off_caller = false;
    bool back_on_caller = false;
  };
  auto body = [](asio::any_io_executor on) -> base::Task<Seen> {
    const auto caller = std::this_thread::get_id();
    auto open = [] {
      Opened o(42);
      o.by = std::this_thread::get_id();
      return o;
    };
    Opened got = co_await base::on_blocking(on, std::move(open), "[test] opening");
    co_return Seen{*got.value, got.by != caller, std::this_thread::get_id() == caller};
  };
  auto seen = tl_test::run(io, body(pool.get_executor()));
  EXPECT_EQ(seen.value, 42);
  EXPECT_TRUE(seen.off_caller);
  EXPECT_TRUE(seen.back_on_caller);
}

TEST(OnBlocking, RunsVoidWorkToItsEnd) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto body = [](asio::any_io_executor on) -> base::Task<int> {
    int calls = 0;
    auto work = [&calls] {
      std::this_thread::sleep_for(5ms);
      ++calls;
    };
    co_await base::on_blocking(on, std::move(work), "[test] touching");
    co_return calls;
  };
  EXPECT_EQ(tl_test::run(io, body(pool.get_executor())), 1);
}

TEST(OnBlocking, AnExceptionIsLoggedAndRethrownToTheCaller) {
  LogCapture log;
  asio::io_context io;
  asio::thread_pool pool(1);
  auto body = [](asio::any_io_executor on) -> base::Task<std::string> {
    try {
      auto work = []() -> int { throw std::runtime_error("disk gone"); };
      (void)co_await base::on_blocking(on, std::move(work), "[test] reading");
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no error";
  };
  EXPECT_EQ(tl_test::run(io, body(pool.get_executor())), "disk gone");
  EXPECT_TRUE(log.contains("[test] reading failed: disk gone"));
}

TEST(OnBlocking, WithoutAPoolUsesTheSharedOne) {
  asio::io_context io;
  auto body = []() -> base::Task<bool> {
    const auto caller = std::this_thread::get_id();
    auto where = [] { return std::this_thread::get_id(); };
    auto first = co_await base::on_blocking(where, "[test] shared");
    auto second = co_await base::on_blocking(asio::any_io_executor(), where, "[test] empty");
    co_return first != caller && second != caller;
  };
  EXPECT_TRUE(tl_test::run(io, body()));
}

// A caller aborted while its work runs resumes only when the work has returned: the work writes
// into the caller's frame, which must still be there.
TEST(OnBlocking, AnAbortedCallerWaitsForItsWork) {
  base::Runtime rt(2, 1);
  auto pool = asio::any_io_executor(rt.blocking_pool().get_executor());
  std::promise<void> started;
  std::atomic<bool> returned = false;
  std::atomic<bool> after = false;
  base::TaskGroup group(rt.executor());
  group.spawn([](asio::any_io_executor on, std::promise<void>& s, std::atomic<bool>& r,
                 std::atomic<bool>& a) -> base::Task<> {
    std::string text;
    auto work = [&] {
      s.set_value();
      std::this_thread::sleep_for(30ms);
      text.assign(1000, 'x');
      r = true;
      return text.size();
    };
    const auto n = co_await base::on_blocking(on, std::move(work), "[test] slow");
    a = n == text.size();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  }(pool, started, returned, after), "[test] caller");
  started.get_future().wait();
  std::promise<bool> stopped;
  base::spawn_logged(rt.executor(), [](base::TaskGroup& g, std::atomic<bool>& r, std::promise<bool>& done) -> base::Task<> {
    co_await g.stop();
    done.set_value(r.load());
  }(group, returned, stopped), "[test] stopper");
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(after);
}

namespace {

// What the test sees of one piece of blocking work and of the task that waits for it.
struct BlockingSeen {
  std::promise<void> started;
  std::atomic<bool> ran = false;      // the work ran to its end
  std::atomic<bool> resumed = false;  // its task came back after it
};

using WorkFn = std::function<std::size_t()>;

base::Task<std::size_t> through_on_blocking(asio::any_io_executor pool, WorkFn work) {
  auto op = base::on_blocking(std::move(pool), std::move(work), "[test] slow");
  co_return co_await std::move(op);
}
base::Task<std::size_t> through_offload(asio::any_io_executor pool, WorkFn work) {
  auto op = base::offload(std::move(pool), std::move(work));
  co_return co_await std::move(op);
}

// A task whose blocking work writes into the task's own frame; `alive` lives in that frame.
base::Task<> waits_for_slow_work(asio::any_io_executor pool, base::Task<std::size_t> (*through)(asio::any_io_executor, WorkFn),
                                 [[maybe_unused]] std::shared_ptr<int> alive, BlockingSeen& seen) {
  std::string text;
  WorkFn work = [&text, &seen] {
    seen.started.set_value();
    std::this_thread::sleep_for(100ms);
    text.assign(1000, 'x');
    seen.ran = true;
    return text.size();
  };
  auto waiting = through(std::move(pool), std::move(work));
  (void)co_await std::move(waiting);
  seen.resumed = true;
}

struct ContextGoneCase {
  const char* name;
  base::Task<std::size_t> (*through)(asio::any_io_executor, WorkFn);
  bool queued;  // the pool is busy: the work has not started when the context goes
};

}  // namespace

// The task that waits for blocking work is an operation of its own context. Destroying that
// context while the work runs waits for the work (it writes into the task's frame) and then frees
// the task; the work's end hands nothing to the dead context. Work still queued never runs.
class BlockingCallerContextGone : public ::testing::TestWithParam<ContextGoneCase> {};

TEST_P(BlockingCallerContextGone, FreesTheTaskAndHandsNothingBack) {
  const auto& c = GetParam();
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  if (c.queued) {
    asio::post(pool, [released, &busy] {
      busy.set_value();
      released.wait();
    });
    busy.get_future().wait();
  }
  BlockingSeen seen;
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> frame = alive;
  {
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), waits_for_slow_work(pool.get_executor(), c.through, std::move(alive), seen),
                   asio::detached);
    io.poll();
    if (!c.queued) seen.started.get_future().wait();
  }
  EXPECT_EQ(seen.ran.load(), !c.queued);
  EXPECT_TRUE(frame.expired());
  release.set_value();
  pool.join();
  EXPECT_EQ(seen.ran.load(), !c.queued);
  EXPECT_FALSE(seen.resumed.load());
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, BlockingCallerContextGone,
    ::testing::Values(ContextGoneCase{"OnBlockingRunning", through_on_blocking, false},
                      ContextGoneCase{"OnBlockingQueued", through_on_blocking, true},
                      ContextGoneCase{"OffloadRunning", through_offload, false}),
    [](const auto& param) { return std::string(param.param.name); });

// try_blocking: the work's value, or nothing (logged) when it threw.
TEST(TryBlocking, NothingWhenTheWorkThrew) {
  LogCapture log;
  asio::io_context io;
  asio::thread_pool pool(1);
  auto body = [](asio::any_io_executor on) -> base::Task<std::pair<std::optional<int>, std::optional<int>>> {
    auto good = [] { return 7; };
    auto bad = []() -> int { throw std::runtime_error("no device"); };
    auto first = base::try_blocking(on, std::move(good), "[test] good");
    auto got = co_await std::move(first);
    auto second = base::try_blocking(on, std::move(bad), "[test] bad");
    auto failed = co_await std::move(second);
    co_return std::pair{got, failed};
  };
  auto [got, failed] = tl_test::run(io, body(pool.get_executor()));
  EXPECT_EQ(got, 7);
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_TRUE(log.contains("[test] bad failed: no device"));
}

#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <future>

#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndResumesOnIt) {
  base::Runtime rt(2, 2);
  std::promise<std::pair<bool, int>> done;
  asio::co_spawn(rt.executor(), [&]() -> base::Task<> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await rt.blocking([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    done.set_value({worker != caller && rt.context().get_executor().running_in_this_thread(), v});
  }, asio::detached);
  auto [ok, v] = done.get_future().get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 42);
}

TEST(Runtime, ExceptionInBlockingWorkReachesTheCaller) {
  base::Runtime rt(1, 1);
  std::promise<std::string> done;
  asio::co_spawn(rt.executor(), [&]() -> base::Task<> {
    try {
      co_await rt.blocking([]() -> int { throw std::runtime_error("disk gone"); });
      done.set_value("no error");
    } catch (const std::exception& e) {
      done.set_value(e.what());
    }
  }, asio::detached);
  EXPECT_EQ(done.get_future().get(), "disk gone");
}

TEST(Runtime, BlockingWorkOwnsWhatItCaptures) {
  base::Runtime rt(1, 1);
  std::promise<std::string> done;
  asio::co_spawn(rt.executor(), [&]() -> base::Task<> {
    std::string text(100, 'x');
    // Named, not a temporary inside the co_await expression: GCC 12 destroys such temporaries
    // twice.
    auto work = [text, more = std::vector<int>(50, 1)] { return text + std::to_string(more.size()); };
    auto got = co_await rt.blocking(std::move(work));
    done.set_value(got);
  }, asio::detached);
  EXPECT_EQ(done.get_future().get(), std::string(100, 'x') + "50");
}

using tl_test::fails;
using tl_test::waits_long;

TEST(SpawnLogged, LogsAFailureByNameAndEndsQuietlyWhenCancelled) {
  LogCapture log;
  asio::io_context io;
  base::spawn_logged(io.get_executor(), fails(), "[test] failing task");
  asio::cancellation_signal cancel;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> waiting = alive;
  base::spawn_logged(io.get_executor(), waits_long(std::move(alive)), "[test] waiting task", cancel.slot());
  io.poll();
  EXPECT_FALSE(waiting.expired());
  cancel.emit(asio::cancellation_type::terminal);
  io.run();  // nothing is left to wait for
  EXPECT_TRUE(waiting.expired());
  EXPECT_TRUE(log.contains("[test] failing task failed: boom"));
  EXPECT_FALSE(log.contains("[test] waiting task"));
}

TEST(Runtime, CallerCancelledWhileBlockingWorkRunsEndsQuietly) {
  using base::operator||;
  base::Runtime rt(2, 2);
  std::atomic<int> finished{0};
  std::promise<std::size_t> done;
  base::spawn_logged(rt.executor(), [](base::Runtime& r, std::atomic<int>& f, std::promise<std::size_t>& d) -> base::Task<> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(i % 3));
      auto work = [&f] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ++f;
      };
      auto r2 = co_await (r.blocking(std::move(work)) || t.async_wait(asio::use_awaitable));
      (void)r2;
    }
    d.set_value(20);
  }(rt, finished, done), "cancelled blocking");
  EXPECT_EQ(done.get_future().get(), 20u);
  // Every piece of work ran to its end although its caller stopped waiting.
  for (int i = 0; i < 1000 && finished.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(finished.load(), 20);
}

// A task run on another strand, its waiter cancelled as it ends: the cancellation crosses to the
// other strand after the waiter may have moved on. Thousands of such near-ties, with the
// sanitizer build watching the memory the crossing uses.
TEST(RunOn, ACancellationCrossingToTheOtherStrandAsTheTaskEndsIsSafe) {
  using base::operator||;
  base::Runtime rt(4, 1);
  std::promise<std::pair<int, int>> done;
  base::spawn_logged(rt.executor(), [](base::Runtime& r, std::promise<std::pair<int, int>>& d) -> base::Task<> {
    auto other = asio::any_io_executor(asio::make_strand(r.executor()));
    int finished = 0;
    int cancelled = 0;
    for (int i = 0; i < 5000; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(i % 20));
      auto quick = []() -> base::Task<int> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return 1;
      };
      auto got = co_await (base::run_on(other, quick()) || t.async_wait(asio::use_awaitable));
      (got.index() == 0 ? finished : cancelled) += 1;
    }
    d.set_value({finished, cancelled});
  }(rt, done), "near ties");
  const auto [finished, cancelled] = done.get_future().get();
  EXPECT_EQ(finished + cancelled, 5000);
  EXPECT_GT(finished, 0);
}

TEST(RunOn, TheWaitersCancellationEndsTheTaskAndItsResultComesBack) {
  using base::operator||;
  base::Runtime rt(2, 1);
  std::promise<std::pair<bool, int>> done;
  base::spawn_logged(rt.executor(), [](base::Runtime& r, std::promise<std::pair<bool, int>>& d) -> base::Task<> {
    auto other = asio::any_io_executor(asio::make_strand(r.executor()));
    bool aborted = false;
    auto long_wait = [](bool& seen) -> base::Task<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      seen = ec == asio::error::operation_aborted;
      co_return 0;
    };
    asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    (void)co_await (base::run_on(other, long_wait(aborted)) || soon.async_wait(asio::use_awaitable));
    const int value = co_await base::run_on(other, []() -> base::Task<int> { co_return 42; }());
    d.set_value({aborted, value});
  }(rt, done), "cancel through");
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::make_pair(true, 42));
}

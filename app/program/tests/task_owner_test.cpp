// The owner of a part's tasks: each task runs on the executor it names, `stop` aborts every task
// on every executor, waits for the last and refuses later ones, and `wait` aborts nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "app/program/task_owner.hpp"
#include "base/channel.hpp"
#include "base/thread.hpp"
#include "testing/run_task.hpp"

namespace {

using namespace std::chrono_literals;

// Two contexts, each on a thread of its own, and one for the test's own waits.
struct Contexts {
  asio::io_context a, b, driver;
  asio::executor_work_guard<asio::io_context::executor_type> work_a{a.get_executor()}, work_b{b.get_executor()};
  base::Thread ta{"owner-a", [this] { a.run(); }};
  base::Thread tb{"owner-b", [this] { b.run(); }};
  ~Contexts() {
    a.stop();
    b.stop();
  }
};

// Waits until cancelled; notes whether it ran on `home`'s thread and when its frame goes.
base::Task<> waits(asio::io_context* home, std::atomic<int>* at_home, std::atomic<int>* gone) {
  struct Note {
    std::atomic<int>* gone;
    ~Note() { ++*gone; }
  } note{gone};
  if (home->get_executor().running_in_this_thread()) ++*at_home;
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

base::Task<> counts(std::atomic<int>* done) {
  ++*done;
  co_return;
}

template <typename F>
bool until(F f) {
  for (int i = 0; i < 10000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(TaskOwner, StopEndsTheTasksOnEveryExecutorAndRefusesLaterOnes) {
  Contexts c;
  app::TaskOwner owner("test tasks");
  EXPECT_EQ(owner.running(), 0u);
  std::atomic<int> at_a{0}, at_b{0}, gone{0}, done{0};
  ASSERT_TRUE(owner.spawn(c.a.get_executor(), waits(&c.a, &at_a, &gone), "on a"));
  ASSERT_TRUE(owner.spawn(c.b.get_executor(), waits(&c.b, &at_b, &gone), "on b"));
  ASSERT_TRUE(owner.spawn(c.a.get_executor(), counts(&done), "counts"));
  ASSERT_TRUE(until([&] { return at_a.load() == 1 && at_b.load() == 1 && done.load() == 1 && owner.running() == 2; }));

  tl_test::run_threaded(c.driver, owner.stop(), 60s);
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_EQ(gone.load(), 2) << "both frames went before stop completed";
  EXPECT_FALSE(owner.spawn(c.a.get_executor(), counts(&done), "late"));
  EXPECT_FALSE(owner.spawn(c.driver.get_executor(), counts(&done), "late, on an executor not seen before"));
  tl_test::run_threaded(c.driver, owner.wait(), 60s);
  EXPECT_EQ(done.load(), 1);
}

base::Task<> until_told(base::Oneshot<int>::Receiver told, std::atomic<int>* got) {
  auto v = co_await told.recv();
  *got = v.value_or(-1);
}

TEST(TaskOwner, WaitCompletesOnceTheTasksEndByThemselves) {
  Contexts c;
  app::TaskOwner owner("test tasks");
  tl_test::run_threaded(c.driver, owner.wait(), 60s);  // none ran yet

  auto [tell, told] = base::Oneshot<int>::make();
  std::atomic<int> got{0};
  ASSERT_TRUE(owner.spawn(c.a.get_executor(), until_told(std::move(told), &got), "until told"));
  auto waiting = std::async(std::launch::async, [&] { tl_test::run_threaded(c.driver, owner.wait(), 60s); });
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(tell.send(7));
  waiting.get();
  EXPECT_EQ(got.load(), 7) << "the task ended by itself, not aborted";
  EXPECT_EQ(owner.running(), 0u);
}

}  // namespace

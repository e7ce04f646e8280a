#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "testing/log_capture.hpp"

using namespace std::chrono_literals;

TEST(Thread, DroppingTheOwnerStopsAndJoins) {
  std::atomic<bool> ended = false;
  {
    base::Thread t("tl-worker", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ended = true;
    });
    EXPECT_TRUE(t.running());
  }
  EXPECT_TRUE(ended);
}

TEST(Thread, NamesTheThreadAndLogsAnEscapingException) {
  LogCapture logs;
  std::promise<std::string> name;
  {
    base::Thread t("tl-named-thread-long", [&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name.set_value(buf);
      throw std::runtime_error("boom");
    });
  }
  EXPECT_EQ(name.get_future().get(), "tl-named-thread");
  EXPECT_TRUE(logs.contains("tl-named-thread-long failed: boom"));
}

TEST(Thread, MoveAssignmentEndsTheEarlierThread) {
  std::atomic<int> ended = 0;
  auto body = [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ++ended;
  };
  base::Thread t("a", body);
  t = base::Thread("b", body);
  EXPECT_EQ(ended, 1);
  t.reset();
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(t.running());
}

TEST(Thread, ResetFromItsOwnThreadDoesNotDeadlock) {
  std::promise<void> done;
  auto t = std::make_unique<base::Thread>();
  std::promise<void> go;
  auto started = go.get_future().share();
  *t = base::Thread("tl-self-reset", [&, started] {
    started.wait();
    t->reset();
    done.set_value();
  });
  go.set_value();
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(t->running());
}

TEST(Thread, ReleasedToTheReaperTheOwnerDoesNotWait) {
  // The thread is stuck until the test lets it on; the release must not wait for it. What the
  // thread touches it holds itself, since it may outlive this test's scope.
  std::promise<void> gate;
  auto stuck = gate.get_future().share();
  auto ended = std::make_shared<std::promise<bool>>();  // with whether the stop was requested
  auto result = ended->get_future();
  base::Thread t("tl-stuck", [stuck, ended](std::stop_token stop) {
    (void)stuck.wait_for(30s);
    ended->set_value(stop.stop_requested());
  });
  t.release_to_reaper();
  EXPECT_FALSE(t.running());
  EXPECT_NE(result.wait_for(0s), std::future_status::ready);
  gate.set_value();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

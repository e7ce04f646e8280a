#include "app/watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/applog.hpp"
#include "testing/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kStart = 1'700'000'000;

// A watchdog on a virtual clock, with a main loop and a runtime the test holds up at will. The
// test moves time one second at a time, each time after the watchdog thread has finished its
// check and gone back to sleep. A main thread that answers runs each beat as it is asked; a
// blocked one runs them all when it is released.
class Watchdog : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    runtime_thread_ = std::thread([this] { runtime_.run(); });
  }

  void TearDown() override {
    dog_.reset();
    resume_runtime();
    work_.reset();
    runtime_.stop();
    runtime_thread_.join();
    ScratchDir::TearDown();
  }

  void start(std::function<std::optional<fs::path>()> log_dir) {
    app::watchdog::Options options;
    options.clock = &clock_;
    options.runtime = runtime_.get_executor();
    options.post_to_main = [this](std::function<void()> beat) {
      {
        std::lock_guard l(main_mutex_);
        if (main_blocked_) {
          main_queue_.push_back(std::move(beat));
          return true;
        }
      }
      beat();
      return true;
    };
    options.log_dir = std::move(log_dir);
    dog_.emplace(std::move(options));
  }
  void start() {
    start([this] { return std::optional<fs::path>(dir_); });
  }

  // Lets `seconds` pass.
  void pass(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      wait_until_asleep();
      clock_.advance(1s);
      if (stalled_) tick_asleep_ = false;  // woken, but it cannot run
    }
    wait_until_asleep();
  }

  // The main thread runs nothing for `seconds`, then the beats it was asked for.
  void block_main(int seconds) {
    {
      std::lock_guard l(main_mutex_);
      main_blocked_ = true;
    }
    pass(seconds);
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(main_mutex_);
      main_blocked_ = false;
      due.swap(main_queue_);
    }
    for (auto& beat : due) beat();
  }

  // Blocks the runtime's only thread until resume_runtime.
  void stall_runtime() {
    wait_until_asleep();
    stalled_.emplace();
    asio::post(runtime_, [f = stalled_->get_future()] { f.wait(); });
  }
  void resume_runtime() {
    if (!stalled_) return;
    stalled_->set_value();
    stalled_.reset();
    tick_asleep_ = true;
  }

  std::string hang_log() const { return read(dir_ / "hang.log"); }
  static std::string report(std::uint64_t at, const char* what) {
    return fmt::format("{} {} has not answered for 8 s, version 2.1.1\n\n", kStart + at, what);
  }

  base::VirtualClock clock_{base::Clock::Wall(std::chrono::seconds(kStart))};

private:
  // The watchdog thread sleeps after each check, and so does the tick task unless the runtime
  // is held up.
  void wait_until_asleep() {
    const std::size_t expected = tick_asleep_ ? 2 : 1;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (clock_.sleepers() != expected) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the watchdog did not go back to sleep";
      std::this_thread::sleep_for(100us);
    }
  }

  asio::io_context runtime_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(runtime_)};
  std::thread runtime_thread_;
  std::optional<std::promise<void>> stalled_;
  bool tick_asleep_ = true;
  std::mutex main_mutex_;
  bool main_blocked_ = false;
  std::vector<std::function<void()>> main_queue_;
  std::optional<app::watchdog::Watchdog> dog_;
};

TEST_F(Watchdog, AMainThreadBlockedFor20SecondsIsReportedOnce) {
  start();
  pass(2);
  block_main(20);
  pass(5);
  EXPECT_EQ(hang_log(), report(2 + 8, "main thread"));
}

TEST_F(Watchdog, ABlockOf7SecondsIsNeverReported) {
  start();
  pass(2);
  block_main(7);
  pass(3);
  block_main(7);
  pass(2);
  EXPECT_FALSE(fs::exists(dir_ / "hang.log"));
}

TEST_F(Watchdog, TwoStallsAreTwoReports) {
  start();
  block_main(10);
  pass(3);
  block_main(10);
  pass(1);
  EXPECT_EQ(hang_log(), report(8, "main thread") + report(13 + 8, "main thread"));
}

TEST_F(Watchdog, AStalledRuntimeIsReportedWhileTheMainThreadAnswers) {
  start();
  pass(2);
  stall_runtime();
  pass(12);
  resume_runtime();
  pass(3);
  EXPECT_EQ(hang_log(), report(2 + 8, "async runtime"));
}

// HOME as given (nothing: unset) while it lives.
class Home {
public:
  explicit Home(const std::optional<fs::path>& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    if (home)
      ::setenv("HOME", home->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  ~Home() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

private:
  std::optional<std::string> old_;
};

TEST_F(Watchdog, ReportsGoIntoTheLogFolder) {
  Home home(dir_);
  start([] { return app::applog::log_dir(); });
  block_main(9);
  const auto logs = dir_ / ".local" / "state" / app::applog::app_id;
  EXPECT_EQ(read(logs / "hang.log"), report(8, "main thread"));
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(logs / "hang.log"), 0600u);
}

TEST_F(Watchdog, WithoutHomeNothingIsWritten) {
  Home home(std::nullopt);
  const auto cwd = fs::current_path();
  fs::current_path(dir_);  // where a relative fallback would land
  start([] { return app::applog::log_dir(); });
  block_main(9);
  pass(1);
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace

// The privacy cover's start and the answers to the requests that wait for it, with a stand-in
// cover whose start and end are counted; the 5 s wait for the application runs on a virtual
// clock. Also the shown window's effect on capture when no window is shown.
#include "core/host/app_only/privacy_task.hpp"

#include "core/host/app_only/app_only.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/runtime.hpp"
#include "core/services/desktop/privacy.hpp"
#include "testing/log_capture.hpp"
#include "testing/watched_clock.hpp"

using namespace std::chrono_literals;
using core::host::CaptureShared;
using proto::HostMsg;

namespace {

asio::any_io_executor blocking_pool() { return base::Runtime::shared().blocking_pool().get_executor(); }

// A cover that counts how often one of its kind was taken down.
class FakeCover {
public:
  explicit FakeCover(std::shared_ptr<std::atomic<int>> down) : down_(std::move(down)) {}
  FakeCover(FakeCover&& o) noexcept : down_(std::exchange(o.down_, nullptr)) {}
  FakeCover& operator=(FakeCover&&) = delete;
  ~FakeCover() {
    if (down_) ++*down_;
  }

private:
  std::shared_ptr<std::atomic<int>> down_;
};

// An io_context run by one thread of its own for the length of a test.
struct Loop {
  Loop() : thread([this] { io.run(); }) {}
  ~Loop() {
    work.reset();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

enum class Answer { Shown, NotShown, Silent, SenderGone };

// "id ok reason" of each ManageDone queued on lane 0.
std::vector<std::string> answers(core::outbox::Inbox<HostMsg>& inbox) {
  std::vector<std::string> out;
  while (auto m = inbox.try_next())
    if (auto* d = m->get_if<HostMsg::ManageDone>())
      out.push_back(fmt::format("{} {} {}", d->id, d->ok ? "ok" : "failed", d->reason.value_or("-")));
  return out;
}

TEST(PrivacyStart, OnlyAConfirmedCoverIsKeptAndEveryWaitingRequestHearsTheOutcomeInOrder) {
  struct Row {
    const char* what;
    Answer answer;
    bool kept;
    std::vector<std::string> told;
  };
  const Row rows[] = {
      {"shown", Answer::Shown, true, {"4 ok -", "2 ok -", "9 ok -"}},
      {"not shown", Answer::NotShown, false,
       {"4 failed privacy_no_screen", "2 failed privacy_no_screen", "9 failed privacy_no_screen"}},
      {"no answer within 5 s", Answer::Silent, false,
       {"4 failed privacy_no_screen", "2 failed privacy_no_screen", "9 failed privacy_no_screen"}},
      {"answer sender gone", Answer::SenderGone, false,
       {"4 failed privacy_no_screen", "2 failed privacy_no_screen", "9 failed privacy_no_screen"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture logs;
    base::VirtualClock clock;
    auto down = std::make_shared<std::atomic<int>>(0);
    auto [out, inbox] = core::outbox::outbox<HostMsg>();
    std::optional<FakeCover> kept;
    std::vector<std::uint32_t> waiting{4, 2, 9};
    std::atomic<bool> done{false};
    auto [answer, answer_rx] = base::Oneshot<bool>::make();
    std::optional<base::Oneshot<bool>::Sender> sender(std::move(answer));
    {
      Loop loop;
      std::function<base::Result<FakeCover>()> start = [down] { return base::Result<FakeCover>(FakeCover(down)); };
      auto task = [&, rx = std::move(answer_rx)]() mutable -> base::Task<void> {
        auto started = co_await core::host::start_privacy(blocking_pool(), std::move(start), std::move(rx), clock);
        co_await core::host::privacy_outcome(out, waiting, kept, 7, 7, std::move(started));
        done = true;
      };
      asio::co_spawn(asio::make_strand(loop.io), task(), asio::detached);
      ASSERT_TRUE(tl_test::eventually([&] { return clock.sleepers() > 0; }));  // waiting for the application
      EXPECT_EQ(down->load(), 0);
      switch (row.answer) {
        case Answer::Shown: sender->send(true); break;
        case Answer::NotShown: sender->send(false); break;
        case Answer::Silent: clock.advance(core::host::kPrivacyAnswerLimit); break;
        case Answer::SenderGone: sender.reset(); break;
      }
      ASSERT_TRUE(tl_test::eventually([&] { return done.load(); }));
    }
    EXPECT_EQ(kept.has_value(), row.kept);
    EXPECT_EQ(down->load(), row.kept ? 0 : 1);  // an unconfirmed cover is taken down again
    EXPECT_EQ(answers(inbox), row.told);
    EXPECT_TRUE(waiting.empty());
    EXPECT_EQ(logs.contains("[host] privacy mode failed: privacy_no_screen"), !row.kept);
  }
}

// A cover that does not start is reported with its short code (a text the viewer is not
// told becomes "failed"); a start of an older generation, or one nobody waits for, answers
// nothing and takes its cover down.
TEST(PrivacyStart, FailedStaleAndUnwantedStarts) {
  LogCapture logs;
  base::VirtualClock clock;
  auto down = std::make_shared<std::atomic<int>>(0);
  auto [out, inbox] = core::outbox::outbox<HostMsg>();
  std::optional<FakeCover> kept;
  std::vector<std::uint32_t> waiting{1, 3};
  std::vector<std::uint32_t> nobody;
  std::atomic<bool> done{false};
  {
    Loop loop;
    auto [answer, answer_rx] = base::Oneshot<bool>::make();
    auto task = [&, rx = std::move(answer_rx)]() mutable -> base::Task<void> {
      std::function<base::Result<FakeCover>()> refused = [] { return base::Result<FakeCover>(base::fail("unsupported")); };
      auto failed = co_await core::host::start_privacy(blocking_pool(), std::move(refused), std::move(rx), clock);
      co_await core::host::privacy_outcome(out, waiting, kept, 2, 2, std::move(failed));
      std::vector<std::uint32_t> stale_ids{5};
      co_await core::host::privacy_outcome(out, stale_ids, kept, 3, 2, base::Result<FakeCover>(FakeCover(down)));
      EXPECT_EQ(stale_ids, (std::vector<std::uint32_t>{5}));
      co_await core::host::privacy_outcome(out, nobody, kept, 3, 3, base::Result<FakeCover>(FakeCover(down)));
      done = true;
    };
    asio::co_spawn(asio::make_strand(loop.io), task(), asio::detached);
    ASSERT_TRUE(tl_test::eventually([&] { return done.load(); }));
    answer.send(true);  // too late for anyone
  }
  EXPECT_FALSE(kept.has_value());
  EXPECT_EQ(down->load(), 2);
  EXPECT_EQ(answers(inbox), (std::vector<std::string>{"1 failed failed", "3 failed failed"}));
  EXPECT_TRUE(logs.contains("[host] privacy mode failed: unsupported"));
}

// The real cover of this platform does not start: the error says so.
TEST(PrivacyStart, ThisPlatformsCoverDoesNotStart) {
  base::VirtualClock clock;
  Loop loop;
  auto [answer, answer_rx] = base::Oneshot<bool>::make();
  std::atomic<bool> done{false};
  std::string error;
  auto task = [&, rx = std::move(answer_rx)]() mutable -> base::Task<void> {
    std::function<base::Result<core::privacy::Shield>()> start = [] {
      return core::privacy::Shield::start([] {}, base::Channel<core::privacy::PrivacyEnd>());
    };
    auto r = co_await core::host::start_privacy(blocking_pool(), std::move(start), std::move(rx), clock);
    if (!r) error = r.error().message();
    done = true;
  };
  asio::co_spawn(asio::make_strand(loop.io), task(), asio::detached);
  ASSERT_TRUE(tl_test::eventually([&] { return done.load(); }));
  EXPECT_EQ(error, "unsupported");
}

// With no window shown (no app-only screen, only the program not wanted, or a screen that shows
// nothing, as always here) the capture follows no window and nothing is sent.
TEST(ShownWindow, WithNoWindowShownTheFollowedWindowIsClearedAndNothingSent) {
  auto [out, inbox] = core::outbox::outbox<HostMsg>();
  auto lane = out.lane(core::outbox::Lane::Control);
  auto screen = core::device_screen::DeviceScreen::open(800, 600);
  ASSERT_TRUE(screen);
  struct Row {
    const char* what;
    const core::device_screen::DeviceScreen* screen;
    bool app_only;
  };
  const Row rows[] = {
      {"no screen", nullptr, true},
      {"whole screen wanted", &*screen, false},
      {"nothing shown", &*screen, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CaptureShared capture;
    *capture.window.lock() = std::pair<std::uint64_t, std::uint32_t>(5, 6);
    std::optional<core::popups::Watch> popups;
    EXPECT_FALSE(core::host::shown_window(row.screen, row.app_only, capture, popups, lane));
    EXPECT_FALSE(capture.window.lock()->has_value());
    EXPECT_FALSE(popups.has_value());
  }
  EXPECT_FALSE(inbox.try_next());
}

}  // namespace

#include "core/services/desktop/text_focus.hpp"

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

namespace core::text_focus {
namespace {

using core::outbox::Lane;

TEST(TextFocus, WatcherEndsAtTheTickAfterItsStopFlagOrAClosedLane) {
  struct Row {
    const char* name;
    bool by_flag;
  };
  for (const Row r : {Row{"stop flag", true}, Row{"closed lane", false}}) {
    SCOPED_TRACE(r.name);
    auto [out, in] = core::outbox::outbox<proto::HostMsg>();
    std::optional<core::outbox::Inbox<proto::HostMsg>> inbox(std::move(in));
    const auto lane = out.lane(Lane::Control);
    std::atomic<bool> stop{false};
    int ticks = 0;
    watch_with(lane, stop, [&] {
      if (++ticks < 3) return;
      if (r.by_flag)
        stop = true;
      else
        inbox.reset();  // the session's writer is gone: the lane closes
    });
    EXPECT_EQ(ticks, 3);
  }
}

TEST(TextFocus, ASecondRequestLeavesTheRunningWatcherAlone) {
  auto [out, in] = core::outbox::outbox<proto::HostMsg>();
  const auto lane = out.lane(Lane::Control);
  StopFlag running;
  on_watch(running, false, lane);
  EXPECT_FALSE(running) << "no watcher without control";
  on_watch(running, true, lane);
  ASSERT_TRUE(running);
  const StopFlag first = running;
  on_watch(running, true, lane);
  EXPECT_EQ(running, first);
  EXPECT_FALSE(running->load());
  running->store(true);
  running.reset();
  EXPECT_FALSE(in.try_next());
}  // the last handle on the flag goes: the thread is stopped and joined

}  // namespace
}  // namespace core::text_focus

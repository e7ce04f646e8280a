// One host, many sessions: host::start on rendezvous-lab with the program's full session kit on
// a private Xvfb, and scripted viewers that each watch a few pictures and leave. What a session
// takes (descriptors, memory) it gives back when it ends.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "core/host/kit/kit.hpp"
#include "core/host/session/session.hpp"
#include "testing/log_capture.hpp"
#include "testing/far_side_viewer.hpp"
#include "testing/xvfb.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::HostMsg;
using proto::ViewerMsg;
using viewer_test::HostLab;
using viewer_test::Link;
using viewer_test::Plan;

namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Resident memory, once the allocator has handed back the free memory it kept for reuse.
std::size_t resident_bytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Acknowledges the pictures that came on the session stream since the last call, as the viewer
// does; gives how many came in all.
std::size_t acknowledge_pictures(Link& link, std::size_t& acked) {
  std::size_t n = 0;
  for (const auto& m : link.after_accepted()) {
    auto* v = m.get_if<HostMsg::Video>();
    if (!v) continue;
    if (n++ >= acked) link.say.try_send(ViewerMsg::VideoAck{v->timestamp_ms});
  }
  acked = n;
  return n;
}

// One session of the program's kit: the viewer waits for a few pictures (so that the capture and
// the encoder run), acknowledges them and leaves; the host ends the session.
void one_session(HostLab& lab, tl_test::Xvfb& xvfb, int& shade) {
  auto link = std::make_shared<Link>();
  Plan plan;
  plan.link = link;
  auto [visit, started] = lab.join(plan, proto::Permissions{});
  ASSERT_TRUE(started);
  std::size_t acked = 0;
  const bool pictures = tl_test::eventually(
      [&] {
        (void)xvfb.run(fmt::format("xsetroot -solid '#40{:02x}80'", (shade += 41) % 256));
        return acknowledge_pictures(*link, acked) >= 5;
      },
      60s);
  EXPECT_TRUE(pictures) << "no pictures came";
  link->say.try_send(ViewerMsg::Bye{});
  auto end = lab.next<HostEvent::SessionEnded>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "viewer_left");
  link->say.close();
  (void)lab.finish(visit);
}

// The first sessions set the counts: GStreamer's registry, the plugins and their thread pools stay
// for the process, and the allocator's high-water mark settles over the first few pictures. The
// twenty sessions after them must give back all they took. All threads share one allocator
// arena: on a loaded machine more threads meet in malloc at once and each extra arena keeps its
// own high-water mark, which would read as growth.
TEST(HostSessions, TwentySessionsGiveBackTheirDescriptorsAndMemory) {
  ::mallopt(M_ARENA_MAX, 1);
  LogCapture log;
  tl_test::Xvfb xvfb{"1280x720x24"};
  ASSERT_EQ(xvfb.run("xsetroot -solid '#406080'"), 0);
  auto kit = std::make_shared<core::host::SessionKit>(*core::host::full_kit());
  kit->clock = &base::Clock::real();
  kit->macs = [] { return std::vector<core::wol::Mac>{}; };
  HostLab lab({.password = std::nullopt, .hand_off = core::host::session_hand_off(kit)});
  ASSERT_NE(lab.id, 0u);

  int shade = 0;
  for (int i = 0; i < 3; ++i) {
    one_session(lab, xvfb, shade);
    ASSERT_FALSE(HasFatalFailure());
  }
  std::size_t first_fds = 0;
  // The ended session's sockets and threads go as their owners finish: wait for a steady count.
  (void)tl_test::eventually(
      [&] {
        const auto n = open_descriptors();
        const bool steady = n == first_fds;
        first_fds = n;
        std::this_thread::sleep_for(200ms);
        return steady;
      },
      10s);
  const std::size_t first_rss = resident_bytes();

  constexpr int sessions = 20;
  for (int i = 0; i < sessions; ++i) {
    SCOPED_TRACE(fmt::format("session {}", i + 1));
    one_session(lab, xvfb, shade);
    ASSERT_FALSE(HasFatalFailure());
  }

  std::size_t fds = 0;
  EXPECT_TRUE(tl_test::eventually([&] { return (fds = open_descriptors()) <= first_fds; }, 10s))
      << "descriptors: " << first_fds << " after the first sessions, " << fds << " after " << sessions << " more";
  std::size_t rss = 0;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator holds freed blocks in its quarantine (256 MB) and gives little
  // back, so resident memory there tells nothing of what the sessions keep; its leak checker,
  // run at exit, finds what they lose.
  rss = resident_bytes();
#else
  // What the allocator and the ended sessions' last threads still hold comes and goes by a few
  // megabytes; a session that keeps its pipelines adds tens of megabytes, for good.
  const auto grown_mb = [&] { return (static_cast<double>(rss) - static_cast<double>(first_rss)) / 1e6; };
  EXPECT_TRUE(tl_test::eventually(
      [&] {
        rss = resident_bytes();
        if (grown_mb() < 20.0) return true;
        std::this_thread::sleep_for(50ms);
        return false;
      },
      10s))
      << "resident memory: " << first_rss / 1'000'000 << " MB after the first sessions, " << rss / 1'000'000
      << " MB after " << sessions << " more";
#endif
  std::printf("descriptors %zu -> %zu, resident %zu -> %zu MB over %d sessions\n", first_fds, fds,
              first_rss / 1'000'000, rss / 1'000'000, sessions);
}

}  // namespace

// The viewer's input in a real session: host::start on rendezvous-lab, a viewer admitted by the
// local user over loopback QUIC, the program's own session hand-off with its injector (and its
// parts, for the teardown on a stalled X server), and a private Xvfb whose windows an X client
// of the test makes and watches.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/host/kit/kit.hpp"
#include "core/host/session/session.hpp"
#include "testing/far_side_viewer.hpp"
#include "testing/xclient.hpp"
#include "testing/xvfb.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::InputEvent;
using proto::ViewerMsg;
using viewer_test::HostLab;
using viewer_test::Link;
using viewer_test::Plan;
using XEvent = tl_test::XClient::Event;

namespace {

// The threads of this process with the name `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Pointer motions at their spot and button presses and releases, as text.
std::vector<std::string> pointer_lines(const std::vector<XEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.type == XCB_MOTION_NOTIFY) out.push_back(fmt::format("at {} {}", e.root_x, e.root_y));
    if (e.type == XCB_BUTTON_PRESS) out.push_back(fmt::format("button+ {}", e.detail));
    if (e.type == XCB_BUTTON_RELEASE) out.push_back(fmt::format("button- {}", e.detail));
  }
  return out;
}

// The process at the other end of the X connection: the X server.
pid_t x_server_of(xcb_connection_t* connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(xcb_get_file_descriptor(connection), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  return peer.pid;
}

// The X server stopped (SIGSTOP) while this lives: it takes requests but answers none. It goes
// on when this is dropped, however the test ends.
struct StoppedServer {
  pid_t pid;
  explicit StoppedServer(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~StoppedServer() { ::kill(pid, SIGCONT); }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;
};

TEST(SessionInput, TheViewersPointerMovesAndClicksOnlyWithControl) {
  tl_test::Xvfb xvfb{"1920x1080x24"};
  tl_test::XClient client;
  // Another program's window under the spot the viewer clicks (the guard is on: attended).
  const xcb_window_t target = client.window(100, 100, 600, 400);
  client.set_pid(target, static_cast<std::uint32_t>(::getpid()) + 1);

  auto kit = std::make_shared<core::host::SessionKit>();
  kit->macs = [] { return std::vector<core::wol::Mac>{}; };
  // No picture: this session is about input.

  struct Row {
    const char* what;
    proto::Permissions perms;
    std::vector<std::string> seen;  // by the client, up to the sentinel move after the session
    std::uint64_t input_events;
    int watchers;  // text-focus threads after two requests
  };
  const Row rows[] = {
      {"control", {.control = true}, {"at 400 300", "button+ 1", "button- 1"}, 3, 1},
      {"view only", {}, {}, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The pointer starts away from the window and from the sentinel spot.
    client.warp(1800, 1000);
    client.until([](const XEvent& e) { return e.type == XCB_MOTION_NOTIFY && e.root_x == 1800 && e.root_y == 1000; });
    std::vector<XEvent> got;

    HostLab lab({.password = std::nullopt, .hand_off = core::host::session_hand_off(kit)});
    ASSERT_NE(lab.id, 0u);
    auto link = std::make_shared<Link>();
    Plan plan;
    plan.link = link;
    auto [visit, started] = lab.join(plan, row.perms);
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->unattended);

    link->say.try_send(ViewerMsg::WatchTextFocus{});
    link->say.try_send(ViewerMsg::WatchTextFocus{});
    link->say.try_send(ViewerMsg::Input{InputEvent::PointerMove{400.0f / 1919.0f, 300.0f / 1079.0f}});
    link->say.try_send(ViewerMsg::Input{InputEvent::PointerButton{proto::MouseButton::Left, true}});
    link->say.try_send(ViewerMsg::Input{InputEvent::PointerButton{proto::MouseButton::Left, false}});
    if (!row.seen.empty()) {
      // The click has landed, so both watch requests were carried out before it.
      got = client.until([](const XEvent& e) { return e.type == XCB_BUTTON_RELEASE; });
      EXPECT_EQ(threads_named("text-focus"), row.watchers);
    }
    link->say.try_send(ViewerMsg::Bye{});
    auto end = lab.next<HostEvent::SessionEnded>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, "viewer_left");
    EXPECT_EQ(end->summary.input_events, row.input_events);
    EXPECT_TRUE(lab.idle());
    link->say.close();
    (void)lab.finish(visit);

    // The session has let go of its injector; a move of the client's own comes after whatever
    // the session's input did.
    client.warp(1900, 1060);
    const auto rest = client.until([](const XEvent& e) {
      return e.type == XCB_MOTION_NOTIFY && e.root_x == 1900 && e.root_y == 1060;
    });
    got.insert(got.end(), rest.begin(), rest.end() - 1);
    EXPECT_EQ(pointer_lines(got), row.seen);
  }
}

TEST(SessionInput, AStalledXServerDoesNotKeepTheNextViewerOut) {
  struct Row {
    const char* what;
    std::shared_ptr<const core::host::SessionKit> kit;
    std::chrono::seconds stopped_before_leaving;  // the parts that poll X get stuck meanwhile
  };
  auto bare = std::make_shared<core::host::SessionKit>();
  bare->macs = [] { return std::vector<core::wol::Mac>{}; };
  // The program's own parts (the capture thread and the clipboard watcher talk to X), on real
  // time and without hardware addresses to look up.
  auto program = std::make_shared<core::host::SessionKit>(*core::host::full_kit());
  program->clock = &base::Clock::real();
  program->macs = [] { return std::vector<core::wol::Mac>{}; };
  const Row rows[] = {{"the injector alone", bare, 0s}, {"the program's parts", program, 3s}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tl_test::Xvfb xvfb;
    tl_test::XClient client;
    const pid_t server = x_server_of(client.connection());
    ASSERT_GT(server, 0);

    HostLab lab({.password = std::nullopt, .hand_off = core::host::session_hand_off(row.kit)});
    ASSERT_NE(lab.id, 0u);
    std::optional<StoppedServer> stopped;  // dropped before the lab, so that nothing waits on it

    // The first viewer holds the button down on the desktop; the injector has its X connection.
    auto first = std::make_shared<Link>();
    Plan plan;
    plan.link = first;
    auto [visit, started] = lab.join(plan, {.control = true});
    ASSERT_TRUE(started);
    first->say.try_send(ViewerMsg::Input{InputEvent::PointerMove{0.5f, 0.5f}});
    first->say.try_send(ViewerMsg::Input{InputEvent::PointerButton{proto::MouseButton::Left, true}});
    (void)client.until([](const XEvent& e) { return e.type == XCB_BUTTON_PRESS; });

    // The server stops answering; the first viewer leaves.
    stopped.emplace(server);
    std::this_thread::sleep_for(row.stopped_before_leaving);
    first->say.try_send(ViewerMsg::Bye{});
    first->say.close();
    auto end = lab.next<HostEvent::SessionEnded>();
    ASSERT_TRUE(end) << "the first session's teardown waits on the stopped server";
    EXPECT_EQ(end->reason, "viewer_left");
    (void)lab.finish(visit);

    // The next viewer is let in, not refused as busy (its session shows no picture: the server
    // still answers nothing).
    auto second = std::make_shared<Link>();
    Plan plan2;
    plan2.link = second;
    auto [visit2, started2] = lab.join(plan2, {.control = true});
    ASSERT_TRUE(started2);
    EXPECT_TRUE(viewer_test::eventually([&] {
      const auto got = second->all();
      return std::any_of(got.begin(), got.end(),
                         [](const proto::HostMsg& m) { return m.is<proto::HostMsg::Accepted>(); });
    }));

    stopped.reset();
    second->say.try_send(ViewerMsg::Bye{});
    second->say.close();
    EXPECT_TRUE(lab.next<HostEvent::SessionEnded>());
    (void)lab.finish(visit2);
  }
}

}  // namespace

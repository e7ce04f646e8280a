// Sessions of viewers that reach a host the real way: host::start on rendezvous-lab, the
// admission, and the session handed over with the program's hand-off (a fake hardware address);
// scripted viewers stay in their sessions and say what the test queues.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/host/session/session.hpp"
#include "core/services/desktop/device_name.hpp"
#include "testing/far_side_viewer.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::HostMsg;
using proto::ViewerMsg;
using viewer_test::HostLab;
using viewer_test::Link;
using viewer_test::Plan;

namespace {

const core::wol::Mac kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

std::shared_ptr<const core::host::SessionKit> kit(bool macs) {
  auto k = std::make_shared<core::host::SessionKit>();
  k->macs = [macs] { return macs ? std::vector<core::wol::Mac>{kMac} : std::vector<core::wol::Mac>{}; };
  return k;
}

std::vector<std::string> kinds_of(const std::vector<HostMsg>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.emplace_back(proto::codec::kind_name(m));
  return out;
}

// The position of the first event of type T in `events`, or the end.
template <typename T>
std::size_t first(const std::vector<HostEvent>& events) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].is<T>()) return i;
  return events.size();
}

TEST(SessionLab, OpensWithWhatThePermissionsAllow) {
  using P = proto::Permissions;
  using Names = std::vector<std::string>;
  struct Row {
    const char* what;
    std::optional<P> answer;  // none: the unattended password (everything)
    bool macs;
    Names kinds;
    Names manage;
  };
  const Row rows[] = {
      {"control and admin",
       std::nullopt,
       true,
       {"Permissions", "Capture", "Manageable", "WakeAddresses", "Hello", "HostVersion", "ClipboardFiles"},
       {"restart", "processes", "wake", "kill"}},
      {"control, no address",
       P{.control = true},
       false,
       {"Permissions", "Capture", "Manageable", "Hello", "HostVersion", "ClipboardFiles"},
       {"processes", "wake"}},
      {"view only", P{}, true, {"Permissions", "Capture", "Manageable", "Hello", "HostVersion"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit(row.macs))});
    ASSERT_NE(lab.id, 0u);
    auto link = std::make_shared<Link>();
    Plan plan;
    plan.link = link;
    if (!row.answer) plan.password = "secret";
    auto visit = lab.start_visit(plan);
    if (row.answer) {
      auto request = lab.next<HostEvent::Request>();
      ASSERT_TRUE(request);
      lab.handle->answer(request->request_id, *row.answer);
    }
    auto started = lab.next<HostEvent::SessionStarted>();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->permissions, row.answer.value_or(P{true, true, true, true, true, true}));
    EXPECT_EQ(started->unattended, !row.answer);
    ASSERT_TRUE(link->wait_for(1 + row.kinds.size()));
    auto got = link->after_accepted();
    EXPECT_EQ(kinds_of(got), row.kinds);
    if (got.size() == row.kinds.size()) {
      EXPECT_EQ(got[0].get_if<HostMsg::Permissions>()->perms, started->permissions);
      EXPECT_TRUE(got[1].get_if<HostMsg::Capture>()->allowed);
      EXPECT_EQ(got[2].get_if<HostMsg::Manageable>()->names, row.manage);
      for (const auto& m : got) {
        if (auto* w = m.get_if<HostMsg::WakeAddresses>()) {
          EXPECT_EQ(w->macs, (std::vector<proto::MacAddress>{kMac}));
        }
        if (auto* h = m.get_if<HostMsg::Hello>()) {
          EXPECT_EQ(h->host_name, core::device_name::host_name());
          EXPECT_EQ(h->os, "linux");
        }
        if (auto* c = m.get_if<HostMsg::ClipboardFiles>()) {
          EXPECT_EQ(c->offer, proto::ClipFilesOffer{});
        }
      }
    }
    link->say.try_send(ViewerMsg::Bye{});
    auto end = lab.next<HostEvent::SessionEnded>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, "viewer_left");
    EXPECT_TRUE(lab.idle());
    link->say.close();
    (void)lab.finish(visit);
  }
}

TEST(SessionLab, ChatBeforeAcceptanceBusyDuringTheSessionAdmittedAfterIt) {
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit(true))});
  ASSERT_NE(lab.id, 0u);

  // The first viewer chats while the local user decides, then is let in with control.
  auto link = std::make_shared<Link>();
  Plan plan;
  plan.link = link;
  const auto viewer_key = plan.key.public_key();
  auto visit = lab.start_visit(plan);
  auto request = lab.next<HostEvent::Request>();
  ASSERT_TRUE(request);
  link->say.try_send(ViewerMsg::Chat{"one"});
  ASSERT_TRUE(lab.next<HostEvent::Chat>());
  lab.advance_to(lab.vclock.now() + 1s);  // a viewer line a second after the last one counts
  link->say.try_send(ViewerMsg::Chat{"two"});
  ASSERT_TRUE(lab.next<HostEvent::Chat>());
  lab.handle->answer(request->request_id, proto::Permissions{.control = true});
  auto started = lab.next<HostEvent::SessionStarted>();
  ASSERT_TRUE(started);
  {
    const auto& seen = lab.seen;
    std::vector<std::string> chat;
    for (std::size_t i = 0; i < first<HostEvent::SessionStarted>(seen); ++i)
      if (auto* c = seen[i].get_if<HostEvent::Chat>()) chat.push_back(c->text);
    EXPECT_EQ(chat, (std::vector<std::string>{"one", "two"}));
  }
  ASSERT_TRUE(link->wait_for(8));  // Accepted and the opening of a control session

  // A second viewer meanwhile is turned away as busy.
  const auto mark = lab.clock.mark();
  const auto refused_at = lab.vclock.now();
  Plan gate;
  gate.mode = Plan::Mode::RawGate;
  auto came = gate.gate_read;
  auto busy = lab.start_visit(gate);
  // The answer is read before the host's wait runs out and it drops the connection.
  ASSERT_TRUE(viewer_test::eventually([&] { return came->load(); }));
  lab.advance_when_asked(mark, refused_at + core::host::kCloseWait);
  ASSERT_EQ(busy.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(busy.get().raw, (std::vector<std::uint8_t>{1, 0, 0, 0, 1}));
  EXPECT_TRUE(lab.shared().deciding.load());

  link->say.try_send(ViewerMsg::Bye{});
  auto end = lab.next<HostEvent::SessionEnded>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "viewer_left");
  EXPECT_TRUE(lab.idle());
  EXPECT_EQ(lab.shared().pins.key(started->viewer_id), viewer_key);
  link->say.close();
  (void)lab.finish(visit);

  // Once the session has ended, the next viewer is let in.
  auto next = std::make_shared<Link>();
  Plan again;
  again.link = next;
  again.password = "secret";
  auto second = lab.start_visit(again);
  ASSERT_TRUE(lab.next<HostEvent::SessionStarted>());
  ASSERT_TRUE(next->wait_for(2));
  EXPECT_TRUE(next->all().front().is<HostMsg::Accepted>());
  next->say.try_send(ViewerMsg::Bye{});
  ASSERT_TRUE(lab.next<HostEvent::SessionEnded>());
  next->say.close();
  (void)lab.finish(second);
}

// The host stops while a session is being set up: after Accepted went out, while the host looks
// up its hardware addresses. The session that then starts ends at once, as kicked.
TEST(SessionLab, AStopWhileTheSessionIsSetUpEndsIt) {
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
  };
  auto gate = std::make_shared<Gate>();
  auto k = std::make_shared<core::host::SessionKit>();
  k->macs = [gate] {
    gate->entered = true;
    for (int i = 0; i < 60'000 && !gate->open; ++i) std::this_thread::sleep_for(1ms);
    return std::vector<core::wol::Mac>{kMac};
  };
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(k)});
  ASSERT_NE(lab.id, 0u);
  auto link = std::make_shared<Link>();
  Plan plan;
  plan.link = link;
  plan.password = "secret";
  auto visit = lab.start_visit(plan);
  ASSERT_TRUE(viewer_test::eventually([&] { return gate->entered.load(); }));
  ASSERT_TRUE(link->wait_for(1));
  EXPECT_TRUE(link->all().front().is<HostMsg::Accepted>());
  lab.handle->stop();
  gate->open = true;

  ASSERT_TRUE(lab.next<HostEvent::SessionStarted>());
  auto end = lab.next<HostEvent::SessionEnded>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "host_disconnected");
  EXPECT_TRUE(lab.idle());
  ASSERT_TRUE(viewer_test::eventually([&] { return link->over(); }));
  EXPECT_TRUE(link->all().back().is<HostMsg::Bye>());
  link->say.close();
  (void)lab.finish(visit);
}

}  // namespace

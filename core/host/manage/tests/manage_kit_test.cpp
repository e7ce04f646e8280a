// The session's management requests end to end: a scripted viewer on loopback QUIC asks for
// management actions of a real session whose kit has the Manage handler. Outside commands are
// fakes on PATH (see manage_fakes.hpp), so a restart can only reach a fake.
#include "core/host/manage/manage_kit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "core/host/handle.hpp"
#include "core/host/session/session.hpp"
#include "core/host/tests/session_rig.hpp"
#include "core/services/manage/tests/manage_fakes.hpp"
#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using proto::HostMsg;
using proto::ManageAction;
using proto::ViewerMsg;

namespace {

constexpr std::uint64_t kHostId = 700'000'011;
constexpr std::uint64_t kViewerId = 900'000'012;

// One host session and its viewer on loopback, the host's state on a virtual clock.
struct Bench : host_test::SessionRig {
  explicit Bench(core::host::ManageParts parts = {}) : SessionRig(kHostId, kViewerId) {
    kit.macs = [] { return std::vector<core::wol::Mac>{}; };
    kit.parts.push_back(core::host::manage_part(std::move(parts)));
  }

  void run(std::function<base::Task<void>(Bench&)> scenario) {
    run_scenario([&] { return scenario(*this); });
  }

  // Hands the viewer to the session; skips the opening messages (Accepted up to HostVersion,
  // and ClipboardFiles with control).
  base::Task<void> accept(proto::Permissions perms) {
    co_await hand_over(perms);
    co_await skip_opening(perms);
  }

  base::Task<void> ask(std::uint32_t id, ManageAction action) {
    const ViewerMsg::Manage m{id, std::move(action)};
    co_await send(m);
  }
  base::Task<void> bye() {
    co_await send(ViewerMsg::Bye{});
    co_await finished();
  }
};

// "id ok reason" of a ManageDone, "id list" of a ManageList, else the kind.
std::string text_of(const HostMsg& m) {
  if (auto* d = m.get_if<HostMsg::ManageDone>())
    return fmt::format("{} {} {}", d->id, d->ok ? "ok" : "failed", d->reason.value_or("-"));
  if (auto* l = m.get_if<HostMsg::ManageList>()) return fmt::format("{} list", l->id);
  return std::string(proto::codec::kind_name(m));
}

class ManageSession : public tl_test::FakePath {};

// Manage parts of a host that does not run as root.
core::host::ManageParts as_user() {
  core::host::ManageParts parts;
  parts.power.euid = [] { return 1000u; };
  return parts;
}

// An admin viewer asks for a restart with `id`; the two messages that come back.
std::vector<HostMsg> ask_restart(Bench& b, std::uint32_t id) {
  std::vector<HostMsg> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true, .admin = true});
    co_await b.ask(id, ManageAction{ManageAction::Restart{}});
    got.push_back(co_await b.next());
    got.push_back(co_await b.next());
    co_await b.bye();
  });
  return got;
}

TEST_F(ManageSession, RequestsFollowTheOfferedRights) {
  LogCapture logs;
  Bench b;
  std::vector<std::string> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true});
    co_await b.ask(1, ManageAction{ManageAction::Restart{}});
    co_await b.ask(2, ManageAction{ManageAction::Kill{12345}});
    co_await b.ask(3, ManageAction{ManageAction::Privacy{true}});
    co_await b.ask(4, ManageAction{ManageAction::Installers{}});
    for (int i = 0; i < 4; ++i) got.push_back(text_of(co_await b.next()));
    co_await b.ask(5, ManageAction{ManageAction::Wake{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}}});
    got.push_back(text_of(co_await b.next()));
    co_await b.ask(6, ManageAction{ManageAction::Processes{}});
    got.push_back(text_of(co_await b.next()));
    co_await b.bye();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"1 failed not_allowed", "2 failed not_allowed", "3 failed not_allowed",
                                           "4 failed not_allowed", "5 failed bad_args", "6 list"}));
  EXPECT_EQ(recorded(), "");
}

TEST_F(ManageSession, AdminGetsNoPrivacyOrProgramsEither) {
  Bench b;
  std::vector<std::string> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true, .admin = true});
    co_await b.ask(1, ManageAction{ManageAction::Privacy{true}});
    co_await b.ask(2, ManageAction{ManageAction::Privacy{false}});
    co_await b.ask(3, ManageAction{ManageAction::Programs{}});
    for (int i = 0; i < 3; ++i) got.push_back(text_of(co_await b.next()));
    co_await b.bye();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"1 failed not_allowed", "2 failed not_allowed", "3 failed not_allowed"}));
}

TEST_F(ManageSession, AFifthJobIsBusy) {
  Bench b;
  std::vector<std::string> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true});
    for (std::uint32_t id = 1; id <= 5; ++id) co_await b.ask(id, ManageAction{ManageAction::Processes{}});
    for (int i = 0; i < 5; ++i) got.push_back(text_of(co_await b.next()));
    co_await b.bye();
  });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "5 failed busy");
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"5 failed busy", "1 list", "2 list", "3 list", "4 list"}));
}

TEST_F(ManageSession, RestartSendsAGrantFirst) {
  fake("busctl", "echo 's \"yes\"'");
  Bench b(as_user());
  const auto got = ask_restart(b, 7);
  ASSERT_EQ(got.size(), 2u);
  auto* grant = got[0].get_if<HostMsg::ReconnectGrant>();
  ASSERT_TRUE(grant) << text_of(got[0]);
  EXPECT_EQ(grant->valid_secs, 600u);
  EXPECT_EQ(grant->secret.size(), 32u);
  EXPECT_EQ(text_of(got[1]), "7 ok -");
  EXPECT_TRUE(b.shared->grants.peek(b.viewer_key.public_key(), core::host::unix_now(b.clock)));
  EXPECT_TRUE(recorded_soon("systemctl reboot", 5s));
}

TEST_F(ManageSession, AFailedRestartRevokesTheGrant) {
  LogCapture logs;
  fake("busctl", "echo 's \"no\"'");
  Bench b(as_user());
  const auto got = ask_restart(b, 8);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].is<HostMsg::ReconnectGrant>());
  EXPECT_EQ(text_of(got[1]), "8 failed failed");
  EXPECT_FALSE(b.shared->grants.peek(b.viewer_key.public_key(), core::host::unix_now(b.clock)));
  EXPECT_TRUE(logs.contains("[host] restart failed: not_permitted"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorded().find("systemctl"), std::string::npos);
}

// The restart step on the host's kick.

class RestartStep : public tl_test::FakePath {};

TEST_F(RestartStep, StoppingTheHostDuringTheCountdownCancels) {
  base::VirtualClock clock;
  core::host::EventSender events;
  core::host::HostHandle handle(host_test::make_shared_state(clock, events), base::Watch<bool>{false});
  auto& kick = handle.shared->kick;
  const auto seen = kick.version();
  core::manage::PowerSeams root{[] { return 0u; }, {}};
  auto step = std::async(std::launch::async, [&] { return core::host::restart_step(kick, seen, root); });
  std::this_thread::sleep_for(300ms);
  handle.stop();
  ASSERT_EQ(step.wait_for(2s), std::future_status::ready);
  auto r = step.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(recorded(), "");
}

TEST_F(RestartStep, AKickBeforeTheRequestDoesNotCancel) {
  base::Watch<std::uint64_t> kick{0};
  kick.modify([](std::uint64_t& n) { ++n; });
  int slept = 0;
  core::manage::PowerSeams fast{[] { return 0u; }, [&](std::chrono::milliseconds d) { slept += static_cast<int>(d.count()); }};
  ASSERT_TRUE(core::host::restart_step(kick, kick.version(), fast));
  EXPECT_EQ(slept, 2000);
  EXPECT_TRUE(recorded_soon("systemctl reboot", 5s));
}

}  // namespace

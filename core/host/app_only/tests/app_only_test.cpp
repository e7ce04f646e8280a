// App-only mode end to end: a scripted viewer on loopback QUIC drives a real session whose kit
// has the app-only rows; the installed programs come from a stand-in provider registered the
// way the application registers its own. The session's clock (and with it the follow tick) is
// virtual.
#include "core/host/app_only/app_only.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/host/print/print_kit.hpp"
#include "core/host/tests/session_rig.hpp"
#include "testing/log_capture.hpp"
#include "testing/watched_clock.hpp"

using namespace std::chrono_literals;
using proto::HostMsg;
using proto::ViewerMsg;

namespace {

constexpr std::uint64_t kHostId = 700'000'041;
constexpr std::uint64_t kViewerId = 900'000'042;

using host_test::until;

// The application's list of installed programs: A, B and C; opening one is noted and fails.
class Programs : public core::host_apps::Provider {
public:
  std::optional<std::vector<core::host_apps::App>> list() override {
    return std::vector<core::host_apps::App>{{"key-a", "A", {1}}, {"key-b", "B", {2, 2}}, {"key-c", "C", {}}};
  }
  bool open(std::string_view key) override {
    std::lock_guard l(m_);
    opened_.emplace_back(key);
    return false;
  }
  std::vector<std::string> opened() {
    std::lock_guard l(m_);
    return opened_;
  }

private:
  std::mutex m_;
  std::vector<std::string> opened_;
};

// The provider every bench's host registers.
std::shared_ptr<Programs> provider() {
  static const auto p = std::make_shared<Programs>();
  return p;
}
Programs& programs() { return *provider(); }

struct Bench : host_test::SessionRig {
  Bench() : SessionRig(kHostId, kViewerId) {
    kit.macs = [] { return std::vector<core::wol::Mac>{}; };
    auto apps = std::make_shared<core::host_apps::Apps>();
    EXPECT_TRUE(apps->register_user(provider()));
    kit.parts = {core::host::notices_part(), core::host::app_only_part(core::host::AppOnlyParts::of(apps))};
  }
  void run(std::function<base::Task<void>(Bench&)> scenario) {
    run_scenario([&] { return scenario(*this); });
  }
  base::Task<void> accept(proto::Permissions perms) {
    co_await hand_over(perms);
    co_await skip_opening(perms);
  }
  // Sends `kind`, then a ListApps whose answer marks that `kind` was carried out; gives the
  // kinds of what came before that answer, and of the answer itself.
  template <typename Kind>
  base::Task<std::vector<std::string>> ask(const Kind& kind) {
    co_await send(kind);
    const ViewerMsg::ListApps mark;
    co_await send(mark);
    std::vector<std::string> got;
    for (;;) {
      const HostMsg m = co_await next();
      got.push_back(describe(m));
      if (m.template is<HostMsg::Apps>()) co_return got;
    }
  }
  base::Task<void> bye() {
    co_await send(ViewerMsg::Bye{});
    co_await finished();
  }

  static std::string describe(const HostMsg& m) {
    if (auto* d = m.get_if<HostMsg::DeviceScreen>()) return fmt::format("DeviceScreen({})", d->on);
    if (auto* r = m.get_if<HostMsg::DeviceScreenRefused>()) return fmt::format("DeviceScreenRefused({})", r->reason);
    if (auto* a = m.get_if<HostMsg::Apps>()) {
      std::string s = "Apps(";
      for (const auto& app : a->apps) s += fmt::format("{}:{}:{} ", app.id, app.name, app.icon.size());
      return s + ")";
    }
    return std::string(proto::codec::kind_name(m));
  }
};

constexpr proto::Permissions kControl{.control = true};

TEST(AppOnlyRows, TheScreenOpensOnlyWithASizeAndOnlyOncePerProcess) {
  LogCapture logs;
  (void)programs();
  Bench b;
  using Got = std::vector<std::string>;
  std::vector<Got> got;
  bool active_while_open = false;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(kControl);
    got.push_back(co_await b.ask(ViewerMsg::DeviceScreen{0, 0}));    // closed already: nothing
    got.push_back(co_await b.ask(ViewerMsg::DeviceScreen{800, 0}));  // no size: stays closed
    {
      auto other = core::device_screen::DeviceScreen::open(640, 480);  // another session's
      EXPECT_TRUE(other);
      got.push_back(co_await b.ask(ViewerMsg::DeviceScreen{800, 600}));
    }
    got.push_back(co_await b.ask(ViewerMsg::DeviceScreen{800, 600}));
    active_while_open = core::device_screen::ACTIVE.load();
    got.push_back(co_await b.ask(ViewerMsg::DeviceScreen{1024, 768}));  // resized
    got.push_back(co_await b.ask(ViewerMsg::DeviceScreen{0, 0}));       // closes, unanswered
    co_await b.bye();
  });
  EXPECT_EQ(got, (std::vector<Got>{{"Apps()"},
                                   {"DeviceScreen(false)", "Apps()"},
                                   {"DeviceScreenRefused(busy)", "DeviceScreen(false)", "Apps()"},
                                   {"DeviceScreen(true)", "Apps(0:A:1 1:B:2 2:C:0 )"},
                                   {"DeviceScreen(true)", "Apps(0:A:1 1:B:2 2:C:0 )"},
                                   {"Apps()"}}));
  EXPECT_TRUE(active_while_open);
  EXPECT_FALSE(core::device_screen::ACTIVE.load());
  EXPECT_TRUE(logs.contains("[screen] app mode refused: busy"));
}

// Without control the screen does not open and only the program cannot be asked for.
TEST(AppOnlyRows, WithoutControlNothingOpensAndAppOnlyStaysOff) {
  LogCapture logs;
  (void)programs();
  Bench b;
  using Got = std::vector<std::string>;
  std::vector<Got> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept({});
    got.push_back(co_await b.ask(ViewerMsg::DeviceScreen{800, 600}));
    got.push_back(co_await b.ask(ViewerMsg::AppOnly{true}));
    const ViewerMsg::ListWindows windows;
    got.push_back(co_await b.ask(windows));
    co_await b.bye();
  });
  EXPECT_EQ(got, (std::vector<Got>{{"DeviceScreen(false)", "Apps()"}, {"Apps()"}, {"Windows", "Apps()"}}));
  EXPECT_TRUE(logs.contains("[screen] app only false"));
  EXPECT_FALSE(logs.contains("[screen] app only true"));
}

// The app list's ids are the positions in the provider's list; opening id 1 starts B by its
// key. Ids outside the list, and opening without a screen, do nothing.
TEST(AppOnlyRows, AppIdsFollowTheListAndOpeningUsesTheKey) {
  LogCapture logs;
  auto& provider = programs();
  const auto opened_before = provider.opened().size();
  Bench b;
  using Got = std::vector<std::string>;
  std::vector<Got> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(kControl);
    got.push_back(co_await b.ask(ViewerMsg::OpenApp{1}));  // no screen yet
    got.push_back(co_await b.ask(ViewerMsg::DeviceScreen{800, 600}));
    got.push_back(co_await b.ask(ViewerMsg::OpenApp{1}));
    got.push_back(co_await b.ask(ViewerMsg::OpenApp{3}));
    got.push_back(co_await b.ask(ViewerMsg::ShowWindow{0}));  // this platform lists no windows
    co_await b.bye();
  });
  EXPECT_EQ(got, (std::vector<Got>{{"Apps()"},
                                   {"DeviceScreen(true)", "Apps(0:A:1 1:B:2 2:C:0 )"},
                                   {"Apps(0:A:1 1:B:2 2:C:0 )"},
                                   {"Apps(0:A:1 1:B:2 2:C:0 )"},
                                   {"Apps(0:A:1 1:B:2 2:C:0 )"}}));
  auto opened = provider.opened();
  opened.erase(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(opened_before));
  EXPECT_EQ(opened, (std::vector<std::string>{"key-b"}));
  EXPECT_TRUE(logs.contains("[apps] key-b shown in 0 ms: None"));
  EXPECT_TRUE(logs.contains("[apps] 3 listed in"));
  EXPECT_TRUE(logs.contains("[screen] window 0 shown in 0 ms"));
}

// The follow tick runs only while only the shown program is wanted and the screen is open:
// due at once when wanted, then every 700 ms of the session's clock.
TEST(AppOnlyRows, NoFollowTickWhileAppOnlyIsOff) {
  LogCapture logs;
  (void)programs();
  Bench b;
  std::vector<std::size_t> sleepers;
  std::optional<base::Clock::Mono> first_due, second_due;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(kControl);
    (void)co_await b.ask(ViewerMsg::DeviceScreen{800, 600});
    sleepers.push_back(b.clock.sleepers());  // open, app-only off
    (void)co_await b.ask(ViewerMsg::AppOnly{true});
    co_await until([&] { return b.clock.sleepers() > 0; });
    first_due = b.clock.next_deadline();
    b.clock.advance(core::host::kFollowTick);
    co_await until([&] { return b.clock.next_deadline() != first_due && b.clock.sleepers() > 0; });
    second_due = b.clock.next_deadline();
    (void)co_await b.ask(ViewerMsg::AppOnly{false});
    co_await until([&] { return b.clock.sleepers() == 0; });
    b.clock.advance(10s);
    (void)co_await b.ask(ViewerMsg::DeviceScreen{0, 0});
    (void)co_await b.ask(ViewerMsg::AppOnly{true});  // wanted, but no screen
    sleepers.push_back(b.clock.sleepers());
    co_await b.bye();
  });
  EXPECT_EQ(sleepers, (std::vector<std::size_t>{0, 0}));
  ASSERT_TRUE(first_due && second_due);
  EXPECT_EQ(*second_due - *first_due, core::host::kFollowTick);
  EXPECT_TRUE(logs.contains("[screen] app only true"));
}

}  // namespace

// The viewer's connect command against a real host core on rendezvous-lab (private Xvfb, the
// host's full kit): a right password connects and keeps the session, wrong ones count towards
// the cooldown, an unknown ID is offline, and a cancel that comes after the session was made
// still wins and closes it. Also, putting the program away into the tray cancels an attempt,
// and a page that loads anew in the main window ends the session the page before it ran.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/tray/exit.hpp"
#include "app/testing/live_app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using core::viewer::ViewerHandle;

class ConnectLive : public tl_test::LiveApp {
 protected:
  ConnectLive() : LiveApp({app::connect_commands()}) {}

  static json connect_args(std::string id, std::string password, std::uint32_t token = 1) {
    return json{{"id", std::move(id)},
                {"password", std::move(password)},
                {"remember", false},
                {"settings", {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                {"autoSize", true},  // the page's answer under the default quality, "source"
                {"events", {{"__channel", 7u}}},
                {"videoToken", token}};
  }
  static std::string id_text(std::uint64_t id) { return std::to_string(id); }
};

TEST_F(ConnectLive, PasswordsCooldownAndAnUnknownId) {
  LogCapture log;  // first in, last out: the host's threads log until they are joined
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  use_host(host);
  const auto id = id_text(host.id);

  // Two wrong passwords, then the right one: connected directly, the session kept, the failures
  // forgotten.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("viewer_connect", connect_args(id, "wrong")).body, "wrong_password");
  const auto ok = call("viewer_connect", connect_args(id, "secret"));
  ASSERT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(ok.body, false) << "loopback is never relayed";
  EXPECT_TRUE(state_->viewer.lock()->has_value());
  EXPECT_TRUE(host.next<core::host::HostEvent::SessionStarted>(30s));

  state_->close_viewer();
  EXPECT_TRUE(host.next<core::host::HostEvent::SessionEnded>(30s));

  // Three wrong ones in a row (had the two before still counted, the second would have met the
  // wait), then the next attempt waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("viewer_connect", connect_args(id, "wrong")).body, "wrong_password");
  EXPECT_EQ(call("viewer_connect", connect_args(id, "secret")).body, "cooldown");
  EXPECT_EQ(call("viewer_cooldown", json::object()).body, 15);

  // An ID nobody holds (a granted attempt skips the cooldown).
  auto unknown = connect_args(host.id == 111111111 ? "222222222" : "111111111", "secret");
  unknown["grant"] = true;
  EXPECT_EQ(call("viewer_connect", unknown).body, "host_offline");
}

// The host's request names this machine by its pretty name, not by its host name.
TEST_F(ConnectLive, TheHostsRequestCarriesThePrettyName) {
  LogCapture log;
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  use_host(host);
  put(dir_ / "machine-info", "ICON_NAME=computer-laptop\nPRETTY_HOSTNAME=\"Ana's \\\"work\\\" laptop\"\n");
  state_->machine_info = dir_ / "machine-info";
  auto args = connect_args(id_text(host.id), "");
  args["password"] = nullptr;
  auto sent = start("viewer_connect", args);
  const auto request = host.next<core::host::HostEvent::Request>(30s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "Ana's \"work\" laptop");
  EXPECT_EQ(call("viewer_cancel_connect").body, nullptr);
  EXPECT_EQ(wait(sent).body, "cancelled");
}

TEST_F(ConnectLive, ACancelAfterTheSessionWasMadeStillWins) {
  LogCapture log;
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  use_host(host);
  // The real connection, and a cancel the moment it gave its handle.
  state_->viewer_core = [this](core::viewer::EventSender events, core::viewer::ConnectOptions o)
      -> base::Task<base::Result<ViewerHandle>> {
    core::viewer::ConnectSeams seams;
    const auto ex = co_await asio::this_coro::executor;
    seams.session.executors = {ex, base::Runtime::shared().blocking_pool().get_executor()};
    seams.open_direct = core::viewer::route_open(state_->server.timings);
    auto connect = core::viewer::connect(std::move(events), std::move(o), std::move(seams));
    auto handle = co_await std::move(connect);
    (void)state_->cancel_connect();
    co_return handle;
  };
  EXPECT_EQ(call("viewer_connect", connect_args(id_text(host.id), "secret")).body, "cancelled");
  EXPECT_FALSE(state_->viewer.lock()->has_value());
  EXPECT_TRUE(host.next<core::host::HostEvent::SessionEnded>(30s)) << "the session made was closed";
  EXPECT_FALSE(log.contains("[diag] connect")) << "no report for a cancelled attempt";
}

TEST_F(ConnectLive, APageLoadedAnewInTheMainWindowEndsTheSessionItCannotSee) {
  LogCapture log;
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  use_host(host);
  int ended = 0;
  app_.listen("viewer-ended", [&](const json&) { ++ended; });
  const auto loaded = [&](std::string label) {
    app::shell::WindowEvent e{std::move(label), app::shell::WindowEvent::Kind::PageLoaded, {}};
    app::run::on_window_event(app_, e);
    // Events to the pages and their listeners go out on the main loop.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };

  // The first page of the main window, with no session, changes nothing.
  loaded("main");
  EXPECT_EQ(ended, 0);

  ASSERT_TRUE(call("viewer_connect", connect_args(id_text(host.id), "secret")).ok);
  ASSERT_TRUE(host.next<core::host::HostEvent::SessionStarted>(30s));
  // Another window's page is not the session's.
  loaded("settings");
  EXPECT_TRUE(state_->viewer.lock()->has_value());
  EXPECT_EQ(ended, 0);

  loaded("main");
  EXPECT_FALSE(state_->viewer.lock()->has_value());
  EXPECT_FALSE(state_->video_out.lock()->has_value());
  EXPECT_EQ(ended, 1);
  const auto end = host.next<core::host::HostEvent::SessionEnded>(30s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "viewer_left") << "the host sees the viewer leave";
  const auto closed = page_event(0, [](const json& e) { return e["kind"] == "closed"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first["reason"], "viewer_left");

  // Once it has ended, a further load finds nothing to end.
  loaded("main");
  EXPECT_EQ(ended, 1);
}

TEST_F(ConnectLive, PuttingTheProgramAwayCancelsTheAttemptAndItsDialTone) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  state_->audio.dial = [stop](std::string_view, core::audio::Tone, float) {
    return core::audio::Ringer(stop, base::Thread{});
  };
  // A host that never answers.
  state_->viewer_core = [](core::viewer::EventSender, core::viewer::ConnectOptions)
      -> base::Task<base::Result<ViewerHandle>> {
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    auto waiting = forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
    co_return base::fail("unreachable");
  };
  auto sent = start("viewer_connect", connect_args("123456789", ""));
  ASSERT_TRUE(live_test::poll([&] { return state_->busy_tone.lock()->ringer.has_value(); }, 10s));
  app::hide_to_tray(app_);
  EXPECT_EQ(wait(sent).body, "cancelled");
  EXPECT_TRUE(stop->load()) << "the dial tone stopped";
}

}  // namespace

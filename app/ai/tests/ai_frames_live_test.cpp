// A viewer session made by the connect command against the scripted host on rendezvous-lab,
// signed in to the account-lab: the page hands in a picture every second while the host reports
// a password field's focus for 10 s and then a normal field; the summary sent afterwards carries
// no picture from 4 s before that focus to 4 s after it, and pictures on both sides of it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/account/client.hpp"
#include "app/account/team.hpp"
#include "app/ai/commands.hpp"
#include "app/testing/live_app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "base/clock.hpp"
#include "testing/far_side_host.hpp"
#include "testing/log_capture.hpp"
#include "tools/account-lab/ai_summary.hpp"
#include "tools/account-lab/lab.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using core::viewer::ViewerHandle;
using proto::HostMsg;

class AiFramesLive : public tl_test::LiveApp {
protected:
  AiFramesLive() : LiveApp({app::connect_commands(), app::ai_commands()}) {}

  void SetUp() override {
    LiveApp::SetUp();
    ASSERT_TRUE(lab_.start());
    put(dir_ / "lab-ca.pem", lab_.ca_pem());
    app::account::ClientSettings s;
    s.origin = lab_.base_url();
    s.ca_file = (dir_ / "lab-ca.pem").string();
    s.timeout_scale = 0.1;
    auto client = app::account::Client::create(io_.get_executor(), s);
    ASSERT_TRUE(client);
    app::account::attach(*state_, *client);
    {
      auto a = state_->account.lock();
      a->email = "me@x.y";
      a->token = "tok-S3CRET";
      a->ai_summary = true;
    }
    // The pictures' times and the pump's reads of the clock, moved by the test alone.
    state_->clock = &clock_;
  }
  void TearDown() override {
    LiveApp::TearDown();
    lab_.stop();
  }

  // The page's "textFocus" event with `field`, after `from`; where the next search starts.
  std::size_t focus_seen(std::size_t from, const char* field) {
    const auto found = page_event(from, [&](const json& e) { return e["kind"] == "textFocus" && e["field"] == field; });
    EXPECT_TRUE(found) << "no textFocus " << field;
    return found ? found->second : from;
  }

  base::VirtualClock clock_;
  tools::account_lab::Lab lab_;
  tools::account_lab::AiSummaries summaries_{lab_};
};

TEST_F(AiFramesLive, NoPictureAroundAPasswordFieldsFocus) {
  LogCapture log;
  viewer_test::ScriptedHost host;
  use_server(host.server());
  // What the host says after it accepted, as the test gives it.
  base::Channel<HostMsg> says;
  host.serve([says](viewer_test::HostEnd& e) mutable -> base::Task<void> {
    (void)co_await e.send(HostMsg{HostMsg::Accepted{}});
    base::spawn_logged(co_await asio::this_coro::executor, e.drain(), "scripted host drain");
    while (auto m = co_await says.recv()) (void)co_await e.send(std::move(*m));
  });
  state_->viewer_core = [&host](core::viewer::EventSender events,
                                core::viewer::ConnectOptions o) -> base::Task<base::Result<ViewerHandle>> {
    o.identity = &host.viewer_key;
    auto seams = host.seams();
    seams.session.clock = &base::Clock::real();
    co_return co_await core::viewer::connect(std::move(events), std::move(o), std::move(seams));
  };
  const std::string id = std::to_string(host.id);
  const auto connected = call("viewer_connect", {{"id", id},
                                                 {"password", nullptr},
                                                 {"remember", false},
                                                 {"settings", {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                                                 {"autoSize", true},  // the page's answer under the default quality, "source"
                                                 {"events", {{"__channel", 7u}}},
                                                 {"videoToken", 1}});
  ASSERT_TRUE(connected.ok) << connected.body;

  const std::int64_t t0 = clock_.unix_seconds();
  std::int64_t focus_on = 0, focus_off = 0;
  std::size_t seen = 0;
  for (int k = 1; k <= 30; ++k) {
    clock_.advance(1s);
    const std::int64_t now = clock_.unix_seconds();
    if (k == 8) {
      ASSERT_TRUE(says.try_send(HostMsg{HostMsg::TextFocus{proto::TextField::Secret}}));
      seen = focus_seen(seen, "secret");
      focus_on = now;
    } else if (k == 18) {
      ASSERT_TRUE(says.try_send(HostMsg{HostMsg::TextFocus{proto::TextField::Text}}));
      seen = focus_seen(seen, "text");
      focus_off = now;
    }
    const auto a = call("ai_frame", {{"peerId", id}, {"at", now}, {"jpeg", "/9j/" + std::to_string(now)}});
    const bool refused = focus_on != 0 && now >= focus_on - 4 && (focus_off == 0 || now <= focus_off + 4);
    EXPECT_EQ(a.ok, !refused) << "at " << now - t0 << ": " << a.body;
  }
  says.close();

  const auto answer = call("ai_summary", {{"peerId", id},
                                          {"peerName", "desk"},
                                          {"sessions", json::array({json::array({t0, t0 + 30})})},
                                          {"lang", "en"}});
  ASSERT_TRUE(answer.ok) << answer.body;
  ASSERT_EQ(summaries_.asked().size(), 1u);
  const auto frames = json::parse(summaries_.asked()[0].body)["frames"];
  std::size_t before = 0, after = 0;
  for (const auto& f : frames) {
    const auto at = f["at"].get<std::int64_t>();
    EXPECT_FALSE(at >= focus_on - 4 && at <= focus_off + 4) << "a picture at " << at - t0;
    EXPECT_EQ(f["jpeg"], "/9j/" + std::to_string(at));
    before += at < focus_on - 4;
    after += at > focus_off + 4;
  }
  EXPECT_EQ(before, 3u);  // t0+1 … t0+3
  EXPECT_EQ(after, 8u);   // t0+23 … t0+30
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("tok-S3CRET"), std::string::npos) << line;

  // The session ends while its host, whose threads it runs on, is still there: the store forgets
  // the session.
  state_->close_viewer();
  EXPECT_TRUE(live_test::poll([&] { return state_->viewer_closing.running() == 0; }, limit_));
  EXPECT_TRUE(live_test::poll([&] { return !state_->ai_frames.lock()->sessions.contains(host.id); }, limit_));
}

}  // namespace

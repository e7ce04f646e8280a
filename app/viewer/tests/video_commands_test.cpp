// The picture and sound commands against a session handle whose messages the test reads: what
// each sends (also while the session is held, nothing without a session), the volume, the sound
// and microphone flags and history events, the disconnect, the hold across a connect, and the
// first picture's connect report.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"
#include "app/testing/command_client.hpp"
#include "app/testing/viewer_rig.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/video_commands.hpp"
#include "app/viewer/viewer_history.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using proto::ViewerMsg;
using tl_test::CommandClient;

class VideoCommands : public tl_test::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->clock = &clock_;
    ASSERT_TRUE(app_.manage(state_));
    hub_ = std::make_shared<app::shell::ChannelHub>(nullptr);
  }
  void TearDown() override {
    state_->viewer.lock()->reset();
    state_->video_out.lock()->reset();
    poll();
  }

  void poll() {
    io_.restart();
    io_.poll();
  }
  void run_session(bool held = false) {
    state_->viewer.lock()->emplace(bench_.handle());
    bench_.cells->held = held;
  }
  CommandClient::Sent start(const std::string& name, json args) {
    auto sent = CommandClient::make(name, std::move(args));
    sent.state->hub = hub_;
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    poll();
    return sent;
  }
  tl_test::CommandAnswer call(const std::string& name, json args = json::object()) {
    return CommandClient::answer_of(start(name, std::move(args))).value_or(tl_test::CommandAnswer{});
  }
  std::vector<json> history_events() {
    std::vector<json> out;
    auto list = state_->history.lock();
    for (const auto& entry : *list) {
      for (const auto& e : entry.events) out.push_back(json{{"kind", e.kind}, {"detail", e.detail}});
    }
    return out;
  }

  base::VirtualClock clock_;
  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"video-commands-test"}};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<app::shell::ChannelHub> hub_;
  viewer_rig::Session bench_{{base::Runtime::shared().executor(), base::Runtime::shared().blocking_pool().get_executor()}};
  const std::span<const app::dispatch::Command> groups_[2] = {app::video_commands(), app::connect_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(VideoCommands, EachSendsItsMessagesHeldOrNot) {
  const json settings = {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}};
  const ViewerMsg stream{ViewerMsg::Stream{proto::StreamSettings{720, 30, 4000}}};
  struct Case {
    std::string command;
    json args;
    std::vector<ViewerMsg> sent;
  };
  const std::vector<Case> cases = {
      {"viewer_set_stream", {{"settings", settings}, {"autoSize", nullptr}}, {stream}},
      {"viewer_set_stream", {{"settings", settings}, {"autoSize", true}}, {stream, ViewerMsg::AutoSize{true}}},
      {"viewer_set_stream", {{"settings", settings}, {"autoSize", false}}, {stream, ViewerMsg::AutoSize{false}}},
      {"viewer_set_video_codecs", {{"hevc", true}}, {ViewerMsg::VideoCodecs{true}}},
      {"viewer_request_keyframe", json::object(), {ViewerMsg::RequestKeyframe{}}},
      {"viewer_select_display", {{"x", -1920}, {"y", 0}}, {ViewerMsg::SelectDisplay{-1920, 0}}},
      {"viewer_fit_screen", {{"height", 1080}}, {ViewerMsg::FitScreen{1080}}},
      {"viewer_device_screen", {{"width", 1080}, {"height", 2400}}, {ViewerMsg::DeviceScreen{1080, 2400}}},
      {"viewer_phone_turn", {{"portrait", true}}, {ViewerMsg::PhoneTurn{true}}},
      {"viewer_phone_scale", {{"on", false}}, {ViewerMsg::PhoneScale{false}}},
      {"viewer_set_cursor", {{"on", true}}, {ViewerMsg::ShowCursor{true}}},
      {"viewer_set_host_audio", {{"on", true}}, {ViewerMsg::HostAudio{true}}},
      {"viewer_decode_stats", {{"queue", 3}, {"fps", 60}, {"decodeMs", 4}}, {ViewerMsg::DecodeStats{3, 60, 4}}},
  };
  for (const bool held : {false, true}) {
    run_session(held);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " " + c.args.dump() + (held ? " held" : ""));
      const auto a = call(c.command, c.args);
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.body, nullptr);
      EXPECT_EQ(bench_.sent(), c.sent);
    }
  }
  // Not limited: two asks in a row are two messages.
  (void)call("viewer_request_keyframe");
  (void)call("viewer_request_keyframe");
  EXPECT_EQ(bench_.sent().size(), 2u);

  // Without a session every one answers null.
  state_->viewer.lock()->reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto a = call(c.command, c.args);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, nullptr);
  }
  EXPECT_TRUE(bench_.sent().empty());
}

TEST_F(VideoCommands, ArgumentErrorsSendNothing) {
  run_session();
  const std::vector<std::pair<std::string, json>> cases = {
      {"viewer_fit_screen", json::object()},
      {"viewer_fit_screen", {{"height", 70000}}},
      {"viewer_set_cursor", {{"on", "yes"}}},
      {"viewer_select_display", {{"x", 1}}},
      {"viewer_set_stream", {{"settings", {{"fps", 30}}}, {"autoSize", true}}},
      {"viewer_set_stream", {{"settings", {{"max_height", 1}, {"fps", 2}, {"bitrate_kbps", 3}}}, {"autoSize", 1}}},
      {"viewer_set_volume", {{"volume", "loud"}}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command + " " + args.dump());
    const auto a = call(command, args);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.body.get<std::string>().starts_with("invalid args")) << a.body;
  }
  EXPECT_TRUE(bench_.sent().empty());
}

TEST_F(VideoCommands, VolumeIsClampedIntoTheSession) {
  run_session();
  for (const auto& [given, kept] : {std::pair{-0.5f, 0.0f}, std::pair{2.0f, 1.0f}, std::pair{0.4f, 0.4f}}) {
    SCOPED_TRACE(given);
    EXPECT_TRUE(call("viewer_set_volume", {{"volume", given}}).ok);
    EXPECT_FLOAT_EQ(state_->viewer.lock()->value().volume(), kept);
  }
  EXPECT_TRUE(bench_.sent().empty()) << "the volume stays on this side";
}

TEST_F(VideoCommands, SoundAndMicrophoneFlagsAndHistoryEvents) {
  run_session();
  (void)app::create_viewer_entry(app_, *state_, 123456789, "host", 0, std::nullopt);
  auto counts = *state_->session_counts.lock();

  EXPECT_TRUE(call("viewer_set_host_audio", {{"on", false}}).ok);
  EXPECT_FALSE(counts->sound.load()) << "off leaves the flag";
  EXPECT_TRUE(call("viewer_set_mic", {{"on", false}}).ok);
  EXPECT_FALSE(counts->microphone.load());
  EXPECT_TRUE(call("viewer_set_host_audio", {{"on", true}}).ok);
  EXPECT_TRUE(counts->sound.load());
  EXPECT_TRUE(call("viewer_set_mic", {{"on", true}}).ok);
  EXPECT_TRUE(counts->microphone.load());
  EXPECT_EQ(history_events(), (std::vector<json>{
                                  {{"kind", "sound"}, {"detail", {{"on", false}}}},
                                  {{"kind", "microphone"}, {"detail", {{"on", false}}}},
                                  {{"kind", "sound"}, {"detail", {{"on", true}}}},
                                  {{"kind", "microphone"}, {"detail", {{"on", true}}}},
                              }));
  EXPECT_EQ(bench_.sent(), (std::vector<ViewerMsg>{ViewerMsg::HostAudio{false}, ViewerMsg::HostAudio{true}}));

  // No session, no entry: nothing recorded, but the flags of the session record still go on.
  state_->viewer.lock()->reset();
  state_->viewer_entry.lock()->reset();
  auto fresh = std::make_shared<app::SessionCounts>();
  *state_->session_counts.lock() = fresh;
  EXPECT_TRUE(call("viewer_set_host_audio", {{"on", true}}).ok);
  EXPECT_TRUE(call("viewer_set_mic", {{"on", true}}).ok);
  EXPECT_EQ(history_events().size(), 4u);
  EXPECT_TRUE(fresh->sound.load() && fresh->microphone.load());
  EXPECT_TRUE(bench_.sent().empty());
}

TEST_F(VideoCommands, DisconnectEndsOnlyItsOwnSession) {
  run_session();
  *state_->video_out.lock() = app::VideoOut{7, state_->next_attempt()};
  EXPECT_EQ(call("viewer_disconnect", {{"token", 6}}).body, nullptr);
  EXPECT_FALSE(bench_.cells->left.load());
  EXPECT_TRUE(state_->viewer.lock()->has_value());
  EXPECT_TRUE(state_->video_out.lock()->has_value());

  EXPECT_EQ(call("viewer_disconnect", {{"token", 7}}).body, nullptr);
  EXPECT_TRUE(bench_.cells->left.load()) << "closed";
  EXPECT_EQ(bench_.sent(), std::vector<ViewerMsg>{ViewerMsg::Bye{}});
  EXPECT_FALSE(state_->viewer.lock()->has_value());
  EXPECT_FALSE(state_->video_out.lock()->has_value());
}

TEST_F(VideoCommands, FirstPictureShownSendsTheConnectReport) {
  LogCapture log;
  auto trace = std::make_shared<core::route::diag::ConnectTrace>(clock_);
  *state_->connect_trace.lock() = std::pair{std::uint64_t{1}, trace};
  EXPECT_EQ(call("viewer_video_shown", {{"stamp", 5}}).body, 0) << "no session: no hold";
  std::size_t reports = 0;
  for (const auto& l : log.lines()) {
    if (l.starts_with("[diag] connect ")) {
      ++reports;
      const auto j = json::parse(l.substr(15));
      EXPECT_EQ(j["outcome"], "ok");
      EXPECT_EQ(j["stage"], "done");
    }
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_FALSE(state_->connect_trace.lock()->has_value());

  // The hold is the session's aligner's, fed with the same sound as a twin.
  run_session();
  core::audio::AvSync twin;
  bool held_back = false;
  for (std::uint32_t i = 0; i < 40; ++i) {
    clock_.advance(100ms);
    const auto now = clock_.now();
    (void)bench_.avsync->sound_heard(10'000 + 100 * i, now);
    (void)twin.sound_heard(10'000 + 100 * i, now);
    const std::uint32_t stamp = 10'000 + 100 * i + 300;
    const auto answer = call("viewer_video_shown", {{"stamp", stamp}});
    EXPECT_EQ(answer.body, twin.video_shown(stamp, now));
    held_back = held_back || answer.body != 0;
  }
  EXPECT_TRUE(held_back) << "pictures ahead of the sound are held";
  reports = 0;
  for (const auto& l : log.lines()) reports += l.starts_with("[diag] connect ") ? 1 : 0;
  EXPECT_EQ(reports, 1u) << "later pictures send no report";
}

// A session connected while the page wants the hold starts held, also when the page asked for
// it while the attempt ran; a held session still gets its pictures and keyframes.
TEST_F(VideoCommands, HoldAcrossConnectAndWhileHeld) {
  state_->audio.play = [](core::audio::Tone, core::audio::StopFlag flag, bool, float) {
    return core::audio::Ringer(std::move(flag), base::Thread{});
  };
  state_->settings.lock()->call_sounds = false;
  core::viewer::EventSender session;
  state_->viewer_core = [this, &session](core::viewer::EventSender events, core::viewer::ConnectOptions o)
      -> base::Task<base::Result<core::viewer::ViewerHandle>> {
    session = events;
    auto wait = clock_.sleep(100ms);
    co_await std::move(wait);
    auto handle = bench_.handle();
    handle.cells()->held = o.hold;
    co_return handle;
  };
  auto connect = start("viewer_connect", {{"id", "123456789"},
                                          {"password", "pw"},
                                          {"remember", false},
                                          {"settings", {{"max_height", 1080}, {"fps", 30}, {"bitrate_kbps", 8000}}},
                                          {"events", {{"__channel", 7u}}},
                                          {"videoToken", 9}});
  EXPECT_TRUE(call("viewer_hold", {{"on", true}}).ok);
  for (int i = 0; i < 100 && !CommandClient::answer_of(connect); ++i) {
    clock_.advance(10ms);
    poll();
  }
  ASSERT_TRUE(CommandClient::answer_of(connect));
  ASSERT_TRUE(CommandClient::answer_of(connect)->ok) << CommandClient::answer_of(connect)->body;
  EXPECT_TRUE(bench_.cells->held.load()) << "starts held";
  EXPECT_TRUE(call("viewer_hold", {{"on", false}}).ok);
  EXPECT_FALSE(bench_.cells->held.load()) << "released";
  EXPECT_TRUE(call("viewer_hold", {{"on", true}}).ok);
  EXPECT_TRUE(bench_.cells->held.load());
  (void)bench_.sent();

  core::viewer::event::VideoFrame frame;
  frame.key = true;
  frame.stamp = 77;
  frame.data = {0, 0, 0, 1, 0x65};
  ASSERT_TRUE(session.try_send(std::move(frame)));
  poll();
  auto pull = start("viewer_video_pull", {{"token", 9}, {"seq", 1}});
  const auto got = CommandClient::answer_of(pull);
  ASSERT_TRUE(got && got->raw);
  EXPECT_EQ(got->bytes, (std::vector<std::uint8_t>{14, 0, 0, 0, 1, 77, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0x65}));
  EXPECT_EQ(call("viewer_video_keyframe", {{"token", 9}}).body, true);
  EXPECT_EQ(bench_.sent(), std::vector<ViewerMsg>{ViewerMsg::RequestKeyframe{}});
  state_->close_viewer();
  session.close();
  poll();
}

}  // namespace

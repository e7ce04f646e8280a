// The host event pump with a scripted host core: ringing, answering and keeping requests, the
// status and windows of a session, chat, online IDs, stale events, and the session's history
// entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/host/pump.hpp"
#include "app/host/status.hpp"
#include "app/testing/host_rig.hpp"
#include "app/testing/viewer_rig.hpp"
#include "base/runtime.hpp"

namespace {

using json = nlohmann::json;
using core::host::HostEvent;
using tl_test::HostRig;

class HostPump : public HostRig {
protected:
  void SetUp() override {
    HostRig::SetUp();
    app::start_host(app_, *state_);
    settle();
  }
  static HostEvent::SessionStarted started(std::string name = "Ann") {
    return HostEvent::SessionStarted{std::move(name), 123456789, proto::Permissions{true, false, true, false, false, false},
                                     true};
  }
  [[nodiscard]] app::history::Entry newest() const { return state_->history.lock()->front(); }
};

TEST_F(HostPump, ARequestRingsUntilItCloses) {
  for (const bool ring : {true, false}) {
    SCOPED_TRACE(ring ? "ring on" : "ring off");
    state_->settings.lock()->ring_on_request = ring;
    state_->host_chat.lock()->push_back(app::ChatLine{true, "old", 1});
    calls_.clear();
    sounds_.clear();
    host_sends(HostEvent::Request{"x", "f", 7, 123456789});
    EXPECT_EQ(calls_, std::vector<std::string>{"main raised with attention"});
    EXPECT_TRUE(state_->host_chat.lock()->empty()) << "a request starts a new conversation";
    EXPECT_EQ(take("host-request"),
              std::vector<json>{json::parse(
                  R"({"requestId":7,"viewerId":"123-456-789","viewerName":"x","fingerprint":"f","timeoutSecs":30})")});
    if (ring) {
      ASSERT_EQ(sounds_.size(), 1u);
      EXPECT_EQ(sounds_[0].tone, "Chime");
      EXPECT_TRUE(sounds_[0].repeat);
      EXPECT_FLOAT_EQ(sounds_[0].volume, 0.8f);
      EXPECT_TRUE(app::session_busy(app_)) << "a ringing request";
    } else {
      EXPECT_TRUE(sounds_.empty());
      EXPECT_TRUE(state_->ringers.lock()->empty());
    }
    host_sends(HostEvent::RequestClosed{7});
    if (ring) {
      EXPECT_TRUE(sounds_[0].stopped());
    }
    EXPECT_TRUE(state_->ringers.lock()->empty());
    EXPECT_FALSE(app::session_busy(app_));
    EXPECT_EQ(take("host-request-closed"), std::vector<json>{json(7)});
  }
}

// A page that starts listening after a request came (the main window still loading) finds it in
// host_info, with the seconds it has left, until the request closes.
TEST_F(HostPump, AWaitingRequestIsInTheHostInfoUntilItCloses) {
  EXPECT_EQ(app::host_info(*state_)["requests"], json::array());
  host_sends(HostEvent::Request{"Ann", "ab:cd", 7, 123456789}, HostEvent::Request{"Bob", "ef:01", 8, 987654321});
  clock_.advance(std::chrono::milliseconds(12'500));
  EXPECT_EQ(json(app::host_info(*state_)["requests"]), json::parse(R"([
      {"requestId":7,"viewerId":"123-456-789","viewerName":"Ann","fingerprint":"ab:cd","timeoutSecs":18},
      {"requestId":8,"viewerId":"987-654-321","viewerName":"Bob","fingerprint":"ef:01","timeoutSecs":18}])"));
  host_sends(HostEvent::RequestClosed{7});
  clock_.advance(std::chrono::seconds(30));
  EXPECT_EQ(json(app::host_info(*state_)["requests"]), json::parse(R"([
      {"requestId":8,"viewerId":"987-654-321","viewerName":"Bob","fingerprint":"ef:01","timeoutSecs":0}])"));
  host_sends(HostEvent::RequestClosed{8});
  EXPECT_EQ(app::host_info(*state_)["requests"], json::array());

  // A new start of the host has none of the old start's requests.
  host_sends(HostEvent::Request{"Cy", "23:45", 9, 111222333});
  EXPECT_EQ(app::host_info(*state_)["requests"].size(), 1u);
  app::start_host(app_, *state_);
  settle();
  EXPECT_EQ(app::host_info(*state_)["requests"], json::array());
}

// What the program shows of a session's start waits for its first picture (or 3 s without one),
// so as not to take the capture's and the encoder's time before it.
TEST_F(HostPump, ASessionsStartIsShownOnceItsFirstPictureIsOut) {
  for (const bool picture : {true, false}) {
    SCOPED_TRACE(picture ? "the picture comes" : "no picture");
    app::start_host(app_, *state_);
    settle();
    host_sends(HostEvent::Online{111222333});
    calls_.clear();
    sounds_.clear();
    take("host-status");
    base::Watch<bool> first_picture{false};
    auto e = started();
    e.first_picture = first_picture;
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch()).count();
    host_sends(e);
    clock_.advance(std::chrono::milliseconds(2'900));
    settle();
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(sounds_.empty());
    EXPECT_TRUE(take("host-status").empty());
    EXPECT_FALSE(state_->host_entry.lock()->has_value());

    if (picture) first_picture.set(true);
    else clock_.advance(std::chrono::milliseconds(100));
    settle();
    EXPECT_EQ(calls_, (std::vector<std::string>{"glow true", "main minimised"}));
    ASSERT_EQ(sounds_.size(), 1u);
    EXPECT_EQ(sounds_[0].tone, "Connected");
    const auto shown = take("host-status");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["kind"], "inSession");
    EXPECT_EQ(shown[0]["since"], at) << "the session's start";
    EXPECT_TRUE(state_->host_entry.lock()->has_value());
    host_sends(HostEvent::SessionEnded{"viewer_left", {}});
  }
}

TEST_F(HostPump, ASessionShowsItsViewerAndKeepsItsEntry) {
  host_sends(HostEvent::Online{111222333});
  calls_.clear();
  take("host-status");
  host_sends(started());
  EXPECT_EQ(calls_, (std::vector<std::string>{"glow true", "main minimised"}));
  const auto shown = take("host-status");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["kind"], "inSession");
  EXPECT_EQ(shown[0]["id"], "111-222-333");
  EXPECT_EQ(shown[0]["viewer"], "123-456-789 \u00b7 Ann");
  EXPECT_EQ(shown[0]["since"], 1'700'000'000'250u);
  EXPECT_TRUE(app::session_busy(app_)) << "an open host entry";
  EXPECT_FALSE(app::security_unlocked(*state_));

  host_sends(HostEvent::Offline{"timeout"});
  EXPECT_EQ(status()["kind"], "inSession");
  calls_.clear();
  host_sends(HostEvent::SessionEnded{"viewer_left", {}});
  EXPECT_EQ(status(), json::parse(R"({"kind":"offline","error":"timeout"})")) << "the server side, at once";
  EXPECT_EQ(calls_, (std::vector<std::string>{"glow false", "badge closed", "chat closed", "share history"}));
  EXPECT_FALSE(state_->host_entry.lock()->has_value());

  const auto entry = newest();
  EXPECT_EQ(entry.direction, app::history::Direction::incoming);
  EXPECT_EQ(entry.peer_id, 123456789u);
  EXPECT_EQ(entry.peer_name, "Ann");
  EXPECT_EQ(entry.started, 1'700'000'000u);
  EXPECT_EQ(entry.ended, 1'700'000'000u);
  EXPECT_EQ(entry.end_reason, "viewer_left");
  EXPECT_TRUE(entry.unattended);
  EXPECT_TRUE(entry.files.empty());
  EXPECT_EQ(entry.input_events, 0u);
  EXPECT_FALSE(entry.sound);
  EXPECT_FALSE(entry.microphone);
  EXPECT_EQ(take("history-changed").size(), 2u);
}

TEST_F(HostPump, ASessionLeavesTheMainWindowToAViewerSessionHere) {
  viewer_rig::Session bench{{base::Runtime::shared().executor(), base::Runtime::shared().blocking_pool().get_executor()}};
  state_->viewer.lock()->emplace(bench.handle());
  host_sends(started());
  EXPECT_EQ(calls_, std::vector<std::string>{"glow true"});
  EXPECT_EQ(status()["kind"], "inSession");
  state_->close_viewer();
}

TEST_F(HostPump, TheSameIdOnlineTwiceEnrolsOnce) {
  host_sends(HostEvent::Online{5}, HostEvent::Online{5}, HostEvent::Online{6});
  EXPECT_EQ(calls_, (std::vector<std::string>{"enroll 5", "invitation 5", "invitation 5", "enroll 6", "invitation 6"}));
  EXPECT_EQ(state_->settings.lock()->last_id, 6u);
  EXPECT_EQ(app::online_id(*state_), 6u);
}

TEST_F(HostPump, ChatOpensTheWindowOnlyInASession) {
  host_sends(HostEvent::Chat{"hello"});
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(take("host-chat"), std::vector<json>{json::parse(R"({"mine":false,"text":"hello","at":1700000000250})")});
  host_sends(started(), HostEvent::Chat{"again"});
  EXPECT_EQ(calls_.back(), "chat window");
  const auto lines = *state_->host_chat.lock();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "again");
}

TEST_F(HostPump, AnEventOfAnEarlierStartEndsItsPump) {
  state_->host_generation.fetch_add(1);  // as shut-down does
  host_sends(HostEvent::Online{5}, HostEvent::Request{"x", "f", 1, 2});
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(state_->settings.lock()->last_id.has_value());
}

TEST_F(HostPump, TwoSessionsInOneMillisecondGetAdjacentIds) {
  host_sends(started("a"), HostEvent::SessionEnded{"x", {}}, started("b"));
  const auto list = *state_->history.lock();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, list[1].id + 1);
}

TEST_F(HostPump, RecordingEventsAndFilesGoIntoTheEntry) {
  host_sends(started(), HostEvent::ViewerRecording{true}, HostEvent::ViewerRecording{false},
             HostEvent::ViewerRecording{true}, HostEvent::ViewerRecording{false});
  EXPECT_EQ(take("host-recording"), (std::vector<json>{true, false, true, false}));
  core::host::SessionSummary summary;
  summary.sent = {{"late", 1, 1'700'000'300}, {"early", 2, 1'700'000'100}};
  summary.received = {{"middle", 3, 1'700'000'200}};
  summary.input_events = 12;
  summary.folders_browsed = 3;
  summary.sound = true;
  host_sends(HostEvent::SessionEnded{"handoff", summary});
  const auto entry = newest();
  std::vector<std::string> recording;
  for (const auto& e : entry.events)
    if (e.kind == "recording") recording.push_back(e.detail.dump());
  EXPECT_EQ(recording, (std::vector<std::string>{R"({"on":true})", R"({"on":false})", R"({"on":true})", R"({"on":false})"}));
  ASSERT_EQ(entry.files.size(), 3u);
  EXPECT_EQ(entry.files[0], (app::history::FileItem{"early", 2, true}));
  EXPECT_EQ(entry.files[1], (app::history::FileItem{"middle", 3, false}));
  EXPECT_EQ(entry.files[2], (app::history::FileItem{"late", 1, true}));
  EXPECT_EQ(entry.end_reason, "handoff");
  EXPECT_EQ(entry.input_events, 12u);
  EXPECT_EQ(entry.folders_browsed, 3u);
  EXPECT_TRUE(entry.sound);
}

}  // namespace

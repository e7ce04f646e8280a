// The host's windows driven by the real event pump and commands, on a desk that keeps its windows
// in memory and a virtual clock: the glow frame and its errand notices, the chat window and its
// lines, the recording badge and the privacy covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/host_windows/commands.hpp"
#include "app/host_windows/screens.hpp"
#include "app/testing/command_client.hpp"
#include "app/testing/host_rig.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"

namespace {

using json = nlohmann::json;
using app::shell::Monitor;
using app::shell::Rect;
using core::host::HostEvent;
using tl_test::CommandClient;

// The desk's windows as plain records; a label in `refused` cannot be built.
class MemoryDesk final : public app::host_windows::Desk {
public:
  struct Win {
    app::shell::WindowSpec spec;
    bool visible = false;
    bool click_through = false;
    app::shell::Point at;
    app::shell::Size size;
    std::optional<std::vector<Rect>> shape;
    std::optional<app::host_windows::Rgba> colour;
  };

  std::vector<Monitor> screens;
  bool composited_desk = true;
  std::set<std::string> refused;
  std::map<std::string, Win> windows;
  std::vector<std::pair<std::string, json>> emitted;

  [[nodiscard]] std::vector<std::string> named(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows)
      if (label.starts_with(prefix)) out.push_back(label);
    return out;
  }
  [[nodiscard]] std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : emitted)
      if (event == name) out.push_back(payload.dump());
    return out;
  }

  base::Task<base::Result<std::vector<Monitor>>> monitors() override { co_return screens; }
  base::Task<bool> composited() override { co_return composited_desk; }
  base::Task<std::vector<std::string>> labels() override { co_return named(""); }
  base::Task<base::Status> create(app::shell::WindowSpec spec) override {
    if (refused.contains(spec.label) || windows.contains(spec.label)) co_return base::fail("refused");
    const bool visible = spec.visible;
    auto& w = windows[spec.label];
    w.spec = std::move(spec);
    w.visible = visible;
    co_return base::Status{};
  }
  base::Task<base::Status> show(std::string label) override { co_return edit(label, [](Win& w) { w.visible = true; }); }
  base::Task<base::Status> hide(std::string label) override { co_return edit(label, [](Win& w) { w.visible = false; }); }
  base::Task<base::Status> destroy(std::string label) override {
    if (windows.erase(label) == 0) co_return base::fail("no window");
    co_return base::Status{};
  }
  base::Task<base::Status> move(std::string label, app::shell::Point at) override {
    co_return edit(label, [at](Win& w) { w.at = at; });
  }
  base::Task<base::Status> resize(std::string label, app::shell::Size size) override {
    co_return edit(label, [size](Win& w) { w.size = size; });
  }
  base::Task<base::Status> resize_logical(std::string label, app::shell::Size size) override {
    co_return edit(label, [size](Win& w) {
      w.spec.width = size.width;
      w.spec.height = size.height;
    });
  }
  base::Task<base::Status> ignore_cursor(std::string label, bool on) override {
    co_return edit(label, [on](Win& w) { w.click_through = on; });
  }
  base::Task<base::Status> paint(std::string label, app::host_windows::Rgba c) override {
    co_return edit(label, [c](Win& w) { w.colour = c; });
  }
  base::Task<base::Status> shape(std::string label, std::optional<std::vector<Rect>> rects) override {
    co_return edit(label, [&rects](Win& w) { w.shape = rects; });
  }
  void emit(std::string event, json payload) override { emitted.emplace_back(std::move(event), std::move(payload)); }

private:
  template <typename F>
  base::Status edit(const std::string& label, F f) {
    const auto it = windows.find(label);
    if (it == windows.end()) return base::fail("no window");
    f(it->second);
    return {};
  }
};

Monitor monitor(std::string name, Rect geometry, Rect work, double scale = 1, bool primary = false) {
  return Monitor{std::move(name), geometry, work, scale, primary};
}

// Two 1920×1080 monitors side by side, the left one primary, with a 40-pixel panel at the bottom.
std::vector<Monitor> two_monitors() {
  return {monitor("left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true),
          monitor("right", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1040})};
}

class HostWindows : public tl_test::HostRig {
protected:
  void SetUp() override {
    HostRig::SetUp();
    desk_->screens = two_monitors();
    screens_ = std::make_shared<app::host_windows::HostScreens>(desk_, *state_, io_.get_executor());
    auto seams = std::make_shared<app::HostSeams>(*seams_);
    seams->windows = app::host_windows::windows_of(screens_);
    state_->host_seams = seams;
    seams_ = seams;
    app::start_host(app_, *state_);
    settle();
  }
  void TearDown() override {
    bool stopped = false;
    asio::co_spawn(io_, screens_->stop(), [&](std::exception_ptr) { stopped = true; });
    settle();
    EXPECT_TRUE(stopped);
    HostRig::TearDown();
  }
  void pass(std::chrono::milliseconds d) {
    clock_.advance(d);
    settle();
  }
  tl_test::CommandAnswer call(const std::string& name, json args = json::object()) {
    auto sent = CommandClient::make(name, std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call)) << name;
    settle();
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  void enter_session() {
    host_sends(HostEvent::SessionStarted{"v", 1, {}, false});
    ASSERT_EQ(status()["kind"], "inSession");
  }
  static HostEvent::Errand errand(std::string action) { return HostEvent::Errand{"Ann", std::move(action), std::nullopt, 123456789}; }
  // Turns the covers as the pump does, and gives its answer.
  std::pair<std::uint64_t, bool> privacy_turn(bool on) {
    std::optional<std::pair<std::uint64_t, bool>> out;
    tl_test::spawn(io_, screens_->privacy_turn(on), [&](std::pair<std::uint64_t, bool> r) { out = r; });
    settle();
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::pair<std::uint64_t, bool>{0, false});
  }

  std::shared_ptr<MemoryDesk> desk_ = std::make_shared<MemoryDesk>();
  std::shared_ptr<app::host_windows::HostScreens> screens_;
  const std::span<const app::dispatch::Command> groups_[1] = {app::host_window_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(HostWindows, TheSessionGlowFramesEveryMonitor) {
  desk_->screens.push_back(monitor("third", {3840, 0, 1280, 1024}, {3840, 0, 1280, 1024}));
  enter_session();
  ASSERT_EQ(desk_->named("glow-"), (std::vector<std::string>{"glow-0", "glow-1", "glow-2"}));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& w = desk_->windows.at("glow-" + std::to_string(i));
    const auto& m = desk_->screens[i].geometry;
    EXPECT_EQ(w.spec.url, i == 0 ? "glow?main=1" : "glow");
    EXPECT_EQ(std::pair(w.at.x, w.at.y), std::pair(m.x, m.y));
    EXPECT_EQ(std::pair(w.size.width, w.size.height), std::pair(m.width, m.height));
    EXPECT_TRUE(w.visible && w.click_through && w.spec.always_on_top && w.spec.skip_taskbar && w.spec.transparent);
    EXPECT_FALSE(w.spec.focus || w.spec.decorations);
    EXPECT_FALSE(w.shape) << "a composited desk shows the page's own transparency";
    EXPECT_FALSE(w.colour);
  }
  host_sends(HostEvent::SessionEnded{"bye", {}});
  EXPECT_TRUE(desk_->named("glow-").empty());

  state_->settings.lock()->session_glow = false;
  enter_session();
  EXPECT_TRUE(desk_->named("glow-").empty()) << "the setting is off";
}

// Without a compositing manager the transparent part of a window paints black: each glow window
// is cut to its frame band, and glow-0 also to its notice card while notices are pending. What
// the band shows of the window's ground is the frame's colour.
TEST_F(HostWindows, WithoutCompositingTheGlowIsCutToItsFrame) {
  desk_->composited_desk = false;
  enter_session();
  const auto cut = [&](const std::string& label) { return desk_->windows.at(label).shape.value_or(std::vector<Rect>{}); };
  for (const char* label : {"glow-0", "glow-1"}) {
    const auto& c = desk_->windows.at(label).colour;
    ASSERT_TRUE(c) << label;
    EXPECT_EQ(std::tuple(std::lround(c->red * 255), std::lround(c->green * 255), std::lround(c->blue * 255), c->alpha),
              std::tuple(20L, 184L, 166L, 1.0))
        << label;
  }
  const std::vector<Rect> band = {{0, 0, 1920, 40}, {0, 1040, 1920, 40}, {0, 0, 40, 1080}, {1880, 0, 40, 1080}};
  EXPECT_EQ(cut("glow-0"), band);
  EXPECT_EQ(cut("glow-1"), band);
  host_sends(errand("install"));
  auto with_card = band;
  with_card.push_back({1580, 20, 320, 280});
  EXPECT_EQ(cut("glow-0"), with_card);
  EXPECT_EQ(cut("glow-1"), band);
  pass(std::chrono::seconds(6));
  EXPECT_EQ(cut("glow-0"), band) << "the notices are over";
}

TEST_F(HostWindows, AnErrandOpensTheGlowAndTheNewestThreeNoticesStay) {
  host_sends(errand("install"));
  EXPECT_EQ(desk_->named("glow-"), (std::vector<std::string>{"glow-0", "glow-1"}));
  EXPECT_TRUE(desk_->events("glow-notice").empty()) << "the new page asks for the notices itself";
  const auto first = call("glow_notices");
  ASSERT_EQ(first.body.size(), 1u);
  EXPECT_EQ(first.body[0], json::parse(R"({"viewer":"Ann","id":"123-456-789","action":"install","program":null})"));

  host_sends(errand("fetch"), errand("put"), errand("delete"));
  EXPECT_EQ(desk_->events("glow-notice").size(), 3u);
  std::vector<std::string> actions;
  for (const auto& n : call("glow_notices").body) actions.push_back(n["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"fetch", "put", "delete"}));
}

TEST_F(HostWindows, TheGlowClearsSixSecondsAfterTheLastErrand) {
  host_sends(errand("install"));
  (void)call("glow_notices");  // the new page asks for the notices as it loads
  pass(std::chrono::seconds(3));
  host_sends(errand("fetch"));
  pass(std::chrono::seconds(3));
  EXPECT_TRUE(desk_->events("glow-clear").empty()) << "6 s after the first";
  EXPECT_FALSE(desk_->named("glow-").empty());
  pass(std::chrono::milliseconds(2999));
  EXPECT_TRUE(desk_->events("glow-clear").empty());
  pass(std::chrono::milliseconds(1));
  EXPECT_EQ(desk_->events("glow-clear"), std::vector<std::string>{"null"});
  EXPECT_TRUE(desk_->named("glow-").empty());
  EXPECT_EQ(call("glow_notices").body, json::array());
}

// A new glow page can first paint seconds after its window was shown: the notices' six seconds
// start when it has asked for them, and without it asking they go after half a minute.
TEST_F(HostWindows, TheNoticesHoldStartsWhenTheNewPageHasThem) {
  host_sends(errand("install"));
  pass(std::chrono::seconds(10));
  host_sends(errand("fetch"));  // while the page still loads
  pass(std::chrono::seconds(10));
  EXPECT_TRUE(desk_->events("glow-clear").empty()) << "the page has not shown them yet";
  std::vector<std::string> actions;
  for (const auto& n : call("glow_notices").body) actions.push_back(n["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"install", "fetch"}));
  pass(std::chrono::milliseconds(5999));
  EXPECT_TRUE(desk_->events("glow-clear").empty());
  pass(std::chrono::milliseconds(1));
  EXPECT_EQ(desk_->events("glow-clear"), std::vector<std::string>{"null"});
  EXPECT_TRUE(desk_->named("glow-").empty());

  // A page that never asks.
  host_sends(errand("put"));
  pass(std::chrono::milliseconds(29999));
  EXPECT_EQ(desk_->events("glow-clear").size(), 1u);
  pass(std::chrono::milliseconds(1));
  EXPECT_EQ(desk_->events("glow-clear").size(), 2u);
  EXPECT_TRUE(desk_->named("glow-").empty());
}

TEST_F(HostWindows, APendingNoticeKeepsTheGlowPastTheSession) {
  enter_session();
  host_sends(errand("install"));
  host_sends(HostEvent::SessionEnded{"bye", {}});
  EXPECT_EQ(desk_->named("glow-").size(), 2u) << "the notice's timer closes them";
  pass(std::chrono::seconds(6));
  EXPECT_TRUE(desk_->named("glow-").empty());

  // During a session the timer clears the notices but leaves the windows.
  enter_session();
  host_sends(errand("install"));
  pass(std::chrono::seconds(6));
  EXPECT_EQ(desk_->events("glow-clear").size(), 2u);
  EXPECT_EQ(desk_->named("glow-").size(), 2u);
}

TEST_F(HostWindows, TheChatWindowSitsInTheCornerOfTheSharedMonitor) {
  struct Case {
    const char* what;
    std::vector<Monitor> screens;
    std::optional<std::pair<std::int32_t, std::int32_t>> shared;
    std::pair<int, int> logical, physical;
  };
  const std::vector<Case> cases = {
      {"scale 2", {monitor("hidpi", {0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 2, true)}, std::nullopt, {1584, 764}, {3168, 1528}},
      {"shared right", two_monitors(), std::pair(1920, 0), {3504, 724}, {3504, 724}},
      {"shared origin on no monitor", two_monitors(), std::pair(5, 5), {1584, 724}, {1584, 724}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desk_->screens = c.screens;
    enter_session();
    host_sends(HostEvent::SharedDisplay{c.shared});
    EXPECT_EQ(call("host_chat_open").body, nullptr);
    ASSERT_TRUE(desk_->windows.contains("chat"));
    const auto& w = desk_->windows.at("chat");
    EXPECT_EQ(std::pair(w.spec.x.value_or(-1), w.spec.y.value_or(-1)), c.logical);
    EXPECT_EQ(std::pair(w.at.x, w.at.y), c.physical);
    EXPECT_TRUE(w.visible);
    // Not focused as it opens, but its reply field takes the keys once clicked.
    EXPECT_TRUE(!w.spec.focus && w.spec.focus_on_click);
    host_sends(HostEvent::SessionEnded{"bye", {}});
    pass(std::chrono::milliseconds(300));
    EXPECT_FALSE(desk_->windows.contains("chat"));
  }
  // A new shared display moves the open window.
  desk_->screens = two_monitors();
  enter_session();
  call("host_chat_open");
  host_sends(HostEvent::SharedDisplay{std::pair(1920, 0)});
  EXPECT_EQ(desk_->windows.at("chat").at.x, 3504);
}

TEST_F(HostWindows, TheChatWindowOpensOnlyInASession) {
  call("host_chat_open");
  host_sends(HostEvent::Chat{"hello"});
  EXPECT_FALSE(desk_->windows.contains("chat"));
  enter_session();
  host_sends(HostEvent::Chat{"hello"});
  EXPECT_TRUE(desk_->windows.contains("chat")) << "a line from the viewer opens it";
}

TEST_F(HostWindows, AClosedChatWindowGoesAfter300MsUnlessOpenedAgain) {
  enter_session();
  call("host_chat_open");
  // Closed, then opened within 300 ms: the same window, shown, and it stays.
  host_sends(HostEvent::SessionEnded{"bye", {}});
  EXPECT_FALSE(desk_->windows.at("chat").visible);
  pass(std::chrono::milliseconds(100));
  enter_session();
  call("host_chat_open");
  pass(std::chrono::milliseconds(500));
  ASSERT_TRUE(desk_->windows.contains("chat"));
  EXPECT_TRUE(desk_->windows.at("chat").visible);
  // Closed twice: only the second close's destroy acts.
  host_sends(HostEvent::SessionEnded{"bye", {}});
  pass(std::chrono::milliseconds(200));
  screens_->close_chat_window();
  settle();
  pass(std::chrono::milliseconds(150));
  EXPECT_TRUE(desk_->windows.contains("chat")) << "350 ms after the first close";
  pass(std::chrono::milliseconds(150));
  EXPECT_FALSE(desk_->windows.contains("chat"));
}

TEST_F(HostWindows, ChatLinesAreTrimmedAndTheNewest200Kept) {
  call("host_chat_send", {{"text", "   "}});
  EXPECT_TRUE(take("host-chat").empty());
  EXPECT_EQ(call("host_chat_state").body, json::array());

  call("host_chat_send", {{"text", " word "}});
  const auto sent = take("host-chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json::parse(R"({"mine":true,"text":"word","at":1700000000250})"));

  for (int i = 1; i <= 100; ++i) call("host_chat_send", {{"text", std::to_string(i)}});
  for (int i = 101; i <= 200; ++i) host_sends(HostEvent::Chat{std::to_string(i)});
  const auto lines = call("host_chat_state").body;
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front()["text"], "1") << "the 201st line pushed out the first";
  EXPECT_EQ(lines.back(), json::parse(R"({"mine":false,"text":"200","at":1700000000250})"));
}

TEST_F(HostWindows, TheVoiceSwitchReachesARunningHost) {
  state_->settings.lock()->mic_device = "mic-2";
  call("host_set_voice", {{"on", true}});
  EXPECT_TRUE(*state_->host_voice.lock());
  EXPECT_EQ(shared_->voice.value(), (core::host::VoiceSetting{true, "mic-2"}));
  call("host_set_voice", {{"on", false}});
  EXPECT_EQ(shared_->voice.value(), (core::host::VoiceSetting{false, "mic-2"}));
}

TEST_F(HostWindows, TheBadgeSitsTopCentreAndGrowsForAnAnalysis) {
  desk_->screens = {monitor("only", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true)};
  enter_session();
  host_sends(HostEvent::ViewerRecording{true});
  ASSERT_EQ(desk_->named("recording-"), std::vector<std::string>{"recording-1"});
  const auto& spec = desk_->windows.at("recording-1").spec;
  EXPECT_EQ(std::pair(spec.x.value_or(-1), spec.y.value_or(-1)), std::pair(810, 8));
  EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(300, 44));
  EXPECT_EQ(spec.url, "recording?since=1700000000250&ai=0");
  EXPECT_TRUE(spec.all_workspaces && spec.always_on_top && spec.skip_taskbar);
  EXPECT_FALSE(spec.content_protection);

  host_sends(HostEvent::ViewerAi{true});
  EXPECT_EQ(desk_->windows.at("recording-1").spec.height, 80);
  host_sends(HostEvent::ViewerRecording{true});
  EXPECT_EQ(desk_->named("recording-").size(), 1u) << "a second start only shows it";

  // Start, stop, start within 300 ms: a new label beside the vanishing badge.
  host_sends(HostEvent::ViewerRecording{false});
  pass(std::chrono::milliseconds(100));
  host_sends(HostEvent::ViewerRecording{true});
  EXPECT_EQ(desk_->named("recording-"), (std::vector<std::string>{"recording-1", "recording-2"}));
  EXPECT_EQ(desk_->windows.at("recording-2").spec.url, "recording?since=1700000000350&ai=1");
  EXPECT_EQ(desk_->windows.at("recording-2").spec.height, 80);
  pass(std::chrono::milliseconds(200));
  EXPECT_EQ(desk_->named("recording-"), std::vector<std::string>{"recording-2"});

  host_sends(HostEvent::SessionEnded{"bye", {}});
  pass(std::chrono::milliseconds(300));
  EXPECT_TRUE(desk_->named("recording-").empty());
}

TEST_F(HostWindows, PrivacyCoversEveryMonitorAndASecondTurnReplacesTheSet) {
  const auto [g1, shown1] = privacy_turn(true);
  EXPECT_TRUE(shown1);
  ASSERT_EQ(desk_->named("privacy-"), (std::vector<std::string>{"privacy-1-0", "privacy-1-1"}));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& w = desk_->windows.at("privacy-1-" + std::to_string(i));
    EXPECT_EQ(std::pair(w.at.x, w.size.width), std::pair(desk_->screens[i].geometry.x, 1920));
    EXPECT_TRUE(w.visible && w.click_through && w.spec.always_on_top);
    EXPECT_FALSE(w.spec.transparent);
    ASSERT_TRUE(w.colour);
    EXPECT_EQ(std::tuple(w.colour->red, w.colour->green, w.colour->blue, w.colour->alpha), std::tuple(0.0, 0.0, 0.0, 1.0));
  }
  screens_->watch_privacy_screens(g1);
  settle();
  const auto [g2, shown2] = privacy_turn(true);
  EXPECT_TRUE(shown2);
  EXPECT_EQ(desk_->named("privacy-"), (std::vector<std::string>{"privacy-2-0", "privacy-2-1"}));
  // The first watcher sees the generation moved on and ends without acting on a change.
  desk_->screens.push_back(monitor("third", {3840, 0, 1280, 1024}, {3840, 0, 1280, 1024}));
  pass(std::chrono::seconds(1));
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_EQ(desk_->named("privacy-").size(), 2u);
  EXPECT_GT(g2, g1);

  const auto [g3, shown3] = privacy_turn(false);
  EXPECT_FALSE(shown3);
  EXPECT_GT(g3, g2);
  EXPECT_TRUE(desk_->named("privacy-").empty());
}

TEST_F(HostWindows, TheWatcherRebuildsOnAChangedLayoutOnly) {
  LogCapture logs;
  host_sends(HostEvent::Privacy{true});
  EXPECT_EQ(take("host-privacy"), std::vector<json>{true});
  EXPECT_EQ(desk_->named("privacy-").size(), 2u);
  std::reverse(desk_->screens.begin(), desk_->screens.end());
  pass(std::chrono::seconds(2));
  EXPECT_EQ(desk_->named("privacy-"), (std::vector<std::string>{"privacy-1-0", "privacy-1-1"})) << "the same monitors";

  desk_->screens.push_back(monitor("third", {3840, 0, 1280, 1024}, {3840, 0, 1280, 1024}));
  pass(std::chrono::seconds(1));
  EXPECT_EQ(desk_->named("privacy-"), (std::vector<std::string>{"privacy-2-0", "privacy-2-1", "privacy-2-2"}));
  EXPECT_TRUE(logs.contains("[privacy] screens changed: 2 -> 3"));

  host_sends(HostEvent::SessionEnded{"bye", {}});
  EXPECT_TRUE(desk_->named("privacy-").empty());
  pass(std::chrono::seconds(1));
  EXPECT_EQ(clock_.sleepers(), 0u) << "the watcher has ended";
}

TEST_F(HostWindows, ACoverThatFailsLeavesTheOthersUp) {
  desk_->screens.push_back(monitor("third", {3840, 0, 1280, 1024}, {3840, 0, 1280, 1024}));
  desk_->refused = {"privacy-1-1"};
  const auto [g, shown] = privacy_turn(true);
  EXPECT_FALSE(shown);
  EXPECT_EQ(desk_->named("privacy-"), (std::vector<std::string>{"privacy-1-0", "privacy-1-2"}));

  desk_->screens.clear();
  EXPECT_FALSE(privacy_turn(true).second) << "no monitor, no cover";
}

TEST_F(HostWindows, ARebuildThatLeavesAMonitorBareIsReportedLost) {
  LogCapture logs;
  host_sends(HostEvent::Privacy{true});
  auto [tx, rx] = base::Oneshot<bool>::make();
  *shared_->privacy_answer.lock() = std::move(tx);
  desk_->screens.push_back(monitor("third", {3840, 0, 1280, 1024}, {3840, 0, 1280, 1024}));
  desk_->refused = {"privacy-2-2"};
  pass(std::chrono::seconds(1));
  EXPECT_TRUE(logs.contains("[privacy] a new screen could not be covered"));
  EXPECT_EQ(rx.try_recv(), std::optional<bool>(false));
  EXPECT_EQ(desk_->named("privacy-"), (std::vector<std::string>{"privacy-2-0", "privacy-2-1"}));
  pass(std::chrono::seconds(1));
  EXPECT_EQ(clock_.sleepers(), 0u) << "watching stops";
}

TEST(HostWindowLabels, StalePrivacyWindowsAndLayouts) {
  using app::host_windows::stale_privacy_windows;
  const std::vector<std::string> labels = {"main", "privacy-", "privacy-1-0", "privacy-2-0", "privacy-12-0", "glow-0"};
  EXPECT_EQ(stale_privacy_windows(labels, "privacy-1-"), (std::vector<std::string>{"privacy-", "privacy-2-0", "privacy-12-0"}));
  EXPECT_EQ(stale_privacy_windows(labels, std::nullopt).size(), 4u);
  EXPECT_TRUE(app::host_windows::is_glow_label("glow-0"));
  EXPECT_FALSE(app::host_windows::is_glow_label("glowing"));
  EXPECT_FALSE(app::host_windows::screens_changed({}, {}));
  EXPECT_TRUE(app::host_windows::screens_changed({{0, 0, 10, 10}}, {{0, 0, 10, 10}, {0, 0, 10, 10}}));
}

}  // namespace

// The viewer's connect commands with a scripted connection and recorded sounds on a virtual
// clock: when an attempt answers and which tones it plays, cancellation by a newer attempt, a
// cancel or an abandon, the screening of an attempt, the saved password, and the report.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"
#include "app/testing/command_client.hpp"
#include "app/program/version.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/connect_report.hpp"
#include "app/sound/tones.hpp"
#include "base/clock.hpp"
#include "core/services/desktop/device_name.hpp"
#include "proto/secure.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using core::audio::Tone;
using core::viewer::ViewerHandle;
using tl_test::CommandClient;

// A sound the fake sound layer started: what it was and whether it has been stopped.
struct Played {
  std::string what;  // "dial <digits>" or the tone's name
  core::audio::StopFlag flag;
  [[nodiscard]] bool stopped() const { return flag->load(); }
};

class ConnectCommands : public tl_test::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->executors = {io_.get_executor(), &blocking_};
    state_->clock = &clock_;
    state_->audio.dial = [this](std::string_view digits, Tone, float) {
      return sound("dial " + std::string(digits));
    };
    state_->audio.play = [this](Tone tone, core::audio::StopFlag, bool, float) {
      return sound(std::string(tone.debug()));
    };
    state_->viewer_core = [this](core::viewer::EventSender, core::viewer::ConnectOptions o)
        -> base::Task<base::Result<ViewerHandle>> {
      passwords_.push_back(o.password);
      auto wait = clock_.sleep(fail_after_);
      co_await std::move(wait);
      co_return base::fail(base::Error(proto::secure::make_error_code(failure_)));
    };
    ASSERT_TRUE(app_.manage(state_));
    hub_ = std::make_shared<app::shell::ChannelHub>(nullptr);
    hub_->sink = [this](const std::string& r) {
      std::lock_guard l(mutex_);
      records_.push_back(r);
    };
  }

  void poll() {
    io_.restart();
    io_.poll();
  }
  core::audio::Ringer sound(std::string what) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    played_.push_back({std::move(what), flag});
    return core::audio::Ringer(flag, base::Thread{});
  }

  static json connect_args(std::string id, std::uint32_t token = 1) {
    return json{{"id", std::move(id)},
                {"password", "secret"},
                {"remember", false},
                {"settings", {{"max_height", 1080}, {"fps", 30}, {"bitrate_kbps", 8000}}},
                {"events", {{"__channel", 7u}}},
                {"videoToken", token}};
  }
  CommandClient::Sent start(const std::string& name, json args) {
    auto sent = CommandClient::make(name, std::move(args));
    sent.state->hub = hub_;
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    poll();
    return sent;
  }
  tl_test::CommandAnswer call(const std::string& name, json args = json::object()) {
    auto sent = start(name, std::move(args));
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  // Runs the virtual time on in steps of 10 ms until `sent` is answered; the answer and the
  // time it took.
  std::pair<tl_test::CommandAnswer, base::Clock::Duration> settle(const CommandClient::Sent& sent) {
    const auto started = clock_.now();
    for (int i = 0; i < 100'000; ++i) {
      poll();
      if (auto a = CommandClient::answer_of(sent)) return {*a, clock_.now() - started};
      clock_.advance(10ms);
    }
    ADD_FAILURE() << "no answer";
    return {};
  }
  [[nodiscard]] std::vector<std::string> sounds() const {
    std::vector<std::string> out;
    for (const auto& p : played_) out.push_back(p.what);
    return out;
  }

  base::VirtualClock clock_;
  // The blocking work of the state's commands.
  asio::thread_pool blocking_{2};
  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"connect-commands-test"}};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<app::shell::ChannelHub> hub_;
  std::mutex mutex_;
  std::vector<std::string> records_;
  std::vector<Played> played_;
  std::vector<std::optional<std::string>> passwords_;
  base::Clock::Duration fail_after_ = 200ms;
  proto::secure::AuthError failure_ = proto::secure::AuthError::Busy;
  const std::span<const app::dispatch::Command> groups_[1] = {app::connect_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(ConnectCommands, FailureSettlesAtTheDialDeadline) {
  struct Case {
    const char* name;
    std::string id;
    bool call_sounds = true;
    bool dial_tones = true;
    bool grant = false;
    bool program = false;
    base::Clock::Duration answer;
    std::vector<std::string> sounds;
  };
  const std::vector<Case> cases = {
      {"nine digits", "123-456-789", true, true, false, false, 1680ms, {"dial 123456789", "Busy"}},
      {"leading zero", "012345678", true, true, false, false, 1530ms, {"dial 12345678", "Busy"}},
      {"dial tones off", "123456789", true, false, false, false, 330ms, {"dial ", "Busy"}},
      {"call sounds off", "123456789", false, true, false, false, 200ms, {}},
      {"grant", "123456789", true, true, true, false, 200ms, {}},
      {"program", "123456789", true, true, false, true, 1680ms, {"Busy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = state_->settings.lock();
      s->call_sounds = c.call_sounds;
      s->dial_tones = c.dial_tones;
    }
    state_->cooldown.lock()->reset();
    played_.clear();
    auto args = connect_args(c.id);
    args["grant"] = c.grant;
    args["program"] = c.program;
    auto sent = start("viewer_connect", args);
    const auto [answer, took] = settle(sent);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "busy");
    EXPECT_GE(took, c.answer);
    EXPECT_LT(took, c.answer + 20ms);
    EXPECT_EQ(sounds(), c.sounds);
    if (!c.sounds.empty() && c.sounds.front().starts_with("dial")) {
      EXPECT_TRUE(played_.front().stopped()) << "the dial tone ends when the attempt settles";
    }
    if (!c.sounds.empty()) {
      EXPECT_FALSE(played_.back().stopped()) << "the busy tone plays out";
    }
  }
}

TEST_F(ConnectCommands, ANewerAttemptCancelsTheFirst) {
  fail_after_ = 10s;
  auto first = start("viewer_connect", connect_args("123456789", 1));
  ASSERT_EQ(played_.size(), 1u);
  auto second = start("viewer_connect", connect_args("987654321", 2));
  const auto [answer, took] = settle(first);
  EXPECT_EQ(answer.body, "cancelled");
  EXPECT_LT(took, 100ms);
  EXPECT_TRUE(played_[0].stopped());
  ASSERT_EQ(played_.size(), 2u);
  EXPECT_FALSE(played_[1].stopped()) << "the second attempt still dials";
  EXPECT_EQ(state_->video_out.lock()->value().token, 2u);

  const auto [later, _] = settle(second);
  EXPECT_EQ(later.body, "busy");
  EXPECT_EQ(state_->cooldown.lock()->seconds_left(clock_.now()), 0u) << "one counted failure only";
}

TEST_F(ConnectCommands, CancelWhileDiallingLeavesNoTraceOfTheAttempt) {
  LogCapture log;
  fail_after_ = 10s;
  failure_ = proto::secure::AuthError::WrongPassword;
  for (int i = 0; i < 2; ++i) {
    auto sent = start("viewer_connect", connect_args("123456789"));
    ASSERT_FALSE(played_.empty());
    EXPECT_TRUE(call("viewer_cancel_connect").ok);
    const auto [answer, _] = settle(sent);
    EXPECT_EQ(answer.body, "cancelled");
    EXPECT_TRUE(played_.back().stopped());
  }
  EXPECT_EQ(sounds(), (std::vector<std::string>{"dial 123456789", "dial 123456789"})) << "no busy tone";
  EXPECT_FALSE(log.contains("[diag] connect")) << "no report for a cancelled attempt";
  // Counted, the third failure would have started a wait.
  state_->cooldown.lock()->failed(clock_.now());
  EXPECT_EQ(state_->cooldown.lock()->seconds_left(clock_.now()), 0u);
}

TEST_F(ConnectCommands, AbandonMatchesOnlyTheCurrentToken) {
  fail_after_ = 10s;
  auto sent = start("viewer_connect", connect_args("123456789", 5));
  EXPECT_TRUE(call("viewer_abandon", {{"token", 4}}).ok);
  poll();
  EXPECT_FALSE(CommandClient::answer_of(sent).has_value()) << "a foreign token changes nothing";
  EXPECT_FALSE(played_.back().stopped());
  EXPECT_TRUE(call("viewer_abandon", {{"token", 5}}).ok);
  const auto [answer, _] = settle(sent);
  EXPECT_EQ(answer.body, "cancelled");
  EXPECT_TRUE(played_.back().stopped());
  EXPECT_FALSE(state_->video_out.lock()->has_value());
}

TEST_F(ConnectCommands, ScreeningChangesNothing) {
  fail_after_ = 10s;
  auto running = start("viewer_connect", connect_args("123456789", 3));
  const auto attempt = state_->connect_attempt.load();
  EXPECT_EQ(call("viewer_connect", connect_args("12-34")).body, "invalid_id");
  for (int i = 0; i < 3; ++i) state_->cooldown.lock()->failed(clock_.now());
  EXPECT_EQ(call("viewer_connect", connect_args("123456789", 4)).body, "cooldown");
  EXPECT_EQ(state_->connect_attempt.load(), attempt);
  EXPECT_EQ(state_->video_out.lock()->value().token, 3u);
  EXPECT_FALSE(CommandClient::answer_of(running).has_value());

  // A reconnect grant passes the wait and connects.
  auto args = connect_args("123456789", 6);
  args["grant"] = true;
  auto granted = start("viewer_connect", args);
  EXPECT_EQ(passwords_.size(), 2u);
  EXPECT_EQ(settle(running).first.body, "cancelled");
  EXPECT_EQ(settle(granted).first.body, "busy");
}

TEST_F(ConnectCommands, SavedPasswordIsUsedAndDroppedWhenWrong) {
  app::RecentDevice d;
  d.id = 123456789;
  d.key = "K";
  d.password = "pw";
  state_->recent.lock()->push_back(d);
  failure_ = proto::secure::AuthError::WrongPassword;
  auto args = connect_args("123456789");
  args["password"] = nullptr;
  args["remember"] = true;
  auto sent = start("viewer_connect", args);
  const auto [answer, _] = settle(sent);
  ASSERT_EQ(passwords_.size(), 1u);
  EXPECT_EQ(passwords_[0], std::optional<std::string>("pw"));
  EXPECT_EQ(answer.body, "saved_password_wrong");
  EXPECT_FALSE(state_->recent.lock()->front().password.has_value());
}

// The password kept for the device once the host greets: a typed one with "remember". An empty
// one counts as none typed: the saved password is used and stays, and without one nothing is
// kept (an empty saved password would be sent as a wrong password next time).
TEST_F(ConnectCommands, ATypedPasswordIsKeptOnceTheHostGreets) {
  state_->viewer_core = [this](core::viewer::EventSender events, core::viewer::ConnectOptions o)
      -> base::Task<base::Result<ViewerHandle>> {
    passwords_.push_back(o.password);
    core::viewer::emit(events, core::viewer::event::Hello{"box", "linux", "K"});
    co_return base::fail(base::Error(proto::secure::make_error_code(proto::secure::AuthError::Rejected)));
  };
  const struct {
    const char* name;
    json typed;
    bool remember;
    std::optional<std::string> saved, sent, kept;
  } cases[] = {
      {"typed, remembered", "secret", true, std::nullopt, "secret", "secret"},
      {"typed over a saved one", "new", true, "old", "new", "new"},
      {"typed, not remembered", "secret", false, std::nullopt, "secret", std::nullopt},
      {"typed, not remembered, with a saved one", "secret", false, "old", "secret", "old"},
      {"null, with a saved one", nullptr, true, "old", "old", "old"},
      {"empty, with a saved one", "", true, "old", "old", "old"},
      {"empty, without a saved one", "", true, std::nullopt, std::nullopt, std::nullopt},
      {"empty, not remembered", "", false, std::nullopt, std::nullopt, std::nullopt},
  };
  std::uint32_t token = 1;
  for (const auto& c : cases) {
    passwords_.clear();
    state_->cooldown.lock()->reset();
    state_->recent.lock()->clear();
    if (c.saved) {
      app::RecentDevice d;
      d.id = 123456789;
      d.key = "K";
      d.password = c.saved;
      state_->recent.lock()->push_back(d);
    }
    auto args = connect_args("123456789", token++);
    args["password"] = c.typed;
    args["remember"] = c.remember;
    EXPECT_EQ(settle(start("viewer_connect", args)).first.body, "rejected") << c.name;
    poll();
    EXPECT_EQ(passwords_, std::vector<std::optional<std::string>>{c.sent}) << c.name;
    const auto recent = *state_->recent.lock();
    ASSERT_EQ(recent.size(), 1u) << c.name << ": the greeting host is in the list";
    EXPECT_EQ(recent.front().password, c.kept) << c.name;
  }
}

// Hosts see this machine by its pretty name; without one, by its host name.
TEST_F(ConnectCommands, HostsSeeThePrettyName) {
  std::vector<std::string> names;
  state_->viewer_core = [&names](core::viewer::EventSender, core::viewer::ConnectOptions o)
      -> base::Task<base::Result<ViewerHandle>> {
    names.push_back(o.name);
    co_return base::fail(base::Error(proto::secure::make_error_code(proto::secure::AuthError::Busy)));
  };
  const auto host_name = core::device_name::clean(core::device_name::system_host_name().value_or(""));
  const struct {
    std::optional<std::string> machine_info;  // none: no file
    std::string name;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Ana's laptop\"\n", "Ana's laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=Reception\\ desk\n", "Reception desk"},
      {"PRETTY_HOSTNAME=\n", ""},  // present and empty: says nothing, and the host name is not asked
      {"CHASSIS=laptop\n", host_name},
      {std::nullopt, host_name},
  };
  std::uint32_t token = 1;
  for (const auto& c : cases) {
    names.clear();
    state_->cooldown.lock()->reset();
    const auto file = dir_ / ("machine-info-" + std::to_string(token));
    if (c.machine_info) put(file, *c.machine_info);
    state_->machine_info = file;
    EXPECT_EQ(settle(start("viewer_connect", connect_args("123456789", token++))).first.body, "busy");
    EXPECT_EQ(names, std::vector<std::string>{c.name}) << c.machine_info.value_or("(no file)");
  }
}

// Whether the host follows the screens is the page's answer, whatever quality the defaults hold.
TEST_F(ConnectCommands, TheOpeningSizesToTheScreensAsThePageAsks) {
  std::vector<bool> sized;
  state_->viewer_core = [&sized](core::viewer::EventSender, core::viewer::ConnectOptions o)
      -> base::Task<base::Result<ViewerHandle>> {
    sized.push_back(o.auto_size);
    co_return base::fail(base::Error(proto::secure::make_error_code(proto::secure::AuthError::Busy)));
  };
  const struct {
    std::string quality;  // the viewer defaults'
    json auto_size;       // the page's; null: not sent
    bool sized;
  } cases[] = {
      {"source", true, true},
      {"source", nullptr, false},
      {"balanced", true, true},  // the page fell back to "source" or the user chose it since
      {"source", false, false},
  };
  std::uint32_t token = 1;
  for (const auto& c : cases) {
    sized.clear();
    state_->cooldown.lock()->reset();
    state_->settings.lock()->viewer.quality = c.quality;
    auto args = connect_args("123456789", token++);
    if (!c.auto_size.is_null()) args["autoSize"] = c.auto_size;
    EXPECT_EQ(settle(start("viewer_connect", args)).first.body, "busy");
    EXPECT_EQ(sized, std::vector<bool>{c.sized}) << c.quality << " " << c.auto_size.dump();
  }
}

TEST_F(ConnectCommands, PageHearsTheSessionsEventsThroughItsPump) {
  state_->viewer_core = [](core::viewer::EventSender events, core::viewer::ConnectOptions)
      -> base::Task<base::Result<ViewerHandle>> {
    core::viewer::emit(events, core::viewer::event::ShownClosed{});
    core::viewer::emit(events, core::viewer::event::Closed{"host_disconnected"});
    co_return base::fail(base::Error(proto::secure::make_error_code(proto::secure::AuthError::Rejected)));
  };
  auto sent = start("viewer_connect", connect_args("123456789"));
  EXPECT_EQ(settle(sent).first.body, "rejected");
  poll();
  std::lock_guard l(mutex_);
  EXPECT_EQ(records_, (std::vector<std::string>{R"([7,0,{"kind":"shownClosed"}])",
                                                 R"([7,0,{"kind":"closed","reason":"host_disconnected"}])"}));
}

TEST_F(ConnectCommands, TonesBelongToTheirAttempt) {
  auto& st = *state_;
  const auto n = st.next_attempt();
  app::start_busy(st, n, [this] { return sound("dial 1"); });
  app::stop_busy(st, n - 1);
  EXPECT_FALSE(played_.back().stopped()) << "an earlier number leaves the tone";
  app::stop_busy(st, n);
  EXPECT_TRUE(played_.back().stopped());

  // A cancel while the sound starts: stopped at once and not kept.
  const auto m = st.next_attempt();
  app::start_busy(st, m, [this, &st, m] {
    auto r = sound("dial 2");
    st.connect_generation.modify([m](std::uint64_t& g) { g = m; });
    return r;
  });
  EXPECT_TRUE(played_.back().stopped());
  EXPECT_FALSE(st.busy_tone.lock()->ringer.has_value());
  // A cancelled attempt starts nothing.
  app::start_busy(st, m, [this] { return sound("dial 3"); });
  EXPECT_EQ(played_.size(), 2u);
}

TEST(ConnectReport, SortedKeysNullForPhasesThatNeverRan) {
  base::VirtualClock clock;
  core::route::diag::ConnectTrace trace(clock);
  clock.advance(120ms);
  trace.enter(core::route::diag::introduce);
  clock.advance(30ms);
  trace.enter(core::route::diag::direct);
  trace.set_route(core::route::diag::route_direct);
  clock.advance(45ms);
  trace.enter(core::route::diag::handshake);
  clock.advance(5ms);
  auto report = trace.finish("wrong_password");
  ASSERT_TRUE(report.has_value());
  const auto text = app::report_json(*report).dump();
  EXPECT_EQ(text, std::string(R"({"approvalMs":null,"directMs":45,"firstFrameMs":null,"handshakeMs":5,)") +
                      R"("introduceMs":30,"os":"linux","outcome":"wrong_password","relayError":null,"relayMs":null,)" +
                      R"("retried":false,"route":"direct","serverMs":120,"stage":"handshake","totalMs":200,)" +
                      R"("unattended":false,"version":")" + app::version + R"("})");
}

}  // namespace

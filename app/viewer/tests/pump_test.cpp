// The viewer event pump against a scripted session on a virtual clock: the greeting and its
// entry, the progress limit, the end of a session with and without its greeting, a session
// whose events stop without an end, a page that fails, and the chat lines to the host.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/viewer/tests/viewer_pump_fixture.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/pump.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace ev = core::viewer::event;
namespace tu = core::files::transfer_update;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

class ViewerPump : public tl_test::ViewerPumpTest {};

TEST_F(ViewerPump, TwoGreetingsGiveTwoHellosAndOneEntry) {
  auto s = start(1, 5, "typed");
  emit(s, ev::Permissions{proto::Permissions{true, true, false, false, false, false}});
  emit(s, hello("desk"));
  clock_.advance(5s);
  emit(s, hello("desk"));
  const auto sent = events();
  ASSERT_EQ(kinds(), (Strings{"permissions", "hello", "hello"}));
  EXPECT_EQ(sent[1], (json{{"kind", "hello"}, {"hostName", "desk"}, {"os", "linux"}, {"fingerprint", "FP-1"},
                           {"historyStarted", 1'700'000'000}}));
  EXPECT_EQ(sent[2]["historyStarted"], 1'700'000'005);

  const auto history = history_file();
  ASSERT_EQ(history.size(), 1u);
  const auto& entry = history[0];
  EXPECT_EQ(entry["direction"], "outgoing");
  EXPECT_EQ(entry["peerId"], host_id);
  EXPECT_EQ(entry["peerName"], "desk");
  EXPECT_EQ(entry["started"], 1'700'000'000) << "the first greeting's time stays";
  EXPECT_TRUE(entry["ended"].is_null());
  EXPECT_EQ(entry["permissions"]["control"], true) << "granted before the greeting, kept for the entry";
  EXPECT_EQ(*state_->viewer_entry.lock(), entry["id"].get<std::uint64_t>());

  auto recent = state_->recent.lock();
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ(recent->front().id, host_id);
  EXPECT_EQ(recent->front().key, "FP-1");
  EXPECT_EQ(recent->front().password, std::optional<std::string>("typed"));
}

TEST_F(ViewerPump, ProgressIsSpacedOtherStatesAlwaysPass) {
  auto s = start();
  clock_.advance(200ms);
  emit(s, ev::Transfer{tu::Progress{1, 100}, true});
  clock_.advance(100ms);
  emit(s, ev::Transfer{tu::Progress{2, 50}, false});
  emit(s, ev::Transfer{tu::Started{3, "c", 9}, false});
  emit(s, ev::Transfer{tu::Failed{3, "disk full"}, false});
  emit(s, ev::Transfer{tu::Finished{4, std::nullopt}, true});
  clock_.advance(50ms);
  emit(s, ev::Transfer{tu::Progress{2, 60}, false});
  Strings states;
  std::vector<std::uint32_t> ids;
  for (const auto& e : events()) {
    states.push_back(e["state"]);
    ids.push_back(e["id"]);
  }
  EXPECT_EQ(states, (Strings{"progress", "started", "failed", "finished", "progress"}));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 3, 4, 2}));
  EXPECT_EQ(history_told(), 0) << "a transfer without an entry, or unseen start, changes no history";
}

TEST_F(ViewerPump, EndBeforeTheGreetingSendsClosedAndTheReportOnly) {
  LogCapture log;
  auto s = start(4, 9);
  auto trace = std::make_shared<core::route::diag::ConnectTrace>(clock_);
  *state_->connect_trace.lock() = std::pair{std::uint64_t{4}, trace};
  base::Channel<std::string> chat;
  *state_->viewer_chat.lock() = std::pair{std::uint32_t{9}, chat};
  emit(s, ev::AwaitingApproval{});
  emit(s, ev::Closed{"rejected"});
  emit(s, ev::Chat{"after the end"});
  EXPECT_EQ(texts(), (Strings{R"({"kind":"awaitingApproval"})", R"({"kind":"closed","reason":"rejected"})"}));
  EXPECT_EQ(sounds_, Strings{"Disconnected"});
  EXPECT_TRUE(log.contains(R"("outcome":"rejected")"));
  EXPECT_FALSE(state_->connect_trace.lock()->has_value());
  EXPECT_FALSE(state_->viewer_chat.lock()->has_value()) << "the session's chat slot is given up";
  EXPECT_TRUE(history_file().is_null()) << "no entry without a greeting";
  EXPECT_EQ(history_told(), 0);
}

TEST_F(ViewerPump, AnotherSessionsTraceAndChatStay) {
  auto s = start(4, 9);
  auto trace = std::make_shared<core::route::diag::ConnectTrace>(clock_);
  *state_->connect_trace.lock() = std::pair{std::uint64_t{5}, trace};
  *state_->viewer_chat.lock() = std::pair{std::uint32_t{10}, base::Channel<std::string>{}};
  emit(s, ev::Closed{"host_disconnected"});
  EXPECT_TRUE(state_->connect_trace.lock()->has_value());
  EXPECT_TRUE(state_->viewer_chat.lock()->has_value());
}

TEST_F(ViewerPump, EventsEndingWithoutClosedEndNothingElse) {
  LogCapture log;
  auto s = start(2, 5);
  auto trace = std::make_shared<core::route::diag::ConnectTrace>(clock_);
  *state_->connect_trace.lock() = std::pair{std::uint64_t{2}, trace};
  *state_->viewer_chat.lock() = std::pair{std::uint32_t{5}, base::Channel<std::string>{}};
  emit(s, hello());
  emit(s, ev::Chat{"bye"});
  s.events.close();
  poll();
  EXPECT_EQ(kinds(), (Strings{"hello", "chat"}));
  EXPECT_TRUE(sounds_.empty());
  EXPECT_FALSE(log.contains("[diag] connect"));
  EXPECT_TRUE(state_->viewer_chat.lock()->has_value());
  EXPECT_TRUE(history_file()[0]["ended"].is_null());
}

TEST_F(ViewerPump, APageFailureLosesOnlyThatEvent) {
  auto s = start();
  emit(s, ev::Chat{"one"});
  {
    std::lock_guard l(hub_->mutex);
    hub_->open = false;
  }
  emit(s, ev::Chat{"lost: the page has gone"});
  {
    std::lock_guard l(hub_->mutex);
    hub_->open = true;
  }
  emit(s, ev::Cursor{std::numeric_limits<float>::quiet_NaN(), 0.5f, true});
  emit(s, ev::Chat{"two"});
  emit(s, ev::Closed{"closed_by_viewer"});
  EXPECT_EQ(texts(), (Strings{R"({"kind":"chat","text":"one"})", R"({"kind":"chat","text":"two"})",
                              R"({"kind":"closed","reason":"closed_by_viewer"})"}));
}

TEST_F(ViewerPump, ChatLinesGoOnlyToTheRunningSession) {
  base::Channel<std::string> chat;
  *state_->viewer_chat.lock() = std::pair{std::uint32_t{5}, chat};
  struct Case {
    std::uint32_t token;
    std::string text;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {5, "  hi there \t", "hi there"},
      {5, " \t \n", std::nullopt},
      {4, "to an ended session", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    app::viewer_chat(*state_, c.token, c.text);
    EXPECT_EQ(chat.try_recv(), c.sent);
  }
  app::clear_viewer_chat(*state_, 5);
  app::viewer_chat(*state_, 5, "late");
  EXPECT_EQ(chat.try_recv(), std::nullopt);
}

}  // namespace

// The AI commands as a page calls them through the dispatcher: storing pictures on a virtual
// clock, forgetting, the flag, sign-out, and the summary request against the account-lab.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/account/sign_in.hpp"
#include "app/account/team.hpp"
#include "app/ai/commands.hpp"
#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/account_lab_fixture.hpp"
#include "app/testing/command_client.hpp"
#include "base/clock.hpp"
#include "testing/log_capture.hpp"
#include "tools/account-lab/ai_summary.hpp"

namespace {

using json = nlohmann::json;
using tl_test::CommandAnswer;
using tl_test::CommandClient;
using namespace std::chrono_literals;

constexpr const char* token = "tok-S3CRET";
constexpr std::uint64_t host = 123456789;

std::string jpeg(std::size_t size, char fill = 'A') { return "/9j/" + std::string(size - 4, fill); }

class AiCommands : public tl_test::AccountLabTest {
protected:
  static const app::dispatch::Table& table() {
    static const std::span<const app::dispatch::Command> groups[] = {app::ai_commands(), app::sign_in_commands()};
    static const app::dispatch::Table t(groups);
    return t;
  }

  void SetUp() override {
    AccountLabTest::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    // Requests end after 3 s in place of the summary's 150 s.
    app::account::attach(*state_, client(0.02));
    state_->clock = &clock_;
    ASSERT_TRUE(app_.manage(state_));
  }
  void TearDown() override {
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find("/9j/"), std::string::npos) << line;
    }
    state_.reset();
    AccountLabTest::TearDown();
  }

  void sign_in(std::string email, bool ai = true) {
    auto a = state_->account.lock();
    a->email = std::move(email);
    a->token = token;
    a->ai_summary = ai;
  }

  CommandAnswer call(std::string name, json args = json::object()) {
    auto sent = CommandClient::make(std::move(name), std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table(), runtime_.executor(), app_, sent.call));
    for (int i = 0; i < 6000; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (auto a = CommandClient::answer_of(sent)) return *a;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no answer";
    return {};
  }
  // `ai_frame` for `host` at `at`; "" when stored, else the refusal.
  std::string frame(std::int64_t at, std::string picture, std::string peer = std::to_string(host)) {
    const auto a = call("ai_frame", {{"peerId", peer}, {"at", at}, {"jpeg", std::move(picture)}});
    if (a.ok) {
      EXPECT_EQ(a.body, nullptr);
      return "";
    }
    return a.body.get<std::string>();
  }
  std::vector<std::int64_t> stored(std::uint64_t h = host) {
    std::vector<std::int64_t> out;
    auto f = state_->ai_frames.lock();
    if (const auto it = f->frames.find(h); it != f->frames.end())
      for (const auto& p : it->second) out.push_back(p.wall);
    return out;
  }

  base::VirtualClock clock_;
  LogCapture log_;
  app::shell::Application app_{app::shell::Config{}, {"ai-commands-test"}};
  std::shared_ptr<app::AppState> state_;
};

TEST_F(AiCommands, WhatAFrameNeeds) {
  // Off, or signed out.
  EXPECT_EQ(frame(10, jpeg(8)), "ai_off");
  sign_in("me@x.y", false);
  EXPECT_EQ(frame(10, jpeg(8)), "ai_off");
  EXPECT_EQ(call("ai_enabled").body, false);
  state_->account.lock()->token.reset();
  state_->account.lock()->ai_summary = true;
  EXPECT_EQ(frame(10, jpeg(8)), "ai_off");
  EXPECT_EQ(call("ai_enabled").body, true);  // the flag alone
  sign_in("me@x.y");
  const struct {
    std::string peer, picture, refusal;
  } rows[] = {
      {"123-456-789", jpeg(8), "invalid_id"},
      {"", jpeg(8), "invalid_id"},
      {"123456789", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk", "invalid_frame"},
      {"123456789", "/9j/4AAQ\nSkZJRgABAQ==", "invalid_frame"},
      {"123456789", "/9j", "invalid_frame"},
      {"123456789", jpeg(app::ai::max_jpeg_size + 1), "invalid_frame"},
  };
  for (const auto& r : rows) EXPECT_EQ(frame(10, r.picture, r.peer), r.refusal) << r.picture.substr(0, 20);
  EXPECT_TRUE(state_->ai_frames.lock()->frames.empty());
  EXPECT_EQ(frame(10, jpeg(app::ai::max_jpeg_size)), "");
  EXPECT_EQ(frame(11, "/9j/", "+123456789"), "");
  EXPECT_EQ(stored(), (std::vector<std::int64_t>{10, 11}));
  // No address for the account: nothing can be kept for it.
  state_->account.lock()->email.reset();
  EXPECT_EQ(frame(12, jpeg(8)), "invalid_frame");
}

TEST_F(AiCommands, APasswordFieldOnTheHost) {
  sign_in("me@x.y");
  for (std::int64_t at : {990, 996, 999}) EXPECT_EQ(frame(at, jpeg(8)), "");
  state_->ai_frames.lock()->text_focus(host, 1, true, 1000, clock_.now());
  EXPECT_EQ(stored(), (std::vector<std::int64_t>{990}));
  EXPECT_EQ(frame(1003, jpeg(8)), "invalid_frame");
  state_->ai_frames.lock()->text_focus(host, 1, false, 1010, clock_.now());
  EXPECT_EQ(frame(1014, jpeg(8)), "invalid_frame");
  EXPECT_EQ(frame(1015, jpeg(8)), "");
  EXPECT_EQ(stored(), (std::vector<std::int64_t>{990, 1015}));
}

TEST_F(AiCommands, AnotherAccountEmptiesEveryHostsFrames) {
  sign_in("me@x.y");
  EXPECT_EQ(frame(10, jpeg(8)), "");
  EXPECT_EQ(frame(10, jpeg(8), "555"), "");
  state_->ai_frames.lock()->session_started(host, 3, 5, clock_.now());
  sign_in("you@x.y");
  EXPECT_EQ(frame(20, jpeg(8), "777"), "");
  auto f = state_->ai_frames.lock();
  EXPECT_EQ(f->owner, "you@x.y");
  ASSERT_EQ(f->frames.size(), 1u);
  EXPECT_TRUE(f->frames.contains(777));
  EXPECT_EQ(f->sessions.at(host), 3u);  // the sessions stay
}

TEST_F(AiCommands, Forget) {
  sign_in("me@x.y");
  for (std::int64_t at : {99, 100, 150, 200, 201}) EXPECT_EQ(frame(at, jpeg(8)), "");
  const auto forget = [&](std::string peer, json sessions) {
    return call("ai_forget", {{"peerId", std::move(peer)}, {"sessions", std::move(sessions)}});
  };
  auto a = forget("123-456-789", json::parse("[[0, 1000]]"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(stored().size(), 5u);
  a = forget("123456789", json::parse("[[100, 200]]"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, nullptr);
  EXPECT_EQ(stored(), (std::vector<std::int64_t>{99, 201}));
  EXPECT_FALSE(forget("123456789", json::parse("[[1, 2, 3]]")).ok);
}

TEST_F(AiCommands, SignOutLeavesAStoreLikeANewOne) {
  sign_in("me@x.y");
  lab_.script("/v1/auth/logout", {.status = 204, .body = ""});
  EXPECT_EQ(frame(10, jpeg(8)), "");
  state_->ai_frames.lock()->session_started(host, 4, 5, clock_.now());
  state_->ai_frames.lock()->text_focus(host, 4, true, 100, clock_.now());
  EXPECT_TRUE(call("account_logout").ok);
  auto f = state_->ai_frames.lock();
  EXPECT_EQ(f->owner, "");
  EXPECT_TRUE(f->pick("me@x.y", host, {{0, 1000}}, clock_.now()).empty());
  EXPECT_TRUE(f->pick("", host, {{0, 1000}}, clock_.now()).empty());
  EXPECT_TRUE(f->frames.empty() && f->secret_periods.empty() && f->sessions.empty());
}

class AiSummary : public AiCommands {
protected:
  CommandAnswer summary(json sessions, std::string peer = "123456789") {
    return call("ai_summary", {{"peerId", std::move(peer)}, {"peerName", "Desk \"7\""}, {"sessions", std::move(sessions)},
                               {"lang", "de"}});
  }
  tools::account_lab::AiSummaries lab_summaries_{lab_};
};

TEST_F(AiSummary, TheBodyAtTheLab) {
  sign_in("me@x.y");
  const struct {
    const char* sessions;
    json want;  // the members besides "frames", "lang", "peerName"
  } rows[] = {
      {"[[100, 200], [50, 120]]", {{"started", 50}, {"ended", 200}, {"sessions", json::parse("[[100,200],[50,120]]")}}},
      {"[]", {{"started", 0}, {"ended", 0}, {"sessions", json::array()}}},
      {"[[-5, 3]]", {{"started", -5}, {"ended", 3}, {"sessions", json::parse("[[-5,3]]")}}},
  };
  for (const auto& r : rows) {
    const auto a = summary(json::parse(r.sessions));
    EXPECT_TRUE(a.ok) << a.body.dump();
    EXPECT_EQ(a.body, json::parse(R"({"summary":"lab summary"})"));
    const auto asked = lab_summaries_.asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().authorization, std::string("Bearer ") + token);
    auto want = r.want;
    want["frames"] = json::array();
    want["lang"] = "de";
    want["peerId"] = host;
    want["peerName"] = "Desk \"7\"";
    EXPECT_EQ(json::parse(asked.back().body), want) << r.sessions;
    // Members sorted by name, as sent.
    const auto sent = nlohmann::ordered_json::parse(asked.back().body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : sent.items()) keys.push_back(k);
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << asked.back().body;
  }
  // "+" in front of the digits.
  ASSERT_TRUE(summary(json::array(), "+123456789").ok);
  EXPECT_EQ(json::parse(lab_summaries_.asked().back().body)["peerId"], host);
}

TEST_F(AiSummary, RefusalsSendNothing) {
  EXPECT_EQ(summary(json::array(), "123-456-789").body, "signed_out");  // signed out comes first
  sign_in("me@x.y");
  EXPECT_EQ(summary(json::array(), "123-456-789").body, "invalid_id");
  EXPECT_EQ(summary(json::array(), "-1").body, "invalid_id");
  EXPECT_FALSE(summary(json::parse("[[1]]")).ok);
  EXPECT_TRUE(lab_.requests().empty());
}

TEST_F(AiSummary, TheFramesOfThisAccountInPickOrder) {
  sign_in("me@x.y");
  // Taken in the last minutes: frames three hours old by the wall clock go before the pick.
  const std::int64_t t0 = clock_.unix_seconds() - 100;
  const json session = json::array({json::array({t0, t0 + 29})});
  for (std::int64_t at = t0; at < t0 + 30; ++at) EXPECT_EQ(frame(at, "/9j/" + std::to_string(at)), "");
  EXPECT_EQ(frame(t0, "/9j/other", "555"), "");
  EXPECT_EQ(frame(t0 - 10'800, "/9j/old"), "");
  ASSERT_TRUE(summary(session).ok);
  const auto frames = json::parse(lab_summaries_.asked().back().body)["frames"];
  ASSERT_EQ(frames.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    const std::int64_t at = t0 + static_cast<std::int64_t>(i * 29 / 23);
    EXPECT_EQ(frames[i], (json{{"at", at}, {"jpeg", "/9j/" + std::to_string(at)}})) << i;
  }
  EXPECT_EQ(stored().front(), t0);  // the old one went
  // Another account signed in now: none of them.
  sign_in("you@x.y");
  ASSERT_TRUE(summary(session).ok);
  EXPECT_EQ(json::parse(lab_summaries_.asked().back().body)["frames"], json::array());
}

TEST_F(AiSummary, TheServersAnswer) {
  sign_in("me@x.y");
  lab_summaries_.answer(R"({"summary":"x","items":[1,{"b":2}]})");
  auto a = summary(json::array());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, json::parse(R"({"summary":"x","items":[1,{"b":2}]})"));
  const std::string path(tools::account_lab::summary_path);
  lab_.script_once(path, {.status = 500, .body = "oops"});
  EXPECT_EQ(summary(json::array()).body, "server_error");
  lab_.script_once(path, {.status = 402, .body = R"({"error":"no_credits"})"});
  EXPECT_EQ(summary(json::array()).body, "no_credits");
  // Held past the (scaled) limit.
  lab_.hold(path);
  EXPECT_EQ(summary(json::array()).body, "server_unreachable");
  lab_.open(path);
}

}  // namespace

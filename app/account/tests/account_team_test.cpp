// The pages' team calls: the path allow-list, the link requests, the referral view, and the
// commands through the program's dispatcher against the account-lab.
#include <gtest/gtest.h>
#include <glib.h>

#include <thread>

#include "app/account/store.hpp"
#include "app/account/team.hpp"
#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/account_lab_fixture.hpp"
#include "app/testing/command_client.hpp"
#include "app/viewer/connect_report.hpp"
#include "base/clock.hpp"
#include "core/route/trace.hpp"
#include "testing/log_capture.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using tl_test::CommandClient;

TEST(TeamPaths, TheAllowList) {
  const std::string name254(254, 'a');
  const std::vector<std::pair<std::string, bool>> rows = {
      {"/v1/org", true},
      {"/v1/org/", false},
      {"/v1/org/invites", true},
      {"/v1/org/invites/ann.lee+team_1-x", true},
      {"/v1/org/invites/" + name254, true},
      {"/v1/org/invites/" + name254 + "a", false},
      {"/v1/org/invites/", false},
      {"/v1/org/invites/ann@x.org", false},
      {"/v1/org/invites/a%2Bb%40example.com", true},
      {"/v1/org/invites/ann%40x.org", true},
      {"/v1/org/invites/a%2Fb", false},
      {"/v1/org/invites/a%2fb", false},
      {"/v1/org/invites/a%2E%2e", false},
      {"/v1/org/invites/a%4", false},
      {"/v1/org/invites/a%40%4", false},
      {"/v1/org/invites/a%zz", false},
      {"/v1/org/invites/a%", false},
      {"/v1/org/invites/%40" + name254.substr(1), true},
      {"/v1/org/invites/%40" + name254, false},
      {"/v1/org/invites/..", false},
      {"/v1/org/invites/a..b", false},
      {"/v1/team/log?to=1234567890&limit=50", true},
      {"/v1/team/log?from=1&to=2&peer=3&limit=4&member=5", true},
      {"/v1/team/log?from=1&from=2", false},
      {"/v1/team/log?to=1&", false},
      {"/v1/team/log?to=1&&limit=2", false},
      {"/v1/team/log?", false},
      {"/v1/team/log?x=1", false},
      {"/v1/team/log?to", false},
      {"/v1/team/log?to=", false},
      {"/v1/team/log?to=1234567890123", false},
      {"/v1/team/log?to=12a", false},
      {"/v1/team/log?to=1=2", false},
      {"/v1/team/log", true},
      {"/v1/team/reports/candidates?peer=12345", false},
      {"/v1/team/reports/candidates?peer=123456789", true},
      {"/v1/team/reports/candidates?peer=1234567890123", false},
      {"/v1/ai/analyses?peer=123456789012", true},
      {"/v1/ai/analyses?peer=1234567890123", false},
      {"/v1/ai/analyses?peer=", false},
      {"/v1/ai/hours", true},
      {"/v1/team/members/12/mfa-reset", true},
      {"/v1/team/", true},
      {"/v1/team/a.b", false},
      {"/v1/team/a?b", false},
      {"/v1/team/../org", false},
      {"/v1/team/book/entries/move", true},
      // An entry id "7/x" would address another path raw; the pages send it encoded, refused here.
      {"/v1/team/book/entries/7/x", true},
      {"/v1/team/book/entries/7%2Fx", false},
      {"/v1/team/caf\xc3\xa9", false},
      {"/v1/org/invites/caf\xc3\xa9", false},
      {"/v1/referral", false},
      {"/v1/teams", false},
      {"v1/team/x", false},
  };
  for (const auto& [path, ok] : rows) EXPECT_EQ(app::account::team_path_ok(path), ok) << path;
}

TEST(TeamPaths, TheLinkRequests) {
  const std::vector<std::tuple<std::string, std::string, bool>> rows = {
      {"GET", "/v1/team/recordings/7/watch", true},
      {"GET", "/v1/team/recordings/123456789012345678/watch", true},
      {"GET", "/v1/team/recordings/1234567890123456789/watch", false},
      {"GET", "/v1/team/recordings//watch", false},
      {"GET", "/v1/team/recordings/7a/watch", false},
      {"POST", "/v1/team/recordings/7/watch", false},
      {"POST", "/v1/team/recording/checkout", true},
      {"GET", "/v1/team/recording/checkout", false},
  };
  for (const auto& [method, path, ok] : rows) EXPECT_EQ(app::account::team_link_ok(method, path), ok) << method << " " << path;
}

TEST(TeamPaths, TheReferralView) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"{}", R"({"link":"","invited":0,"paid":0,"discount":null})"},
      {"[1]", R"({"link":"","invited":0,"paid":0,"discount":null})"},
      {R"({"link":"https://r/1","invited":3,"paid":2,"discount":{"percent":15}})",
       R"({"link":"https://r/1","invited":3,"paid":2,"discount":15})"},
      {R"({"link":5,"invited":3.0,"paid":-1,"discount":{"percent":1e1}})",
       R"({"link":"","invited":0,"paid":0,"discount":null})"},
      {R"({"invited":"3","discount":15})", R"({"link":"","invited":0,"paid":0,"discount":null})"},
  };
  for (const auto& [answer, view] : rows)
    EXPECT_EQ(app::account::referral_view(json::parse(answer)).dump(), view) << answer;
}

class TeamCommands : public tl_test::AccountLabTest {
protected:
  // Whether `f` holds within 30 s.
  template <typename F>
  static bool live_poll(F f) {
    for (int i = 0; i < 3000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static const app::dispatch::Table& table() {
    static const std::span<const app::dispatch::Command> groups[] = {app::account_commands()};
    static const app::dispatch::Table t(groups);
    return t;
  }
  void SetUp() override {
    AccountLabTest::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    app::account::attach(*state_, client());
    ASSERT_TRUE(app_.manage(state_));
    // The desktop's opener: a script first on PATH that records its arguments.
    const auto bin = dir_ / "bin";
    put(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (dir_ / "opened").string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    state_.reset();
    AccountLabTest::TearDown();
  }

  void sign_in() {
    auto a = state_->account.lock();
    a->email = "me@x.y";
    a->token = "tok-team";
  }
  // Calls `name` as a page would and waits for its answer.
  tl_test::CommandAnswer call(std::string name, json args = json::object()) {
    auto sent = CommandClient::make(std::move(name), std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table(), runtime_.executor(), app_, sent.call));
    for (int i = 0; i < 6000; ++i) {
      if (auto a = CommandClient::answer_of(sent)) return *a;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no answer";
    return {};
  }
  std::string opened() const { return fs::exists(dir_ / "opened") ? read(dir_ / "opened") : ""; }
  // The opener runs on its own: waits until it has written a whole line.
  std::string opened_line() const {
    for (int i = 0; i < 2000 && !opened().ends_with('\n'); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return opened();
  }

  app::shell::Application app_{app::shell::Config{}, {"account-team-test"}};
  std::shared_ptr<app::AppState> state_;
  std::string old_path_;
};

// An answer expected from a command: ok with this body, or refused with this text.
void expect_answer(const tl_test::CommandAnswer& a, bool ok, const json& body) {
  EXPECT_EQ(a.ok, ok) << a.body.dump();
  EXPECT_EQ(a.body, body);
}

TEST_F(TeamCommands, SignedOutNothingIsSent) {
  const std::vector<std::pair<std::string, json>> rows = {
      {"team_call", {{"method", "GET"}, {"path", "/v1/org"}, {"body", nullptr}}},
      {"team_call", {{"method", "PATCH"}, {"path", "/v1/nowhere"}, {"body", nullptr}}},
      {"open_team_link", {{"method", "GET"}, {"path", "/v1/team/recordings/7/watch"}, {"body", nullptr}}},
      {"account_referral", json::object()},
  };
  for (const auto& [name, args] : rows) expect_answer(call(name, args), false, "signed_out");
  // The link's own check comes first.
  expect_answer(call("open_team_link", {{"method", "GET"}, {"path", "/v1/org"}, {"body", nullptr}}), false,
                "bad_path");
  expect_answer(call("account_info"), true, json{{"signedIn", false}, {"email", nullptr}});
  EXPECT_TRUE(lab_.requests().empty());
}

TEST_F(TeamCommands, TeamCall) {
  sign_in();
  lab_.script("/v1/org", {.status = 200, .body = R"({"name":"Org"})"});
  lab_.script("/v1/team/book/seen", {.status = 204, .body = ""});
  lab_.script("/v1/team/settings", {.status = 403, .body = R"({"error":"not_admin"})"});
  expect_answer(call("team_call", {{"method", "PATCH"}, {"path", "/v1/org"}, {"body", nullptr}}), false, "bad_method");
  expect_answer(call("team_call", {{"method", "GET"}, {"path", "/v1/team/a.b"}, {"body", nullptr}}), false, "bad_path");
  EXPECT_TRUE(lab_.requests().empty());
  expect_answer(call("team_call", {{"method", "GET"}, {"path", "/v1/org"}, {"body", nullptr}}), true,
                json{{"name", "Org"}});
  expect_answer(call("team_call", {{"method", "POST"}, {"path", "/v1/team/book/seen"}, {"body", nullptr}}), true,
                nullptr);
  expect_answer(call("team_call", {{"method", "POST"}, {"path", "/v1/team/settings"}, {"body", {{"a", 1}}}}), false,
                "not_admin");
  const auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok-team");
  EXPECT_EQ(json::parse(seen[1].body), json::object());
  EXPECT_EQ(json::parse(seen[2].body), (json{{"a", 1}}));
}

TEST_F(TeamCommands, AnInvitationIsTakenBackByItsEncodedAddress) {
  sign_in();
  lab_.script("/v1/org/invites/a%2Bb%40example.com", {.status = 200, .body = R"({"org":{"invites":[]}})"});
  const auto take_back = [&](const char* path) { return call("team_call", {{"method", "DELETE"}, {"path", path}, {"body", nullptr}}); };
  expect_answer(take_back("/v1/org/invites/a%2Fb%40example.com"), false, "bad_path");
  expect_answer(take_back("/v1/org/invites/a%2B%zz"), false, "bad_path");
  EXPECT_TRUE(lab_.requests().empty());
  expect_answer(take_back("/v1/org/invites/a%2Bb%40example.com"), true, json::parse(R"({"org":{"invites":[]}})"));
  const auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "/v1/org/invites/a%2Bb%40example.com");
}

TEST_F(TeamCommands, OpenTeamLink) {
  sign_in();
  const json watch = {{"method", "GET"}, {"path", "/v1/team/recordings/42/watch"}, {"body", nullptr}};
  for (const char* id : {"", "1234567890123456789"}) {
    expect_answer(call("open_team_link", {{"method", "GET"}, {"path", fmt::format("/v1/team/recordings/{}/watch", id)},
                                          {"body", nullptr}}),
                  false, "bad_path");
  }
  for (const char* answer : {R"({"url":"http://watch.example/42"})", R"({"url":5})", "{}", "[]"}) {
    lab_.script("/v1/team/recordings/42/watch", {.status = 200, .body = answer});
    expect_answer(call("open_team_link", watch), false, "bad_link");
  }
  EXPECT_EQ(opened(), "");
  lab_.script("/v1/team/recordings/42/watch", {.status = 200, .body = R"({"url":"https://watch.example/42?k=1"})"});
  expect_answer(call("open_team_link", watch), true, nullptr);
  EXPECT_EQ(opened_line(), "https://watch.example/42?k=1\n");
}

TEST_F(TeamCommands, Referral) {
  sign_in();
  lab_.script("/v1/referral", {.status = 200, .body = R"({"link":"https://r/x","invited":3.0,"paid":2})"});
  expect_answer(call("account_referral"), true,
                json::parse(R"({"link":"https://r/x","invited":0,"paid":2,"discount":null})"));
  lab_.script("/v1/referral", {.status = 200, .body = "{}"});
  expect_answer(call("account_referral"), true, json::parse(R"({"link":"","invited":0,"paid":0,"discount":null})"));
  EXPECT_EQ(lab_.requests().at(0).headers.at("authorization"), "Bearer tok-team");
}

TEST_F(TeamCommands, ConnectReportsReachTheServerWithoutTheToken) {
  sign_in();
  lab_.script("/v1/diag/connect", {.status = 204, .body = ""});
  ASSERT_TRUE(state_->post_diagnostics);
  const auto sent = wait(state_->post_diagnostics(json{{"outcome", "ok"}, {"totalMs", 812}}));
  EXPECT_TRUE(sent) << sent.error().message();
  const auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/diag/connect");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(json::parse(seen[0].body), (json{{"outcome", "ok"}, {"totalMs", 812}}));
}

TEST_F(TeamCommands, ConnectReportsSwitchedOffOrUnsentAreOnlyLogged) {
  struct Case {
    const char* name;
    bool diagnostics;
    bool server_up;
    bool unsent_line;
  };
  const Case cases[] = {
      {"diagnostics off", false, true, false},
      {"server down", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    state_->settings.lock()->send_diagnostics = c.diagnostics;
    lab_.script("/v1/diag/connect", {.status = 204, .body = ""});
    if (!c.server_up) lab_.stop();
    base::VirtualClock clock;
    core::route::diag::ConnectTrace trace(clock);
    trace.enter(core::route::diag::introduce);
    app::send_connect_report(app_, *state_, base::Runtime::shared().executor(), trace, "wrong_password");
    EXPECT_TRUE(log.contains("[diag] connect {"));
    if (c.unsent_line) {
      EXPECT_TRUE(live_poll([&] { return log.contains("[diag] report not sent: "); }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(lab_.requests().empty()) << "nothing posted";
    }
  }
}

}  // namespace

// Signing in against the account-lab: the mailed code and its remembered request, the second
// factor typed or approved with a passkey, the team policy fetched after the sign-in and on its
// clock, signing out with the server gone, and the refusal of every command while a viewer is in
// session on this computer's host. No code, pending second factor, passkey link or token
// reaches the log (checked at the end of every test).
#include <gtest/gtest.h>

#include "app/account/client.hpp"
#include "app/account/tests/account_flows.hpp"
#include "base/clock.hpp"

namespace {

using json = nlohmann::json;
using tl_test::CommandAnswer;
using tl_test::expect_answer;
namespace lab = tools::account_lab;

constexpr const char* team_policy =
    R"({"audit_log":true,"recording_policy":"required","recording_upload":true,"recording_team":12,"ai_summary":true})";

class SignIn : public tl_test::AccountFlows {
protected:
  void script_start() { lab_.script("/v1/auth/start", {.status = 200, .body = R"({"request":"req-S3CRET"})"}); }
  void script_verify(unsigned status, std::string body) {
    lab_.script("/v1/auth/verify", {.status = status, .body = std::move(body)});
  }
  // Brings the client to a pending second factor.
  void second_factor_due(bool passkey) {
    script_verify(200, fmt::format(R"({{"mfa":true,"pending":"pend-S3CRET"{}}})", passkey ? R"(,"passkey":true)" : ""));
    expect_answer(call("account_verify", {{"email", "a@x"}, {"code", "918273"}}), false,
                  passkey ? "mfa_needed_passkey" : "mfa_needed");
    lab_.clear_requests();
  }
  std::optional<std::string> pending() { return *client()->mfa_pending.lock(); }
};

TEST_F(SignIn, TheMailedCodeSendsItsRequestOnlyForTheSameAddress) {
  script_start();
  script_verify(400, R"({"error":"code_expired"})");
  expect_answer(call("account_start", {{"email", "a@x"}, {"lang", "de"}}), true, nullptr);
  EXPECT_EQ(body(0), json::parse(R"({"email":"a@x","existing_only":false,"lang":"de"})"));
  // Upper case is another address: the server's answer, to a request sent as null.
  expect_answer(call("account_verify", {{"email", "A@x"}, {"code", "918273"}}), false, "code_expired");
  EXPECT_EQ(body(1), json::parse(R"({"code":"918273","email":"A@x","request":null})"));
  EXPECT_EQ(lab_.requests().at(1).headers.count("authorization"), 0u);
}

TEST_F(SignIn, AWrongCodeKeepsTheRequestForTheRightOne) {
  lab_.script("/v1/account/policy", {.status = 200, .body = team_policy});
  script_start();
  expect_answer(call("account_start", {{"email", "a@x"}, {"lang", "en"}}), true, nullptr);
  script_verify(400, R"({"error":"wrong_code"})");
  expect_answer(call("account_verify", {{"email", "a@x"}, {"code", "111111"}}), false, "wrong_code");
  script_verify(200, R"({"token":"tok-S3CRET"})");
  expect_answer(call("account_verify", {{"email", "a@x"}, {"code", "918273"}}), true,
                json{{"signedIn", true}, {"email", "a@x"}});
  EXPECT_EQ(body(1)["request"], "req-S3CRET");
  EXPECT_EQ(body(2)["request"], "req-S3CRET");
  // The request is used up.
  EXPECT_FALSE(client()->code_request.lock()->has_value());
}

TEST_F(SignIn, ASecondFactorIsKeptPendingWithThePasskeyOffer) {
  for (const bool passkey : {true, false}) {
    SCOPED_TRACE(passkey ? "passkey offered" : "no passkey");
    second_factor_due(passkey);
    EXPECT_EQ(pending(), "pend-S3CRET");
    EXPECT_EQ(client()->passkey_offered.load(), passkey);
    EXPECT_FALSE(stored().token);
  }
}

TEST_F(SignIn, TheSecondFactorRightAfterTheStartIsExpiredWithoutARequest) {
  for (const char* name : {"account_verify_mfa", "account_passkey_poll"})
    expect_answer(call(name, {{"code", "918273"}}), false, "mfa_expired");
  expect_answer(call("account_passkey_start", {{"lang", "en"}}), false, "mfa_expired");
  EXPECT_TRUE(lab_.requests().empty());
}

TEST_F(SignIn, AWrongSecondFactorKeepsItAndTheServersExpiryForgetsIt) {
  second_factor_due(false);
  lab_.script("/v1/auth/mfa", {.status = 400, .body = R"({"error":"wrong_code"})"});
  expect_answer(call("account_verify_mfa", {{"code", "918273"}}), false, "wrong_code");
  EXPECT_EQ(body(0), json::parse(R"({"code":"918273","pending":"pend-S3CRET"})"));
  EXPECT_EQ(pending(), "pend-S3CRET");
  lab_.script("/v1/auth/mfa", {.status = 400, .body = R"({"error":"mfa_expired"})"});
  expect_answer(call("account_verify_mfa", {{"code", "918273"}}), false, "mfa_expired");
  EXPECT_EQ(pending(), std::nullopt);
  expect_answer(call("account_verify_mfa", {{"code", "918273"}}), false, "mfa_expired");
  EXPECT_EQ(lab_.requests().size(), 2u);
}

TEST_F(SignIn, SignedInStoresTheTokenAndTheTeamsPolicy) {
  lab_.script("/v1/account/policy", {.status = 200, .body = team_policy});
  second_factor_due(true);
  lab_.script("/v1/auth/mfa", {.status = 200, .body = R"({"token":"tok-S3CRET","email":"a@x"})"});
  expect_answer(call("account_verify_mfa", {{"code", "918273"}}), true, json{{"signedIn", true}, {"email", "a@x"}});
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(share_nudges_.load(), 1);
  EXPECT_GE(changed_, 1);
  ASSERT_TRUE(eventually([&] { return stored().policy_for.has_value(); }));
  app::account::Stored want;
  want.email = "a@x";
  want.token = "tok-S3CRET";
  want.audit_log = true;
  want.recording_policy = "required";
  want.recording_upload = true;
  want.recording_team = 12;
  want.ai_summary = true;
  want.policy_for = "a@x";
  EXPECT_EQ(stored(), want);
  EXPECT_TRUE(eventually([&] { return app::account::load(state_->account_path) == want; }));
  const auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/v1/account/policy");
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer tok-S3CRET");
  EXPECT_TRUE(eventually([&] { return changed_ == 2; }));  // the sign-in's save and the policy's
}

TEST_F(SignIn, ASecondFactorAnswerWithoutAnAddressSignsInWithAnEmptyOne) {
  second_factor_due(false);
  lab_.script("/v1/auth/mfa", {.status = 200, .body = R"({"token":"tok-S3CRET"})"});
  expect_answer(call("account_verify_mfa", {{"code", "918273"}}), true, json{{"signedIn", true}, {"email", ""}});
}

TEST_F(SignIn, APolicyTickThatFailsKeepsTheStoredPolicy) {
  base::VirtualClock clock;
  state_->clock = &clock;
  {
    auto a = state_->account.lock();
    a->email = "a@x";
    a->token = "tok-S3CRET";
    a->recording_policy = "optional";
    a->recording_team = 3;
    a->policy_for = "a@x";
  }
  const auto before = stored();
  lab_.script("/v1/account/policy", {.status = 500, .body = R"({"error":"db_down"})"});
  ASSERT_TRUE(state_->background.spawn(runtime_.executor(), app::account::policy_loop(app_, state_), "policy"));
  ASSERT_TRUE(lab_.wait_requests(1, std::chrono::seconds(30)));
  const auto logged = [&] {
    int n = 0;
    for (const auto& l : log_.lines()) n += l.find("[account] policy not refreshed: db_down") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return logged() == 1; }));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(changed_, 0);
  // Six hours on, the next tick stores what the server now says.
  lab_.script("/v1/account/policy", {.status = 200, .body = team_policy});
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(app::account::policy_period);
  ASSERT_TRUE(eventually([&] { return stored().recording_policy == "required"; }));
  EXPECT_EQ(logged(), 1);
  EXPECT_EQ(lab_.requests().size(), 2u);
  wait(state_->background.stop());  // before the clock goes
  state_->clock = &base::Clock::real();
}

TEST_F(SignIn, AnUnusablePolicyAnswerIsNotStored) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"{}", true},
      {R"({"recording_team":-1,"recording_policy":null})", true},
      {R"({"recording_team":9223372036854775808})", false},
      {R"({"recording_team":1.5})", false},
      {R"({"audit_log":null})", false},
      {R"({"recording_policy":3})", false},
      {"[]", false},
      {"null", false},
  };
  for (const auto& [answer, usable] : rows)
    EXPECT_EQ(app::account::parse_policy(json::parse(answer)).has_value(), usable) << answer;
  EXPECT_EQ(app::account::parse_policy(json::parse(R"({"recording_team":-1})"))->recording_team, -1);
}

TEST_F(SignIn, LogoutWithTheServerDownStillSignsOut) {
  {
    auto a = state_->account.lock();
    a->email = "a@x";
    a->token = "tok-S3CRET";
    a->recording_policy = "required";
    a->policy_for = "a@x";
  }
  lab_.stop();
  expect_answer(call("account_logout"), true, nullptr);
  EXPECT_EQ(stored(), app::account::Stored{});
  expect_answer(call("account_info"), true, json{{"signedIn", false}, {"email", nullptr}});
  EXPECT_EQ(changed_, 1);
}

TEST_F(SignIn, LogoutEndsTheTokenAtTheServer) {
  state_->account.lock()->token = "tok-S3CRET";
  lab_.script("/v1/auth/logout", {.status = 204, .body = ""});
  expect_answer(call("account_logout"), true, nullptr);
  const auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok-S3CRET");
  // Without a token nothing is sent.
  expect_answer(call("account_logout"), true, nullptr);
  EXPECT_EQ(lab_.requests().size(), 1u);
}

TEST_F(SignIn, AViewerInTheHostsSessionLocksEveryCommand) {
  second_factor_due(true);
  script_start();
  state_->account.lock()->token = "tok-S3CRET";
  const auto before = stored();
  in_session_ = true;
  const std::vector<std::pair<std::string, json>> rows = {
      {"account_start", {{"email", "a@x"}, {"lang", "en"}}},
      {"account_verify", {{"email", "a@x"}, {"code", "918273"}}},
      {"account_verify_mfa", {{"code", "918273"}}},
      {"account_logout", json::object()},
      {"account_passkey_start", {{"lang", "en"}}},
      {"account_passkey_poll", json::object()},
  };
  for (const auto& [name, args] : rows) expect_answer(call(name, args), false, "locked_in_session");
  EXPECT_TRUE(lab_.requests().empty());
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(pending(), "pend-S3CRET");
  EXPECT_FALSE(client()->code_request.lock()->has_value());
}

TEST_F(SignIn, UnreadableSignInAnswers) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"[]", "server_error"},
      {R"({"mfa":true})", "server_error"},
      {R"({"mfa":true,"pending":5})", "server_error"},
      {R"({"mfa":false})", "server_error"},
      {R"({"mfa":"yes","token":"t"})", "t|fallback"},
      {R"({"token":"t","email":"e"})", "t|e"},
      {R"({"token":"t","email":5})", "t|fallback"},
      {R"({"mfa":true,"pending":"p","token":"t"})", "pending p"},
  };
  for (const auto& [answer, want] : rows) {
    const auto parsed = app::account::parse_verify(json::parse(answer), "fallback");
    std::string got = parsed ? "" : parsed.error().message();
    if (parsed) {
      if (auto* s = std::get_if<app::account::SignInAnswer::SignedIn>(&parsed->value)) got = s->token + "|" + s->email;
      else got = "pending " + std::get<app::account::SignInAnswer::SecondFactor>(parsed->value).pending;
    }
    EXPECT_EQ(got, want) << answer;
  }
  // A successful verify that cannot be read uses up the request and keeps the second factor.
  second_factor_due(false);
  script_start();
  expect_answer(call("account_start", {{"email", "a@x"}, {"lang", "en"}}), true, nullptr);
  script_verify(200, R"({"mfa":true})");
  expect_answer(call("account_verify", {{"email", "a@x"}, {"code", "918273"}}), false, "server_error");
  EXPECT_FALSE(client()->code_request.lock()->has_value());
  EXPECT_EQ(pending(), "pend-S3CRET");
}

class Passkey : public SignIn {};

TEST_F(Passkey, ThePageAddress) {
  const std::string upper(64, 'F');
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'a');
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {upper, "de", "https://tessaline.app/de/account/#passkey=" + upper},
      {mixed, "vi", "https://tessaline.app/vi/account/#passkey=" + mixed},
      {upper, "de-AT", "https://tessaline.app/en/account/#passkey=" + upper},
      {upper, "", "https://tessaline.app/en/account/#passkey=" + upper},
      {upper, "DE", "https://tessaline.app/en/account/#passkey=" + upper},
      {std::string(63, 'a'), "de", "server_error"},
      {std::string(65, 'a'), "de", "server_error"},
      {std::string(63, 'a') + "g", "de", "server_error"},
  };
  for (const auto& [link, lang, want] : rows) {
    const auto page = app::account::passkey_page(json{{"link", link}}, lang);
    EXPECT_EQ(page ? *page : page.error().message(), want) << link << " " << lang;
  }
  EXPECT_FALSE(app::account::passkey_page(json{{"link", 5}}, "de"));
  EXPECT_FALSE(app::account::passkey_page(json::array(), "de"));
}

TEST_F(Passkey, StartOpensThePageAndPollsWaitThenSignIn) {
  const std::string link(64, 'A');
  second_factor_due(false);  // offered or not, the start is sent
  secrets_.push_back(link);
  lab_.script("/v1/auth/passkey/start", {.status = 200, .body = json{{"link", link}}.dump()});
  expect_answer(call("account_passkey_start", {{"lang", "de"}}), true, nullptr);
  EXPECT_EQ(body(0), json::parse(R"({"lang":"de","pending":"pend-S3CRET"})"));
  EXPECT_EQ(opened(1), std::vector<std::string>{"https://tessaline.app/de/account/#passkey=" + link});
  lab_.script("/v1/auth/passkey/poll", {.status = 409, .body = R"({"error":"passkey_waiting"})"});
  expect_answer(call("account_passkey_poll"), true, nullptr);
  EXPECT_EQ(body(1), json::parse(R"({"pending":"pend-S3CRET"})"));
  EXPECT_EQ(pending(), "pend-S3CRET");
  lab_.script("/v1/auth/passkey/poll", {.status = 200, .body = R"({"token":"tok-S3CRET"})"});
  expect_answer(call("account_passkey_poll"), true, json{{"signedIn", true}, {"email", ""}});
  EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(Passkey, AnExpiredPasskeyEndsTheSecondFactor) {
  second_factor_due(true);
  lab_.script("/v1/auth/passkey/start", {.status = 200, .body = R"({"link":"short"})"});
  expect_answer(call("account_passkey_start", {{"lang", "en"}}), false, "server_error");
  EXPECT_EQ(pending(), "pend-S3CRET");
  lab_.script("/v1/auth/passkey/poll", {.status = 400, .body = R"({"error":"mfa_expired"})"});
  expect_answer(call("account_passkey_poll"), false, "mfa_expired");
  EXPECT_EQ(pending(), std::nullopt);
  const auto sent = lab_.requests().size();
  expect_answer(call("account_passkey_poll"), false, "mfa_expired");
  expect_answer(call("account_verify_mfa", {{"code", "918273"}}), false, "mfa_expired");
  EXPECT_EQ(lab_.requests().size(), sent);
  EXPECT_EQ(opened(0), std::vector<std::string>{});
}

}  // namespace

// Support invitations against account-lab: the lookup and its branding as the view shows them,
// and the delivery of the device ID, with the host's online reports sent by a scripted host core.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/host/host.hpp"
#include "app/support/invite.hpp"
#include "app/support/tests/support_rig.hpp"
#include "core/host/events.hpp"
#include "testing/log_capture.hpp"

namespace {

using json = nlohmann::json;
using core::host::HostEvent;
using tools::account_lab::Script;

constexpr const char* code = "ABCDEFGHJK";
constexpr const char* org = "ACME23";
const std::string terms = R"({"name":"Acme","agreement":"Be nice."})";

class Support : public tl_test::SupportRig {
protected:
  // Opens the invitation `c` as a link's hand-over does and runs its lookup (and a delivery it
  // starts) to its end.
  void look_up(const std::string& c) {
    ASSERT_TRUE(state_->background.spawn(io_.get_executor(), app::support::open_invite(app_, c), "lookup"));
    ASSERT_TRUE(settle_lookups());
  }
  // The view of an invitation of the organisation `org` with the branding `brand`.
  json branded(const std::string& brand, std::string invite = R"({"code":"acme23","name":"Plain","technician":"Tom"})") {
    invites_.invitation(code, std::move(invite));
    invites_.brand(org, brand);
    look_up(code);
    return view();
  }
  void set_incoming(bool on) {
    state_->settings.with([on](app::Settings& s) { s.accept_incoming = on; });
  }
  // Starts the host and has it come online as `id`.
  void online(std::uint64_t id) {
    app::start_host(app_, *state_);
    settle();
    host_sends(HostEvent::Online{id});
  }
  void report(std::uint64_t id) {
    host_sends(HostEvent::Online{id});
    settle_until([&] { return state_->host_tasks.running() <= 1; });  // the pump alone
  }
  [[nodiscard]] std::vector<std::string> claim_bodies() const {
    std::vector<std::string> out;
    for (const auto& c : invites_.claims()) out.push_back(c.body);
    return out;
  }
};

TEST_F(Support, TheBrandsColourAndLogoAreCheckedAndTheAgreementCut) {
  struct Row {
    std::string brand;
    std::string key;
    json want;
  };
  const std::string long_terms(25000, 'a');
  const Row rows[] = {
      {R"({"name":"Acme","color":"#A1b2C3"})", "color", "#A1b2C3"},
      {R"({"name":"Acme","color":"#12345"})", "color", ""},
      {R"({"name":"Acme","color":"#12345g"})", "color", ""},
      {R"({"name":"Acme","color":"A1B2C3D"})", "color", ""},
      {R"({"name":"Acme","logo":"data:image/gif;base64,R0lG"})", "logo", nullptr},
      {R"({"name":"Acme","logo":"data:image/jpeg;base64,/9j/"})", "logo", "data:image/jpeg;base64,/9j/"},
      {R"({"name":"Acme","agreement":"  Be nice. \n"})", "agreement", "Be nice."},
      {json{{"name", "Acme"}, {"agreement", long_terms}}.dump(), "agreement", std::string(20000, 'a')},
  };
  for (const auto& row : rows) {
    const json v = branded(row.brand);
    EXPECT_EQ(v["brand"]["name"], "Acme") << row.brand;
    EXPECT_EQ(v["brand"][row.key], row.want) << row.brand;
    EXPECT_EQ(v["technician"], "Tom");
  }
  // The cut counts characters, not bytes.
  std::string accents;
  for (int i = 0; i < 25000; ++i) accents += "\u00e9";
  const json v = branded(json{{"name", "Acme"}, {"agreement", accents}}.dump());
  EXPECT_EQ(v["brand"]["agreement"].get<std::string>().size(), 40000u);
  EXPECT_EQ(titles_.back(), "Acme");
}

TEST_F(Support, TermsOnlyOfWhiteSpaceCountAsNone) {
  set_incoming(false);
  const json v = branded(R"({"name":"Acme","agreement":" \n\t "})");
  EXPECT_EQ(v["brand"]["agreement"], "");
  EXPECT_EQ(v["agreed"], true);
  // Nothing to accept: the delivery starts at once.
  EXPECT_TRUE(state_->settings.with([](app::Settings& s) { return s.accept_incoming; }));
}

TEST_F(Support, ABadOrganisationCodeIsNotLookedUp) {
  for (const char* org_code : {"ACME2", "ACME20", "ACMEI3"}) {
    const json v = branded(R"({"name":"Acme"})", json{{"code", org_code}, {"name", "Plain"}}.dump());
    EXPECT_EQ(v["brand"], (json{{"name", "Plain"}, {"message", ""}, {"color", ""}, {"logo", nullptr}, {"agreement", ""}}))
        << org_code;
    EXPECT_EQ(v["agreed"], true);
  }
  for (const auto& r : lab_.requests()) EXPECT_FALSE(r.target.starts_with("/v1/brand/")) << r.target;
  EXPECT_EQ(titles_.back(), "Plain");
}

TEST_F(Support, AFailedBrandingShowsTheInvitationWithoutIt) {
  LogCapture log;
  invites_.invitation(code, R"({"code":"ACME23","technician":"Tom"})");
  lab_.script("/v1/brand/ACME23", Script{.status = 500});
  look_up(code);
  EXPECT_EQ(view()["brand"], nullptr);
  EXPECT_EQ(view()["agreed"], true);
  EXPECT_TRUE(log.contains("[support] brand: server answered 500 Internal Server Error"));
}

TEST_F(Support, AFailedLookupKeepsWhatIsShown) {
  LogCapture log;
  invites_.invitation(code, R"({"code":"ACME23","technician":"Tom"})");
  invites_.brand(org, terms);
  look_up(code);
  const json shown = view();
  ASSERT_EQ(shown["brand"]["name"], "Acme");

  look_up("2345678923");  // no such invitation: 404
  EXPECT_TRUE(log.contains("[link] invite used or run out"));
  lab_.script("/v1/invite/QRSTUVWXYZ", Script{.status = 500, .body = R"({"error":"broken"})"});
  look_up("QRSTUVWXYZ");
  EXPECT_TRUE(log.contains("[link] invite: server answered 500 Internal Server Error"));
  lab_.script("/v1/invite/QRSTUVWXYZ", Script{.status = 200, .body = R"({"technician":1})"});
  look_up("QRSTUVWXYZ");
  EXPECT_TRUE(log.contains("[link] invite: bad invitation: `technician` is not a string"));
  EXPECT_EQ(view(), shown);
  EXPECT_EQ(pending_code(), code);
}

// Of two lookups in flight, only the later one may show, whichever answers first.
TEST_F(Support, TheLaterOfTwoInvitationsWins) {
  lab_.script("/v1/invite/2345678923",
              Script{.status = 200, .body = R"({"technician":"Early"})", .head_delay = std::chrono::milliseconds(200)});
  invites_.invitation(code, R"({"technician":"Late"})");
  const auto both = [&](const std::string& first, const std::string& second) {
    ASSERT_TRUE(state_->background.spawn(io_.get_executor(), app::support::open_invite(app_, first), "first"));
    ASSERT_TRUE(state_->background.spawn(io_.get_executor(), app::support::open_invite(app_, second), "second"));
    ASSERT_TRUE(settle_lookups());
  };
  both("2345678923", code);
  EXPECT_EQ(view()["technician"], "Late");
  EXPECT_EQ(pending_code(), code);

  // A later lookup that fails still discards the earlier one.
  *state_->support.lock() = std::nullopt;
  *state_->invite.lock() = std::nullopt;
  both("2345678923", "QRSTUVWXYZ");
  EXPECT_EQ(view(), nullptr);
  EXPECT_EQ(pending_code(), std::nullopt);
}

TEST_F(Support, AcceptingWithIncomingOffTurnsThemOnAndTheFirstOnlineReportClaims) {
  set_incoming(false);
  invites_.invitation(code, R"({"code":"ACME23","technician":"Tom"})");
  invites_.brand(org, terms);
  look_up(code);
  ASSERT_EQ(view()["agreed"], false);
  take("support-brand");

  EXPECT_EQ(command("support_agree"), nullptr);
  EXPECT_TRUE(state_->settings.with([](app::Settings& s) { return s.accept_incoming; }));
  EXPECT_EQ(json::parse(read(state_->settings_path))["accept_incoming"], true);
  EXPECT_EQ(configs_.size(), 1u) << "the host was started";
  EXPECT_TRUE(invites_.claims().empty());
  EXPECT_EQ(take("support-brand").size(), 1u);

  report(123456789);
  ASSERT_EQ(claim_bodies(), std::vector<std::string>{R"({"agreed":true,"peer":"123456789"})"});
  EXPECT_EQ(invites_.claims()[0].code, code);
  EXPECT_EQ(view()["delivered"], true);
  const auto brands = take("support-brand");
  ASSERT_EQ(brands.size(), 1u);
  EXPECT_EQ(brands[0]["delivered"], true);
  EXPECT_EQ(pending_code(), std::nullopt);
  EXPECT_EQ(command("support_agree"), nullptr) << "a second accept does nothing";
  EXPECT_TRUE(take("support-brand").empty());
  // The invitation is used up.
  look_up(code);
  EXPECT_EQ(requests_to(std::string("/v1/invite/") + code), 2u);
}

TEST_F(Support, AcceptingWhileOnlineClaimsAtOnce) {
  online(12345678);  // shown as 012 345 678
  invites_.invitation(code, R"({"code":"ACME23","technician":"Tom"})");
  invites_.brand(org, terms);
  look_up(code);
  EXPECT_EQ(command("support_agree"), nullptr);
  EXPECT_EQ(claim_bodies(), std::vector<std::string>{R"({"agreed":true,"peer":"12345678"})"});
  EXPECT_EQ(view()["delivered"], true);
}

TEST_F(Support, AnInvitationWithoutTermsIsDeliveredRightAfterItsLookup) {
  online(123456789);
  invites_.invitation(code, R"({"technician":"Tom"})");
  look_up(code);
  EXPECT_EQ(claim_bodies(), std::vector<std::string>{R"({"agreed":false,"peer":"123456789"})"});
  EXPECT_EQ(view(), (json{{"brand", nullptr}, {"technician", "Tom"}, {"delivered", true}, {"agreed", true}}));
}

TEST_F(Support, TheClaimsAnswerDecidesWhetherTheCodeWaits) {
  LogCapture log;
  set_incoming(false);
  invites_.invitation(code, R"({"technician":"Tom"})");
  look_up(code);  // no terms: incoming turned on, the host started
  ASSERT_EQ(configs_.size(), 1u);

  invites_.next_claims({Script{.status = 503}, Script{.close = true}});
  report(123456789);
  EXPECT_TRUE(log.contains("[link] invite not taken now: 503 Service Unavailable"));
  EXPECT_EQ(pending_code(), code);
  report(123456789);
  EXPECT_TRUE(log.contains("[link] invite not reached: "));
  EXPECT_EQ(pending_code(), code);
  EXPECT_EQ(view()["delivered"], false);
  report(123456789);
  EXPECT_EQ(invites_.claims().size(), 3u);
  EXPECT_EQ(view()["delivered"], true);
  EXPECT_TRUE(log.contains("[link] invite told our ID"));
}

TEST_F(Support, AClaimRefusedDropsTheCode) {
  LogCapture log;
  online(123456789);
  invites_.next_claims({Script{.status = 404}});
  invites_.invitation(code, R"({"technician":"Tom"})");
  look_up(code);
  EXPECT_TRUE(log.contains("[link] invite refused: 404 Not Found"));
  EXPECT_EQ(pending_code(), std::nullopt);
  report(123456789);
  EXPECT_EQ(invites_.claims().size(), 1u);
  EXPECT_EQ(view()["delivered"], false);
}

TEST_F(Support, NoClaimWhileTheTermsAreOpen) {
  online(123456789);
  invites_.invitation(code, R"({"code":"ACME23","technician":"Tom"})");
  invites_.brand(org, terms);
  look_up(code);
  report(123456789);
  EXPECT_TRUE(invites_.claims().empty());
  EXPECT_EQ(pending_code(), code);
}

TEST_F(Support, DecliningDropsTheInvitation) {
  online(123456789);
  invites_.invitation(code, R"({"code":"ACME23","technician":"Tom"})");
  invites_.brand(org, terms);
  look_up(code);
  EXPECT_EQ(titles_.back(), "Acme");
  take("support-brand");
  EXPECT_EQ(command("support_decline"), nullptr);
  EXPECT_EQ(pending_code(), std::nullopt);
  EXPECT_EQ(command("support_info"), nullptr);
  EXPECT_EQ(titles_.back(), "Tessaline");
  EXPECT_EQ(take("support-brand"), std::vector<json>{nullptr});
  EXPECT_EQ(command("support_agree"), nullptr);
  report(123456789);
  EXPECT_TRUE(invites_.claims().empty());
  EXPECT_EQ(state_->settings.with([](app::Settings& s) { return s.accept_incoming; }), true);
}

// Leaving the screen before accepting the terms gives no consent: the code goes with the view,
// and no later online report hands our ID over.
TEST_F(Support, ClosingWithTheTermsOpenDropsTheCode) {
  online(123456789);
  invites_.invitation(code, R"({"code":"ACME23","technician":"Tom"})");
  invites_.brand(org, terms);
  look_up(code);
  EXPECT_EQ(command("support_close"), nullptr);
  EXPECT_EQ(titles_.back(), "Tessaline");
  EXPECT_EQ(pending_code(), std::nullopt);
  report(123456789);
  report(123456789);
  EXPECT_TRUE(invites_.claims().empty());
}

TEST_F(Support, ClosingAfterAcceptingStillDelivers) {
  set_incoming(false);
  invites_.invitation(code, R"({"code":"ACME23","technician":"Tom"})");
  invites_.brand(org, terms);
  look_up(code);
  EXPECT_EQ(command("support_agree"), nullptr);
  EXPECT_EQ(command("support_close"), nullptr);
  EXPECT_EQ(command("support_info"), nullptr);
  EXPECT_EQ(pending_code(), code);
  report(123456789);
  // No view is left to tell of the accepted terms.
  EXPECT_EQ(claim_bodies(), std::vector<std::string>{R"({"agreed":false,"peer":"123456789"})"});
}

TEST_F(Support, TheInfoIsACopyOfTheView) {
  EXPECT_EQ(command("support_info"), nullptr);
  invites_.invitation(code, R"({"code":"ACME23","technician":"Tom"})");
  invites_.brand(org, R"({"name":"Acme","message":"Hi","color":"#ff0000","agreement":"Be nice."})");
  look_up(code);
  EXPECT_EQ(command("support_info"),
            (json{{"brand", {{"name", "Acme"}, {"message", "Hi"}, {"color", "#ff0000"}, {"logo", nullptr}, {"agreement", "Be nice."}}},
                  {"technician", "Tom"},
                  {"delivered", false},
                  {"agreed", false}}));
}

}  // namespace

// The viewer's access-ticket provider against account-lab's organisation, and the lab's signer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/account/client.hpp"
#include "app/account/team.hpp"
#include "app/program/app_state.hpp"
#include "app/org/tickets.hpp"
#include "app/shell/app.hpp"
#include "app/testing/account_lab_fixture.hpp"
#include "proto/hex.hpp"
#include "testing/log_capture.hpp"
#include "tools/account-lab/org.hpp"

namespace {

using json = nlohmann::json;
using tools::account_lab::Org;
using tools::account_lab::ticket_path;

constexpr const char* member_token = "tok-member-31f4";
constexpr const char* stranger_token = "tok-stranger-77a0";

// The log's lines of one topic, without their line ends.
std::vector<std::string> topic_lines(const LogCapture& log, std::string_view topic) {
  std::vector<std::string> out;
  for (auto l : log.lines()) {
    while (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.starts_with(topic)) out.push_back(std::move(l));
  }
  return out;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(ParseTicket, ReadsOnlyAWholeTicket) {
  const std::string whole =
      R"({"version":1,"org":5,"hostPeer":7,"viewerKey":"ab","perms":{"control":true},"issued":10,"expires":70,"signature":"cd"})";
  const std::vector<std::pair<std::string, bool>> rows = {
      {R"({"ticket":)" + whole + "}", true},
      {R"({"ticket":)" + whole + R"(,"other":1})", true},
      {"{}", false},
      {R"({"ticket":null})", false},
      {"[]", false},
      {"null", false},
      {R"({"ticket":"x"})", false},
      {R"({"ticket":{"version":1,"org":5,"hostPeer":7,"viewerKey":"ab","perms":{},"issued":10,"expires":70}})", false},
      {R"({"ticket":{"version":1,"org":-5,"hostPeer":7,"viewerKey":"ab","perms":{},"issued":10,"expires":70,"signature":"cd"}})",
       false},
  };
  for (const auto& [text, ok] : rows) {
    const auto t = app::account::parse_ticket(json::parse(text));
    EXPECT_EQ(t.has_value(), ok) << text;
    if (t) {
      EXPECT_EQ(t->org, 5u);
      EXPECT_EQ(t->host_peer, 7u);
      EXPECT_TRUE(t->perms.control);
      EXPECT_FALSE(t->perms.upload);
    }
  }
}

class Tickets : public tl_test::AccountLabTest {
protected:
  void SetUp() override {
    AccountLabTest::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    app::account::attach(*state_, client());
    ASSERT_TRUE(app_.manage(state_));
    org_.add_member(member_token, 5, proto::AccessPerms{.control = true, .sound = true});
  }
  void TearDown() override {
    state_.reset();
    AccountLabTest::TearDown();
  }
  void sign_in(const char* token) {
    auto a = state_->account.lock();
    a->email = "me@x.y";
    a->token = token;
  }
  std::optional<proto::AccessTicket> ask(std::uint64_t host, std::uint64_t org) {
    const auto provider = app::org::ticket_source(app_, host);
    return wait((*provider)(org));
  }

  app::shell::Application app_{app::shell::Config{}, {"org-tickets-test"}};
  std::shared_ptr<app::AppState> state_;
  Org org_{lab_};
};

TEST_F(Tickets, TheProvider) {
  struct Row {
    const char* name;
    const char* token;  // none: signed out
    std::optional<tools::account_lab::Script> script;
    std::uint64_t host;
    std::uint64_t org;
    bool yields;
    bool asks;
    const char* line;  // the log line, or none
  };
  const std::vector<Row> rows = {
      {"signed out", nullptr, std::nullopt, 7, 5, false, false, nullptr},
      {"host 7", member_token, std::nullopt, 7, 5, true, true, nullptr},
      {"host 123456789", member_token, std::nullopt, 123456789, 5, true, true, nullptr},
      {"empty answer", member_token, tools::account_lab::Script{.body = "{}"}, 7, 5, false, true, nullptr},
      {"null ticket", member_token, tools::account_lab::Script{.body = R"({"ticket":null})"}, 7, 5, false, true, nullptr},
      {"another organisation", member_token, std::nullopt, 7, 6, false, true, nullptr},
      {"not a member", stranger_token, std::nullopt, 7, 5, false, true, "[access] ticket for 7: not_member"},
      {"server error", member_token, tools::account_lab::Script{.status = 500, .body = "oops"}, 7, 5, false, true,
       "[access] ticket for 7: server_error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lab_.clear_scripts();
    lab_.clear_requests();
    if (row.script) lab_.script(std::string(ticket_path), *row.script);
    state_->account.lock()->token.reset();
    if (row.token) sign_in(row.token);
    LogCapture log;
    const auto ticket = ask(row.host, row.org);
    EXPECT_EQ(ticket.has_value(), row.yields);
    const auto seen = lab_.requests();
    ASSERT_EQ(seen.size(), row.asks ? 1u : 0u);
    if (row.asks) {
      EXPECT_EQ(seen[0].method, "POST");
      EXPECT_EQ(seen[0].target, ticket_path);
      EXPECT_EQ(seen[0].headers.at("authorization"), std::string("Bearer ") + row.token);
      const auto body = json::parse(seen[0].body);
      EXPECT_EQ(body.size(), 2u);
      EXPECT_EQ(body.at("peerId"), std::to_string(row.host));
      const auto key = body.at("viewerKey").get<std::string>();
      EXPECT_EQ(key, proto::hex(state_->identity.public_key()));
      EXPECT_EQ(key.size(), 64u);
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    if (ticket) {
      EXPECT_EQ(ticket->org, row.org);
      EXPECT_EQ(ticket->host_peer, row.host);
      EXPECT_EQ(ticket->viewer_key, proto::hex(state_->identity.public_key()));
    }
    const auto access_lines = topic_lines(log, "[access]");
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
    if (row.line) {
      EXPECT_EQ(access_lines, std::vector<std::string>{row.line});
    } else {
      EXPECT_TRUE(access_lines.empty());
    }
  }
}

TEST_F(Tickets, AnExpiredTicketIsStillYielded) {
  sign_in(member_token);
  org_.ticket_times(-1000, 90);
  const auto ticket = ask(7, 5);
  ASSERT_TRUE(ticket);
  const auto checked = ticket->check(org_.public_key(), 5, 7, state_->identity.public_key(), unix_now());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code(), proto::make_error_code(proto::TicketFault::OutOfTime));
}

TEST_F(Tickets, AnUnreachableServer) {
  sign_in(member_token);
  lab_.stop();
  LogCapture log;
  EXPECT_FALSE(ask(123456789, 5));
  EXPECT_EQ(topic_lines(log, "[access]"), std::vector<std::string>{"[access] ticket for 123456789: server_unreachable"});
}

TEST_F(Tickets, TheLabSignsWithItsKey) {
  sign_in(member_token);
  org_.add_member("tok-admin", 9, proto::AccessPerms{.upload = true, .admin = true, .unattended = true});
  const auto viewer = state_->identity.public_key();
  const auto ticket = ask(42, 5);
  ASSERT_TRUE(ticket);
  const auto perms = ticket->check(org_.public_key(), 5, 42, viewer, unix_now());
  ASSERT_TRUE(perms) << perms.error().message();
  EXPECT_TRUE(perms->control);
  EXPECT_TRUE(perms->sound);
  EXPECT_FALSE(perms->upload);
  EXPECT_EQ(org_.tickets().size(), 1u);
  EXPECT_EQ(org_.public_key_hex(), proto::hex(org_.public_key()));

  // Another member's flags and organisation.
  sign_in("tok-admin");
  const auto admin = ask(42, 9);
  ASSERT_TRUE(admin);
  const auto admin_perms = admin->check(org_.public_key(), 9, 42, viewer, unix_now());
  ASSERT_TRUE(admin_perms);
  EXPECT_TRUE(admin_perms->upload && admin_perms->admin && admin_perms->unattended);
  EXPECT_FALSE(admin_perms->control);

  // Signed with another key, the host's check refuses it.
  org_.sign_with(proto::SigningKey::generate());
  sign_in(member_token);
  const auto forged = ask(42, 5);
  ASSERT_TRUE(forged);
  const auto refused = forged->check(org_.public_key(), 5, 42, viewer, unix_now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::TicketFault::BadSignature));
}

}  // namespace

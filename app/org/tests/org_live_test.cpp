// Organisation access end to end: a host started by the program (rendezvous-lab, private Xvfb)
// with the settings' organisation policy, and the program's viewer connect command fetching its
// access tickets from account-lab's organisation.
#include <gtest/gtest.h>

#include "app/org/tests/org_live.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using org_live::OrgLive;
using org_live::member;
using org_live::other_member;
using org_live::stranger;

TEST_F(OrgLive, AMemberIsLetInWithinTheTicketsFlags) {
  LogCapture log;
  sign_in(member);
  const auto answer = call("viewer_connect", connect_args());
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(ticket_requests(), 1u);
  const auto permissions = host_session();
  ASSERT_TRUE(permissions);
  EXPECT_TRUE(permissions->control);
  EXPECT_TRUE(permissions->download);
  EXPECT_FALSE(permissions->upload) << "the ticket grants no upload";
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
}

TEST_F(OrgLive, NoTicketNoEntry) {
  struct Row {
    const char* name;
    const char* token;
    bool forged;
    const char* line;
  };
  const Row rows[] = {
      {"not a member", stranger, false, "asks for an access ticket we cannot get"},
      {"another organisation's ticket", other_member, false, "asks for an access ticket we cannot get"},
      {"signed with another key", member, true, "has no access ticket for this computer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    sign_in(row.token);
    if (row.forged) org_.sign_with(proto::SigningKey::generate());
    const auto answer = call("viewer_connect", connect_args());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "access_denied");
    EXPECT_TRUE(live_test::poll([&] { return log.contains(row.line) ? std::optional(true) : std::nullopt; }, 30s));
    EXPECT_TRUE(host_state_->history.lock()->empty());
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
  }
}

TEST_F(OrgLive, WithoutTicketsThePasswordAsBefore) {
  host_state_->settings.lock()->org_policy = app::OrgPolicy{9, false};
  app::sync_host_policy(*host_state_);
  sign_in(stranger);
  const auto answer = call("viewer_connect", connect_args());
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(ticket_requests(), 0u);
  const auto permissions = host_session();
  ASSERT_TRUE(permissions);
  EXPECT_TRUE(permissions->upload);
}

}  // namespace

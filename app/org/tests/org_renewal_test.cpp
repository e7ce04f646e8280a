// The access ticket's renewal in a running session: the viewer asks the account server for the
// next ticket 30 s after the host accepted the first, and the session goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/org/tests/org_live.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using org_live::OrgLive;

TEST_F(OrgLive, TheNextTicketIsAskedThirtySecondsAfterTheFirstWasAccepted) {
  LogCapture log;
  sign_in(org_live::member);
  const auto asked = std::chrono::steady_clock::now();
  const auto answer = call("viewer_connect", connect_args());
  ASSERT_TRUE(answer.ok) << answer.body;
  ASSERT_TRUE(host_session());
  EXPECT_EQ(ticket_requests(), 1u);

  const auto renewed = live_test::poll(
      [&]() -> std::optional<std::chrono::steady_clock::time_point> {
        if (ticket_requests() < 2) return std::nullopt;
        return std::chrono::steady_clock::now();
      },
      120s);
  ASSERT_TRUE(renewed) << "no second ticket request";
  // The first ticket was accepted after the connect began, so the renewal cannot come sooner.
  EXPECT_GE(*renewed - asked, 30s);
  // The session runs on with the renewed ticket.
  EXPECT_TRUE(host_state_->host_entry.lock()->has_value());
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
}

}  // namespace

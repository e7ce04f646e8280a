// Hand-overs of links on a virtual clock: which link is kept, what is looked up, when the main
// window comes forward and "deep-link" goes out, and what the pages' take commands give.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/links/links.hpp"
#include "app/support/tests/support_rig.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class Links : public tl_test::SupportRig {
protected:
  void open(const Strings& urls) {
    app::links::open_links(app_, urls);
    settle();
  }
  [[nodiscard]] bool raised() const { return std::ranges::count(calls_, std::string("main shown")) > 0; }
  [[nodiscard]] std::size_t lookups() const {
    std::size_t n = 0;
    for (const auto& r : lab_.requests())
      if (r.target.starts_with("/v1/invite/")) ++n;
    return n;
  }
};

TEST_F(Links, AConnectLinkWaitsForThePageAndIsTakenOnce) {
  LogCapture log;
  open({"tessaline://connect/123-456-789"});
  EXPECT_TRUE(raised());
  EXPECT_EQ(take("deep-link").size(), 1u);
  EXPECT_EQ(app::links::take_deep_link(*state_), "123456789");
  EXPECT_TRUE(log.contains("[link] 123456789 filled in"));
  const auto lines = log.lines().size();
  EXPECT_EQ(app::links::take_deep_link(*state_), std::nullopt);
  EXPECT_EQ(log.lines().size(), lines) << "a second take logs nothing";
}

TEST_F(Links, OnlyAWellFormedConnectLinkIsKept) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"tessaline://connect/123456789", "123456789"},
      {"TESSALINE://connect/123-456-789", "123456789"},
      {"tessaline://connect/123-456-789/", "123456789"},
      {"tessaline://connect/123-456-789?from=mail#top", "123456789"},
      {"tessaline://connect/12345678", std::nullopt},
      {"tessaline://connect/1234567890", std::nullopt},
      {"tessaline://connect/12345678a", std::nullopt},
      {"tessaline://CONNECT/123-456-789", std::nullopt},
      {"https://connect/123456789", std::nullopt},
      {"tessaline:connect/123456789", std::nullopt},
  };
  for (const auto& [link, want] : rows) {
    calls_.clear();
    open({link});
    EXPECT_EQ(app::links::take_deep_link(*state_), want) << link;
    EXPECT_EQ(raised(), want.has_value()) << link;
    EXPECT_EQ(take("deep-link").size(), want ? 1u : 0u) << link;
  }
}

TEST_F(Links, AnInvitationIsLookedUpUpperCasedWithoutLoggingItsCode) {
  LogCapture log;
  open({"tessaline://invite/abcdefghjk"});
  EXPECT_TRUE(raised());
  ASSERT_TRUE(settle_lookups());
  ASSERT_EQ(lookups(), 1u);
  EXPECT_EQ(lab_.requests()[0].target, "/v1/invite/ABCDEFGHJK");
  EXPECT_TRUE(log.contains("[link] support invite"));
  for (const auto& line : log.lines()) {
    if (line.starts_with("[lab]")) continue;  // the stand-in server's own log
    EXPECT_EQ(line.find("ABCDEFGHJK"), std::string::npos) << line;
    EXPECT_EQ(line.find("abcdefghjk"), std::string::npos) << line;
  }
  EXPECT_TRUE(take("deep-link").empty()) << "an invitation alone is no pending link";
}

TEST_F(Links, AMalformedInvitationIsIgnored) {
  for (const char* link : {"tessaline://invite/ABCDEFGH0K", "tessaline://invite/ABCDEFGH1K", "tessaline://invite/ABCDEFGHIK",
                           "tessaline://invite/ABCDEFGHOK", "tessaline://invite/ABCDEFGHJ", "tessaline://invite/ABCDEFGHJKL",
                           "tessaline://INVITE/ABCDEFGHJK", "tessaline://invite/"}) {
    open({link});
    EXPECT_EQ(state_->background.running(), 0u) << link;
  }
  ASSERT_TRUE(settle_lookups());
  EXPECT_EQ(lookups(), 0u);
  EXPECT_FALSE(raised());
  EXPECT_TRUE(take("deep-link").empty());
}

TEST_F(Links, OneHandOverActsOnOneInvitationAndOneOtherLink) {
  // An invitation and a connect link: both.
  open({"tessaline://invite/ABCDEFGHJK", "tessaline://connect/111-222-333"});
  ASSERT_TRUE(settle_lookups());
  EXPECT_EQ(lookups(), 1u);
  EXPECT_EQ(app::links::take_deep_link(*state_), "111222333");

  // A program link wins over a connect link, wherever it stands.
  open({"tessaline://connect/111-222-333", "tessaline://app/444555666/Calc"});
  EXPECT_EQ(app::links::take_deep_link(*state_), std::nullopt);
  EXPECT_EQ(app::links::take_program_link(*state_), std::pair(std::string("444555666"), std::string("Calc")));

  // Of two connect links, the first.
  open({"tessaline://connect/111-222-333", "tessaline://connect/777-888-999"});
  EXPECT_EQ(app::links::take_deep_link(*state_), "111222333");

  // Nothing of ours: nothing changes, nothing shows.
  calls_.clear();
  take("deep-link");
  open({});
  open({"https://example.org/", "mailto:a@b"});
  EXPECT_FALSE(raised());
  EXPECT_TRUE(take("deep-link").empty());
}

TEST_F(Links, AProgramLinkKeepsForAMinute) {
  LogCapture log;
  open({"tessaline://app/123-456-789/Calc"});
  EXPECT_TRUE(log.contains("[link] program shortcut for 123456789"));
  EXPECT_TRUE(raised());
  EXPECT_EQ(take("deep-link").size(), 1u);
  clock_.advance(59900ms);
  EXPECT_EQ(app::links::take_program_link(*state_), std::pair(std::string("123456789"), std::string("Calc")));
  EXPECT_EQ(app::links::take_program_link(*state_), std::nullopt);

  open({"tessaline://app/123456789/Calc"});
  clock_.advance(60s);
  EXPECT_EQ(app::links::take_program_link(*state_), std::nullopt);
  EXPECT_EQ(app::links::take_program_link(*state_), std::nullopt) << "a stale link is gone";

  // A newer link replaces one never taken.
  open({"tessaline://app/123456789/Calc"});
  clock_.advance(30s);
  open({"tessaline://app/987654321/Paint"});
  clock_.advance(45s);
  EXPECT_EQ(app::links::take_program_link(*state_), std::pair(std::string("987654321"), std::string("Paint")));
}

}  // namespace

// The account client's own time-out, unscaled: an answer whose head comes after 20 s is
// "server_unreachable".
#include <gtest/gtest.h>

#include "app/testing/account_lab_fixture.hpp"

namespace {

class AccountTimeout : public tl_test::AccountLabTest {};

TEST_F(AccountTimeout, AHeadAfterTwentySecondsIsUnreachable) {
  lab_.script("/v1/late", {.status = 200, .body = "{}", .head_delay = std::chrono::milliseconds(21'000)});
  lab_.script("/v1/in-time", {.status = 200, .body = R"({"v":1})", .head_delay = std::chrono::milliseconds(18'000)});
  app::account::Request late;
  late.path = "/v1/late";
  app::account::Request in_time;
  in_time.path = "/v1/in-time";
  auto c = client(1.0);
  auto first = asio::co_spawn(runtime_.executor(), c->call(std::move(late)), asio::use_future);
  auto second = asio::co_spawn(runtime_.executor(), c->call(std::move(in_time)), asio::use_future);
  const auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(app::account::code_of(r.error()), "server_unreachable");
  const auto ok = second.get();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (nlohmann::json{{"v", 1}}));
}

}  // namespace

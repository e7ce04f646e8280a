// The rendezvous server the program reaches: the built-in address, and the test builds' loopback
// override with its refusal of any other address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/program/context.hpp"
#include "testing/log_capture.hpp"

namespace {

TEST(ServerContext, LoopbackOverridesOnly) {
  const std::string builtin(app::builtin_rendezvous);
  EXPECT_EQ(builtin, "rendezvous.tessaline.net:21116");
  struct Case {
    std::optional<std::string> given;
    std::string used;
    bool warned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, builtin, false},
      {"localhost:4000", "localhost:4000", false},
      {"127.0.0.1:21116", "127.0.0.1:21116", false},
      {"[::1]:4000", "[::1]:4000", false},
      {"10.1.2.3:4000", builtin, true},
      {"rendezvous.example.org:4000", builtin, true},
      {"localhost", builtin, true},
      {"localhost:0", builtin, true},
      {"localhost:70000", builtin, true},
      {"127.0.0.300:4000", builtin, true},
      {"", builtin, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(app::rendezvous_address(c.given), c.used) << c.given.value_or("(none)");
    EXPECT_EQ(log.contains("is no loopback"), c.warned) << c.given.value_or("(none)");
  }
}

TEST(ServerContext, TestBuildsReadTheOverride) {
  ASSERT_EQ(::setenv("TESSALINE_TEST_SERVER", "localhost:4000", 1), 0);
  const auto over = app::test_server_override();
  ::unsetenv("TESSALINE_TEST_SERVER");
  EXPECT_EQ(over, std::optional<std::string>("localhost:4000"));
  EXPECT_EQ(app::test_server_override(), std::nullopt);

  const auto context = app::make_server_context(over);
  EXPECT_EQ(context.rendezvous, "localhost:4000");
  EXPECT_NE(context.timings.tls, nullptr) << "the built-in anchors make a TLS configuration";
}

}  // namespace

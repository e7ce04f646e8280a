#include "base/error.hpp"

#include <gtest/gtest.h>

using base::Error;

TEST(Error, ChainJoinsOutermostFirst) {
  Error e("timed out");
  e.context("connect server").context("open route");
  EXPECT_EQ(e.message(), "open route: connect server: timed out");
  EXPECT_EQ(e.root_message(), "timed out");
  EXPECT_EQ(fmt::format("{}", e), e.message());
}

TEST(Error, TypedCauseIsFoundBehindContext) {
  auto code = std::make_error_code(std::errc::connection_refused);
  Error e(code);
  e.context("connect server 1.2.3.4");
  EXPECT_EQ(e.find(std::generic_category()), code);
  EXPECT_TRUE(e.has(code));
  EXPECT_EQ(e.code(), code);
  EXPECT_FALSE(Error("plain").code());
}

TEST(Error, WithContextOnlyTouchesFailures) {
  base::Result<int> ok = 5;
  EXPECT_EQ(*base::with_context(std::move(ok), "x"), 5);
  base::Result<int> bad = base::fail("inner");
  EXPECT_EQ(base::with_context(std::move(bad), "outer").error().message(), "outer: inner");
}

TEST(Error, TypedLayerOverAChainKeepsEveryCause) {
  auto inner = std::make_error_code(std::errc::timed_out);
  auto outer = std::make_error_code(std::errc::protocol_error);
  Error e(inner);
  e.context("handshake failed").context(outer, "no path");
  EXPECT_EQ(e.message(), "no path: handshake failed: " + inner.message());
  EXPECT_TRUE(e.has(inner));
  EXPECT_EQ(e.find(std::generic_category()), outer);
  EXPECT_EQ(e.code(), inner);
}

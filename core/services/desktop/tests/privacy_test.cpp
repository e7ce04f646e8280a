#include "core/services/desktop/privacy.hpp"

#include <gtest/gtest.h>

using core::privacy::PrivacyEnd;

TEST(Privacy, StartingACoverIsUnsupported) {
  bool off = false;
  auto s = core::privacy::Shield::start([&] { off = true; }, base::Channel<PrivacyEnd>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported");
  EXPECT_FALSE(off);
}

TEST(Privacy, LostReachesOnlyARunningCover) {
  core::privacy::lost();  // nothing runs: nothing happens
  base::Channel<PrivacyEnd> ends;
  core::privacy::escape().lock()->emplace(7, ends);
  core::privacy::lost();
  EXPECT_EQ(ends.try_recv(), PrivacyEnd::Lost);
  core::privacy::escape().lock()->reset();
}

#include "core/host/admission/pre_chat.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using core::host::PreChat;

namespace {
const base::Clock::Mono t0 = base::Clock::Mono(std::chrono::hours(5));
}

TEST(PreChat, ViewerLinesAreSpacedAndCounted) {
  struct Case {
    const char* what;
    std::chrono::milliseconds gap;
    int shown;
  };
  const Case cases[] = {{"six quick lines", 100ms, 1}, {"one a second", 1000ms, 5}, {"just under a second: every other line", 999ms, 3}};
  for (const auto& c : cases) {
    PreChat p;
    int shown = 0;
    for (int i = 0; i < 6; ++i) shown += p.viewer("hello " + std::to_string(i), t0 + i * c.gap).has_value();
    EXPECT_EQ(shown, c.shown) << c.what;
  }
}

TEST(PreChat, ViewerLineIsCleanedCutTo300CharactersAndTrimmed) {
  PreChat p;
  EXPECT_FALSE(p.viewer(" \t\n ", t0));
  EXPECT_EQ(p.accepted, 0u);  // an empty line does not count
  const std::string long_line = "  " + std::string(299, 'x') + " " + std::string(200, 'y');
  const auto line = p.viewer(long_line, t0);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::string(299, 'x'));  // the 300th character was a space, trimmed
  // Characters, not bytes: 400 two-byte letters keep 300.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xc3\xa9";
  const auto w = p.viewer(wide, t0 + 1s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 600u);
  // A line earlier than the last one is ignored.
  EXPECT_FALSE(p.viewer("back in time", t0));
}

TEST(PreChat, HeldLinesKeepTheirOrderAndStopAtTwenty) {
  PreChat p;
  EXPECT_TRUE(p.take_held().empty());
  for (int i = 0; i < 21; ++i) p.hold("line " + std::to_string(i));
  const auto held = p.take_held();
  ASSERT_EQ(held.size(), PreChat::kMaxHeld);
  EXPECT_EQ(held.front(), "line 0");
  EXPECT_EQ(held.back(), "line 19");
  EXPECT_FALSE(p.held);
}

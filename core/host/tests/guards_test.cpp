#include "core/host/guards.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using core::host::Cooldowns;
using core::host::Instant;
using core::host::Lockout;
using core::host::PromptGate;
using core::host::Retry;
using core::host::ViewerKey;

namespace {

ViewerKey key_of(std::uint32_t n) {
  ViewerKey k{};
  for (std::size_t i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(n >> (8 * i));
  k[31] = 0xA5;
  return k;
}

const Instant t0 = Instant(std::chrono::hours(1000));

// How long the key stays locked right after a failure at `now`.
std::chrono::seconds lock_length(const Lockout& l, const ViewerKey& k, Instant now) {
  if (!l.locked(k, now)) return 0s;
  std::chrono::seconds s = 0s;
  while (l.locked(k, now + s)) s += 1s;
  return s;
}

}  // namespace

TEST(Lockout, EachFailureOfAKeyLocksItLonger) {
  const std::chrono::seconds expected[] = {0s, 0s, 30s, 60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s, 3600s};
  Lockout l;
  const auto k = key_of(1);
  Instant now = t0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    l.fail(k, now);
    EXPECT_EQ(lock_length(l, k, now), expected[i]) << "failure " << i + 1;
    EXPECT_FALSE(l.locked(key_of(2), now)) << "another key";
    now += 2h;  // every lock has run out; the count stays
  }
}

TEST(Lockout, AKeyWhoseLockRanOutRelocksAtOnceLonger) {
  Lockout l;
  const auto k = key_of(7);
  for (int i = 0; i < 3; ++i) l.fail(k, t0);
  EXPECT_TRUE(l.locked(k, t0 + 29s));
  EXPECT_FALSE(l.locked(k, t0 + 30s));
  l.fail(k, t0 + 31s);
  EXPECT_EQ(lock_length(l, k, t0 + 31s), 60s);
  // A good unattended password forgets the count.
  l.clear(k);
  EXPECT_FALSE(l.locked(k, t0 + 31s));
  l.fail(k, t0 + 40s);
  EXPECT_FALSE(l.locked(k, t0 + 40s));
}

TEST(Lockout, ThirtyFailuresWithinAnHourLockEveryPasswordLogin) {
  LogCapture log;
  Lockout l;
  // The first failure is exactly 3600 s old when the 30th comes: it still counts.
  l.fail(key_of(0), t0);
  for (std::uint32_t i = 1; i < 29; ++i) l.fail(key_of(i), t0 + 10s);
  EXPECT_FALSE(l.locked(key_of(999), t0 + 3600s));
  l.fail(key_of(29), t0 + 3600s);
  EXPECT_TRUE(log.contains("[host] many wrong passwords, password logins locked for 600s"));
  EXPECT_TRUE(l.locked(key_of(999), t0 + 3600s + 599s));
  EXPECT_FALSE(l.locked(key_of(999), t0 + 3600s + 600s));
  EXPECT_EQ(l.recent(), 0u);

  // One more than an hour old does not count.
  Lockout m;
  m.fail(key_of(0), t0);
  for (std::uint32_t i = 1; i < 30; ++i) m.fail(key_of(i), t0 + 3601s);
  EXPECT_FALSE(m.locked(key_of(999), t0 + 3601s));
  EXPECT_EQ(m.recent(), 29u);
}

TEST(Lockout, PruningPastTenThousandKeysKeepsTheLockedOnes) {
  Lockout l;
  const auto locked = key_of(123456);
  for (int i = 0; i < 3; ++i) l.fail(locked, t0 + 1000s);
  for (std::uint32_t i = 0; i < Lockout::kPruneAbove; ++i) l.fail(key_of(i), t0 - 3h);
  EXPECT_EQ(l.entries(), Lockout::kPruneAbove + 1);
  l.fail(key_of(999'999), t0 + 1001s);
  EXPECT_EQ(l.entries(), 2u);
  EXPECT_TRUE(l.locked(locked, t0 + 1001s));
}

TEST(PromptGate, StrikesDoubleThePauseUpToFiveMinutes) {
  const std::chrono::seconds expected[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s};
  PromptGate g;
  EXPECT_FALSE(g.closed(t0));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    g.strike(t0);
    EXPECT_EQ(*g.not_before() - t0, expected[i]) << "strike " << i + 1;
    EXPECT_TRUE(g.closed(t0 + expected[i] - 1ms));
    EXPECT_FALSE(g.closed(t0 + expected[i]));
  }
  for (int i = 0; i < 20; ++i) g.strike(t0);
  EXPECT_EQ(g.strikes(), PromptGate::kMaxStrikes);
  g.reset();
  EXPECT_EQ(g.strikes(), 0u);
  EXPECT_FALSE(g.closed(t0));
}

TEST(Cooldowns, EndAtTheirTimeAndALaterSetReplacesEvenWithAnEarlierEnd) {
  Cooldowns c;
  const auto k = key_of(5);
  c.set(k, t0, 60s);
  EXPECT_TRUE(c.active(k, t0 + 59s));
  EXPECT_FALSE(c.active(key_of(6), t0));
  c.set(k, t0, 20s);
  EXPECT_TRUE(c.active(k, t0 + 19s));
  EXPECT_FALSE(c.active(k, t0 + 20s));
}

TEST(Retry, DueFiveWholeSecondsAfterTheLastFailure) {
  Retry r;
  EXPECT_TRUE(r.due(t0));
  r.failed(t0);
  EXPECT_FALSE(r.due(t0 + 4900ms));
  EXPECT_TRUE(r.due(t0 + 5000ms));
  EXPECT_FALSE(r.due(t0 - 1s));  // a last failure later than now
}

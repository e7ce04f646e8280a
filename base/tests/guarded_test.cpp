#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Guarded, HolderThatUnwindsBreaksTheLockForGood) {
  base::Guarded<int> g("settings", 1);
  EXPECT_THROW(g.with([](int& v) {
    v = 2;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.broken());
  try {
    (void)g.lock();
    FAIL() << "lock of a broken mutex succeeded";
  } catch (const base::LockBroken& e) {
    EXPECT_STREQ(e.what(), "settings lock");
  }
  // Still reachable for state that tolerates it.
  EXPECT_EQ(*g.lock_anyway(), 2);
}

TEST(Guarded, NormalUseStaysUsableAcrossThreads) {
  base::Guarded<int> g("counter", 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) ++*g.lock();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(*g.lock(), 40000);
  EXPECT_FALSE(g.broken());
}

TEST(Guarded, ExceptionCaughtInsideTheHolderDoesNotBreak) {
  base::Guarded<int> g("x", 0);
  {
    auto a = g.lock();
    try {
      throw std::runtime_error("handled");
    } catch (...) {
    }
  }
  EXPECT_FALSE(g.broken());
}

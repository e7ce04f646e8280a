#include "core/services/desktop/popups.hpp"

#include <gtest/gtest.h>

namespace core::popups {
namespace {

TEST(Popups, OnlyTheNewestWatcherClearsThePlaces) {
  const Place left{3, 10, 20, 30, 40};
  places().lock_anyway()->assign({left});
  const std::uint64_t stale = current().fetch_add(1) + 1;
  current().fetch_add(1);  // a newer watcher started before the stale one ran
  settle(stale);
  ASSERT_EQ(places().lock_anyway()->size(), 1u);

  auto [out, in] = core::outbox::outbox<proto::HostMsg>();
  {
    auto w = watch({1, 2}, out.lane(core::outbox::Lane::Control));
    EXPECT_EQ(w.window(), (Followed{1, 2}));
  }  // dropping the handle waits for its thread
  EXPECT_TRUE(places().lock_anyway()->empty());
  EXPECT_FALSE(in.try_next());  // nothing is mirrored on this platform
}

}  // namespace
}  // namespace core::popups

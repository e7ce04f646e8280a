#include "core/services/desktop/host_apps.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/services/desktop/phone_screen.hpp"

namespace core::host_apps {
namespace {

using namespace std::chrono_literals;

TEST(HostApps, WithoutAProviderTheListIsEmptyAndNothingRefreshes) {
  Apps apps;
  EXPECT_TRUE(apps.installed().empty());
  EXPECT_FALSE(apps.open("org.example.editor"));
  base::VirtualClock clock;
  Cache cache([] { return std::shared_ptr<Provider>(); }, clock);
  EXPECT_TRUE(cache.installed().empty());
  clock.advance(Cache::max_age + 1s);
  EXPECT_TRUE(cache.installed().empty());
  EXPECT_FALSE(cache.refreshing());
}

// Lists what the test puts into it.
struct Listing final : Provider {
  std::mutex m;
  std::optional<std::vector<App>> apps;
  int lists = 0;
  std::optional<std::vector<App>> list() override {
    std::lock_guard l(m);
    ++lists;
    return apps;
  }
  bool open(std::string_view) override { return false; }
};

TEST(HostApps, AStaleListIsServedWhileItRefreshesInTheBackground) {
  base::VirtualClock clock;
  auto provider = std::make_shared<Listing>();
  const App editor{"editor", "Editor", {1}};
  const App viewer{"viewer", "Viewer", {}};
  provider->apps = std::vector{editor};
  {
    Cache cache([provider] { return provider; }, clock);
    EXPECT_EQ(cache.installed(), std::vector{editor});
    provider->apps = std::vector{viewer};
    clock.advance(Cache::max_age - 1s);
    EXPECT_EQ(cache.installed(), std::vector{editor});  // fresh: not asked again
    EXPECT_EQ(provider->lists, 1);
    clock.advance(1s);
    EXPECT_EQ(cache.installed(), std::vector{editor});  // stale: served, refreshed behind it
  }  // the cache waits for its refresh
  EXPECT_EQ(provider->lists, 2);

  // A refresh that brings nothing keeps the old list.
  Cache cache([provider] { return provider; }, clock);
  provider->apps = std::vector{editor};
  EXPECT_EQ(cache.installed(), std::vector{editor});
  provider->apps = std::vector<App>{};
  clock.advance(Cache::max_age);
  EXPECT_EQ(cache.installed(), std::vector{editor});
  while (cache.refreshing()) std::this_thread::yield();
  EXPECT_EQ(cache.installed(), std::vector{editor});
}

TEST(HostApps, EachHostHasItsOwnProviderAndList) {
  base::VirtualClock clock;
  auto provider = std::make_shared<Listing>();
  const App editor{"editor", "Editor", {1}};
  provider->apps = std::vector{editor};
  Apps one(clock);
  Apps other(clock);
  EXPECT_TRUE(one.register_user(provider));
  EXPECT_FALSE(one.register_user(std::make_shared<Listing>()));  // at most once
  EXPECT_EQ(one.user(), provider);
  EXPECT_EQ(one.installed(), std::vector{editor});
  // The other host saw none of it; it registers a provider of its own.
  EXPECT_EQ(other.user(), nullptr);
  EXPECT_TRUE(other.installed().empty());
  EXPECT_FALSE(other.open("editor"));
  EXPECT_TRUE(other.register_user(std::make_shared<Listing>()));
  EXPECT_EQ(provider->lists, 1);
}

TEST(PhoneScreen, NothingIsRegistered) {
  EXPECT_EQ(phone_screen::handoff(), nullptr);
  EXPECT_EQ(phone_screen::gestures(), nullptr);
  EXPECT_FALSE(phone_screen::can_share());
}

}  // namespace
}  // namespace core::host_apps

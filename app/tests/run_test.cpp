// The start's background tasks on a virtual clock, and the reading of deep links.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "base/clock.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Turns the context until nothing is ready to run (sleepers stay parked on the virtual clock).
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(BackgroundTasks, WorkersStartAfterTheLeftoversThenEverySixHours) {
  base::VirtualClock clock;
  asio::io_context io;
  std::vector<std::string> events;
  bool leftovers_done = false;
  app::run::Workers workers;
  // The leftovers take a while (virtual): the workers wait for them.
  workers.send_leftovers = [&]() -> base::Task<> {
    events.push_back("leftovers");
    co_await clock.sleep(30s);
    leftovers_done = true;
  };
  workers.spawn_share_history = [&] { events.push_back(leftovers_done ? "share" : "share too early"); };
  workers.spawn_uploads = [&] { events.push_back("uploads"); };
  asio::co_spawn(io, app::run::background_loop(clock, std::move(workers)), asio::detached);
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"leftovers"}));
  clock.advance(30s);
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"leftovers", "share", "uploads"}));
  clock.advance(21599s);
  settle(io);
  EXPECT_EQ(events.size(), 3u);
  clock.advance(1s);
  settle(io);
  EXPECT_EQ(events.size(), 5u);
  clock.advance(21600s);
  settle(io);
  EXPECT_EQ(events.size(), 7u);
  io.stop();
}

TEST(BackgroundTasks, TheFramePrunerFirstRunsAfterTenMinutes) {
  base::VirtualClock clock;
  asio::io_context io;
  std::vector<std::pair<base::Clock::Mono, std::uint64_t>> prunes;
  const auto start = clock.now();
  asio::co_spawn(io,
                 app::run::frames_pruner(clock, [&](base::Clock::Mono now, std::uint64_t wall) {
                   prunes.emplace_back(now, wall);
                 }),
                 asio::detached);
  settle(io);
  EXPECT_TRUE(prunes.empty());
  clock.advance(599s);
  settle(io);
  EXPECT_TRUE(prunes.empty());
  clock.advance(1s);
  settle(io);
  ASSERT_EQ(prunes.size(), 1u);
  EXPECT_EQ(prunes[0].first, start + 600s);
  EXPECT_EQ(prunes[0].second, 1'700'000'600u);
  // A wall clock before 1970 reads as 0.
  clock.set_wall(base::Clock::Wall(-1000s));
  clock.advance(600s);
  settle(io);
  ASSERT_EQ(prunes.size(), 2u);
  EXPECT_EQ(prunes[1].second, 0u);
  io.stop();
}

TEST(DeepLinks, WhichTextsAreLinksOfOurScheme) {
  for (std::string_view yes : {"tessaline://app/123", "TESSALINE://x", "tessaline:join"})
    EXPECT_TRUE(app::run::is_deep_link(yes)) << yes;
  for (std::string_view no : {"https://example.org", "tessaline:", "tessaline", "tessalinex://a", "--hidden",
                              "/tmp/tessaline:x", "tessaline://a b", ""})
    EXPECT_FALSE(app::run::is_deep_link(no)) << no;
}

TEST(DeepLinks, TheEventPayloadIsAnArrayOfUrls) {
  LogCapture log;
  app::shell::Application app(app::shell::Config{}, {"run-test"});
  std::vector<std::vector<std::string>> opened;
  const app::run::OpenLinks open = [&](app::shell::Application&, const std::vector<std::string>& links) {
    opened.push_back(links);
  };
  app::run::on_deep_link(app, json::array({"tessaline://a", "tessaline://b"}), open);
  app::run::on_deep_link(app, json("[\"tessaline://c\"]  \n"), open);  // as text, blanks after it
  for (const json& bad : {json("tessaline://d"), json("[1]"), json(3), json::object(), json("[\"x\"] y"),
                          json::array({"tessaline://e", 5})})
    app::run::on_deep_link(app, bad, open);
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"tessaline://a", "tessaline://b"}, {"tessaline://c"}}));
}

}  // namespace

// The frame store on a virtual clock: thinning, password-field periods, sessions, expiry, picks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/ai/frames.hpp"
#include "base/clock.hpp"

namespace {

using app::ai::Frames;
using app::ai::Span;
using namespace std::chrono_literals;

constexpr std::uint64_t host = 123456789;
constexpr std::uint64_t other_host = 987654321;

std::string jpeg_at(std::int64_t wall) { return "/9j/" + std::to_string(wall); }

std::vector<std::int64_t> walls(const Frames& f, std::uint64_t h = host) {
  std::vector<std::int64_t> out;
  if (const auto it = f.frames.find(h); it != f.frames.end())
    for (const auto& frame : it->second) out.push_back(frame.wall);
  return out;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t step, std::size_t count) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(from + step * static_cast<std::int64_t>(i));
  return out;
}

class FramesTest : public ::testing::Test {
protected:
  void add(std::int64_t wall, std::uint64_t h = host) { f.add(h, wall, clock.now(), jpeg_at(wall)); }
  void add_all(const std::vector<std::int64_t>& ws, std::uint64_t h = host) {
    for (auto w : ws) add(w, h);
  }
  base::VirtualClock clock;
  Frames f;
};

TEST_F(FramesTest, ThinningKeepsTheEndsAndRemovesTheFirstOfTheClosest) {
  add_all(range(0, 10, 48));
  ASSERT_EQ(walls(f).size(), 48u);
  add(480);
  auto kept = walls(f);
  ASSERT_EQ(kept.size(), 48u);
  EXPECT_EQ(kept.front(), 0);
  EXPECT_EQ(kept.back(), 480);
  EXPECT_EQ(kept[1], 20);  // 10 went
  // Unevenly spaced: the picture between the two closest neighbours goes (470, between 460 and 475).
  Frames g;
  for (auto w : range(0, 10, 48)) g.add(host, w, clock.now(), jpeg_at(w));
  g.add(host, 475, clock.now(), jpeg_at(475));
  kept = walls(g);
  ASSERT_EQ(kept.size(), 48u);
  EXPECT_EQ(kept[kept.size() - 2], 460);
  EXPECT_EQ(kept.back(), 475);
}

TEST_F(FramesTest, EqualTimesKeepTheirArrivalOrder) {
  f.add(host, 5, clock.now(), "/9j/first");
  f.add(host, 9, clock.now(), "/9j/later");
  f.add(host, 5, clock.now(), "/9j/second");
  const auto& list = f.frames.at(host);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].jpeg, "/9j/first");
  EXPECT_EQ(list[1].jpeg, "/9j/second");
  EXPECT_EQ(list[2].jpeg, "/9j/later");
}

TEST_F(FramesTest, APasswordFieldDeletesAndRefusesAroundItsFocus) {
  add_all({990, 995, 996, 999, 1000});
  add(1000, other_host);
  f.secret(host, true, 1000, clock.now());
  EXPECT_EQ(walls(f), (std::vector<std::int64_t>{990, 995}));
  EXPECT_EQ(walls(f, other_host), (std::vector<std::int64_t>{1000}));
  EXPECT_TRUE(f.in_secret(host, 1003));
  EXPECT_TRUE(f.in_secret(host, 99'999));  // open
  f.secret(host, true, 1005, clock.now());  // still on: nothing moves
  f.secret(host, false, 1010, clock.now());
  const struct {
    std::int64_t at;
    bool refused;
  } rows[] = {{995, false}, {996, true}, {1003, true}, {1014, true}, {1015, false}};
  for (const auto& r : rows) EXPECT_EQ(f.in_secret(host, r.at), r.refused) << r.at;
  EXPECT_FALSE(f.in_secret(other_host, 1003));
  // A later "off" changes no closed period.
  f.secret(host, false, 2000, clock.now());
  EXPECT_FALSE(f.in_secret(host, 1015));
}

TEST_F(FramesTest, SessionsOfAHost) {
  f.session_started(host, 2, 1000, clock.now());
  // An older session's report after the newer one started: nothing changes.
  add_all({999, 1000});
  f.text_focus(host, 1, true, 1000, clock.now());
  EXPECT_EQ(walls(f), (std::vector<std::int64_t>{999, 1000}));
  EXPECT_FALSE(f.in_secret(host, 1000));
  f.session_started(host, 1, 1001, clock.now());  // older: ignored
  EXPECT_EQ(f.sessions.at(host), 2u);
  f.session_ended(host, 1, 1001, clock.now());  // not the known one
  EXPECT_EQ(f.sessions.at(host), 2u);
  // The current session's report counts; so does one for a host with no known session.
  f.text_focus(host, 2, true, 1100, clock.now());
  EXPECT_TRUE(f.in_secret(host, 1100));
  f.text_focus(other_host, 7, true, 1100, clock.now());
  EXPECT_TRUE(f.in_secret(other_host, 5000));
  // The session's end closes the open period and forgets the session.
  f.session_ended(host, 2, 1200, clock.now());
  EXPECT_FALSE(f.sessions.contains(host));
  EXPECT_TRUE(f.in_secret(host, 1204));
  EXPECT_FALSE(f.in_secret(host, 1205));
  // A new session closes a period left open.
  f.session_started(other_host, 8, 3000, clock.now());
  EXPECT_FALSE(f.in_secret(other_host, 3005));
  EXPECT_EQ(f.sessions.at(other_host), 8u);
}

TEST_F(FramesTest, Picks) {
  // 100 matching pictures (more than one host keeps: put in place as they stand).
  Frames g;
  g.owner = "me@x.y";
  for (std::int64_t i = 0; i < 100; ++i) {
    g.frames[host].push_back(app::ai::AiFrame{i * 10, clock.now(), jpeg_at(i * 10)});
  }
  auto picked = g.pick("me@x.y", host, {{0, 10'000}}, clock.now());
  ASSERT_EQ(picked.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(picked[i].first, static_cast<std::int64_t>(i * 99 / 23) * 10) << i;
  EXPECT_EQ(picked.front().first, 0);
  EXPECT_EQ(picked.back().first, 990);
  EXPECT_EQ(picked[5].second, jpeg_at(picked[5].first));
  // Over 20 matching (two sessions, ends included): all, in time order.
  picked = g.pick("me@x.y", host, {{500, 590}, {100, 190}}, clock.now());
  ASSERT_EQ(picked.size(), 20u);
  for (std::size_t i = 1; i < picked.size(); ++i) EXPECT_LT(picked[i - 1].first, picked[i].first);
  EXPECT_EQ(picked.front().first, 100);
  EXPECT_EQ(picked.back().first, 590);
  // Nothing matches; another account; no account; another host.
  EXPECT_TRUE(g.pick("me@x.y", host, {{991, 999}, {5000, 6000}}, clock.now()).empty());
  EXPECT_TRUE(g.pick("me@x.y", host, {}, clock.now()).empty());
  EXPECT_TRUE(g.pick("you@x.y", host, {{0, 10'000}}, clock.now()).empty());
  EXPECT_TRUE(g.pick("", host, {{0, 10'000}}, clock.now()).empty());
  EXPECT_TRUE(g.pick("me@x.y", other_host, {{0, 10'000}}, clock.now()).empty());
  g.owner.clear();
  EXPECT_TRUE(g.pick("", host, {{0, 10'000}}, clock.now()).empty());
}

TEST_F(FramesTest, ExpiryByTheMonotonicClockWhenTheWallClockGoesBack) {
  const auto t0 = clock.now();
  add(5000);
  f.secret(host, true, 5100, clock.now());
  f.secret(host, false, 5110, clock.now());
  clock.advance(3h - 1s);
  add(6000);
  f.prune_wall(clock.now(), 100);  // the wall clock set far back: nothing goes by it
  EXPECT_EQ(walls(f), (std::vector<std::int64_t>{5000, 6000}));
  clock.advance(1s);
  f.prune_wall(clock.now(), 100);
  EXPECT_EQ(walls(f), (std::vector<std::int64_t>{6000}));
  EXPECT_FALSE(f.secret_periods.contains(host));  // closed 3 h ago
  // A picture from the future stays.
  f.add(host, 7000, clock.now() + 1h, jpeg_at(7000));
  f.prune(clock.now() + 1h + 3h - 1s);
  EXPECT_EQ(walls(f), (std::vector<std::int64_t>{7000}));
  f.prune(t0 + 10h);
  EXPECT_TRUE(f.frames.empty());
}

TEST_F(FramesTest, ExpiryByTheWallClock) {
  add_all({100, 200});
  f.secret(host, true, 300, clock.now());
  f.secret(host, false, 400, clock.now());  // ends at 404
  f.secret(other_host, true, 300, clock.now());  // open: stays
  f.prune_wall(clock.now(), 200 + 10'800);
  EXPECT_EQ(walls(f), (std::vector<std::int64_t>{}));
  EXPECT_TRUE(f.frames.empty());
  EXPECT_TRUE(f.in_secret(host, 404));
  f.prune_wall(clock.now(), 404 + 10'800);
  EXPECT_FALSE(f.secret_periods.contains(host));
  EXPECT_TRUE(f.in_secret(other_host, 1'000'000));
}

TEST_F(FramesTest, ForgetRemovesTheSessionsEndsIncluded) {
  add_all({99, 100, 150, 200, 201});
  add(150, other_host);
  f.forget(host, {{100, 200}});
  EXPECT_EQ(walls(f), (std::vector<std::int64_t>{99, 201}));
  f.forget(host, {{0, 1000}});
  EXPECT_FALSE(f.frames.contains(host));
  EXPECT_EQ(walls(f, other_host), (std::vector<std::int64_t>{150}));
}

TEST_F(FramesTest, ClearLeavesAStoreThatAnswersLikeANewOne) {
  f.owner = "me@x.y";
  add_all({1, 2, 3});
  f.session_started(host, 4, 10, clock.now());
  f.secret(host, true, 10, clock.now());
  f.clear();
  EXPECT_EQ(f.owner, "");
  EXPECT_TRUE(f.pick("me@x.y", host, {{0, 100}}, clock.now()).empty());
  EXPECT_TRUE(f.pick("", host, {{0, 100}}, clock.now()).empty());
  EXPECT_FALSE(f.in_secret(host, 50));
  EXPECT_TRUE(f.frames.empty() && f.secret_periods.empty() && f.sessions.empty());
  // And works on: an older session number is accepted again.
  f.session_started(host, 1, 20, clock.now());
  EXPECT_EQ(f.sessions.at(host), 1u);
}

TEST(FrameTexts, WhatMayBeStored) {
  const struct {
    std::string text;
    bool ok;
  } rows[] = {
      {"/9j/", true},
      {"/9j", false},
      {"/9j/4AAQSkZJRg==", true},
      {"iVBORw0KGgoAAAANSUhEUg==", false},  // a PNG
      {"/9j/4AAQ\nSkZJRg==", false},
      {"/9j/4AAQ SkZJRg==", false},
      {"/9j/4AAQ-_", false},
      {"/9j/" + std::string(app::ai::max_jpeg_size - 4, 'A'), true},
      {"/9j/" + std::string(app::ai::max_jpeg_size - 3, 'A'), false},
  };
  for (const auto& r : rows) EXPECT_EQ(app::ai::jpeg_text_ok(r.text), r.ok) << r.text.substr(0, 30);
}

TEST(FrameTexts, DeviceIds) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> id;
  } rows[] = {
      {"123456789", 123456789},     {"+123456789", 123456789}, {"123-456-789", std::nullopt},
      {"", std::nullopt},           {"+", std::nullopt},       {"-5", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},       {"18446744073709551616", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(app::ai::parse_device_id(r.text), r.id) << r.text;
}

}  // namespace

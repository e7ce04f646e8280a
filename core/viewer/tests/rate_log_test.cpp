// The rate reports' log: each report at debug level, one summary a minute at info level.
#include "core/viewer/rate_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;

// The captured lines without their line ends.
std::vector<std::string> lines_of(const LogCapture& log) {
  auto lines = log.lines();
  for (auto& l : lines)
    while (!l.empty() && l.back() == '\n') l.pop_back();
  return lines;
}

TEST(RateLog, OneSummaryLineAMinuteAtInfoLevel) {
  base::VirtualClock clock;
  LogCapture log;
  spdlog::default_logger()->set_level(spdlog::level::info);
  core::viewer::RateLog rates(clock.now());
  // Two minutes of reports a second apart: 2000, 3000 and 1000 kbps in turn, a round trip of 30
  // and 20 ms in turn, a frame lost every tenth report.
  for (int i = 1; i <= 120; ++i) {
    clock.advance(1s);
    rates.report(clock.now(), 8000, 1000 * (1 + i % 3), 20 + i % 2 * 10, i % 10 == 0 ? 1 : 0);
    if (i == 59) {
      EXPECT_EQ(lines_of(log), std::vector<std::string>{}) << "nothing at info level within the minute";
    }
  }
  const std::string minute =
      "[rate] last minute: host target 8000 kbps, received 2000 kbps on average (1000 to 3000), rtt 25 ms on "
      "average, 6 frames lost";
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{minute, minute}));
}

TEST(RateLog, EachReportAtDebugLevel) {
  base::VirtualClock clock;
  LogCapture log;
  spdlog::default_logger()->set_level(spdlog::level::debug);
  core::viewer::RateLog rates(clock.now());
  clock.advance(1s);
  rates.report(clock.now(), 6000, 4, 30, 0);
  EXPECT_EQ(lines_of(log), std::vector<std::string>{"[rate] host target 6000 kbps, received 4 kbps, rtt 30 ms"});
  EXPECT_EQ(rates.summary(), "[rate] last minute: host target 6000 kbps, received 4 kbps on average (4 to 4), rtt 30 ms on "
                             "average, 0 frames lost");
}

}  // namespace

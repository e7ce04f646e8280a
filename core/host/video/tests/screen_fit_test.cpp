#include "core/host/video/screen_fit.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

using core::host::ScreenFit;
namespace screen_fit = core::host::screen_fit;

TEST(ScreenFitTest, UndoWithoutAFitChangesNothing) {
  LogCapture log;
  core::host::CaptureShared capture;
  *capture.display.lock() = std::pair(10, 20);
  std::optional<ScreenFit> cell;
  core::host::fit_screen(cell, capture, 0, true);
  EXPECT_EQ(*capture.display.lock(), std::optional(std::pair(10, 20)));
  EXPECT_FALSE(capture.display_changed.load());
  EXPECT_TRUE(log.lines().empty());
}

TEST(ScreenFitTest, AskingForAFitLeavesNoFit) {
  for (bool control : {true, false}) {
    core::host::CaptureShared capture;
    std::optional<ScreenFit> cell;
    core::host::fit_screen(cell, capture, 1080, control);
    EXPECT_FALSE(screen_fit::ACTIVE.load());
    EXPECT_FALSE(cell);
    EXPECT_FALSE(capture.display_changed.load());
  }
  // Another fit held elsewhere keeps its claim.
  screen_fit::ACTIVE = true;
  core::host::CaptureShared capture;
  std::optional<ScreenFit> cell;
  core::host::fit_screen(cell, capture, 1080, true);
  EXPECT_TRUE(screen_fit::ACTIVE.load());
  screen_fit::ACTIVE = false;
}

TEST(ScreenFitTest, HeldFitIsUndoneAndItsDisplayRestored) {
  LogCapture log;
  core::host::CaptureShared capture;
  *capture.display.lock() = std::pair(1920, 0);
  screen_fit::ACTIVE = true;
  std::optional<ScreenFit> cell;
  cell.emplace(std::nullopt);
  core::host::fit_screen(cell, capture, 0, true);
  EXPECT_FALSE(cell);
  EXPECT_FALSE(screen_fit::ACTIVE.load());
  EXPECT_EQ(*capture.display.lock(), std::nullopt);
  EXPECT_TRUE(capture.display_changed.load());
  std::size_t lines = 0;
  for (const auto& l : log.lines()) lines += l.starts_with("[screen] mode back to the user's");
  EXPECT_EQ(lines, 1u);
}

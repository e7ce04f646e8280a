#include "core/host/video/screen_fit.hpp"

#include "base/log.hpp"

namespace core::host {

std::atomic<bool> screen_fit::ACTIVE{false};

ScreenFit::~ScreenFit() {
  if (!live_) return;
  screen_fit::ACTIVE.store(false);
  base::log::info("[screen] mode back to the user's");
}

void fit_screen(std::optional<ScreenFit>& cell, CaptureShared& capture, std::uint16_t height, bool control) {
  auto display = capture.display.lock();
  if (cell) {
    const auto saved = cell->saved();
    cell.reset();
    *display = saved;
    capture.display_changed.store(true);
  }
  if (height != 0 && control) {
    // No display mode can be changed here: the claim is released at once and no fit results.
    if (!screen_fit::ACTIVE.exchange(true)) screen_fit::ACTIVE.store(false);
  }
}

}  // namespace core::host

// Fitting the host's screen to the viewer's window. No display mode is ever changed on this
// platform: a request claims the process-wide flag and releases it at once, so no fit exists
// for longer than one request. The undo half still restores a saved display choice should a
// fit be held.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/host/session/capture_shared.hpp"

namespace core::host {

namespace screen_fit {
// Set while a fit exists anywhere in the process.
extern std::atomic<bool> ACTIVE;
}  // namespace screen_fit

// One fit; dropping it ends the fit and logs "[screen] mode back to the user's".
class ScreenFit {
public:
  using Display = std::optional<std::pair<std::int32_t, std::int32_t>>;
  explicit ScreenFit(Display saved) : saved_(saved) {}
  ScreenFit(ScreenFit&& o) noexcept : saved_(o.saved_), live_(std::exchange(o.live_, false)) {}
  ScreenFit& operator=(ScreenFit&&) = delete;
  ScreenFit(const ScreenFit&) = delete;
  ~ScreenFit();

  [[nodiscard]] const Display& saved() const { return saved_; }

private:
  Display saved_;
  bool live_ = true;
};

// The viewer's `FitScreen` (height): under "display lock", undoes a held fit (restoring its
// display choice and asking the capture to start over), then, for a non-zero height with
// control, asks for a new fit, which this platform never makes.
void fit_screen(std::optional<ScreenFit>& cell, CaptureShared& capture, std::uint16_t height, bool control);

}  // namespace core::host

// App-only mode: a viewer sees one program of the host instead of the whole desktop. The mode
// rests on a platform layer that lists the desktop's top-level windows and places one into the
// app area; on this platform that layer lists nothing and places nothing, so the mode can be
// entered, resized and left, but finds no window. The rules above the layer (name matching,
// the choice of a started program's window, a window that shows up late, the rows for the
// viewer) are complete. Every operation blocks; the session runs them on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/session_records.hpp"

namespace core::device_screen {

struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};
// "DisplayRect { x: 1, y: 2, width: 3, height: 4 }", "None" or "Some(DisplayRect { ... })".
[[nodiscard]] std::string debug_text(const std::optional<DisplayRect>& r);

using Key = std::pair<std::int64_t, std::string>;

namespace platform {
struct Window {
  std::string app;
  std::string title;
  [[nodiscard]] Key key() const { return {0, title}; }
  [[nodiscard]] std::uint32_t pid() const { return 0; }
};
// The desktop's main windows; none on this platform.
[[nodiscard]] std::vector<Window> main_windows();
}  // namespace platform

struct BeforeOpen {
  std::vector<Key> before;
  std::optional<Key> previous;
};

// Nothing to report: the only outcome on this platform.
struct Followed {};

// True while an app-only mode exists; at most one runs at a time.
extern std::atomic<bool> ACTIVE;

[[nodiscard]] bool names_match(std::string_view a, std::string_view b);
// The first current key that was not there before (the first one when `before` is empty).
[[nodiscard]] std::optional<Key> opened(const std::vector<Key>& before, const std::vector<Key>& current);
[[nodiscard]] std::optional<Key> opened_window(const std::optional<Key>& fresh,
                                               const std::vector<std::pair<Key, std::string>>& rows,
                                               const std::vector<Key>& before, const std::optional<Key>& previous,
                                               std::string_view app, bool settled, bool expired);

class DeviceScreen {
public:
  // None when a size is 0 or a mode exists already.
  [[nodiscard]] static std::optional<DeviceScreen> open(std::uint32_t width, std::uint32_t height,
                                                        const base::Clock& clock = base::Clock::real());
  DeviceScreen(DeviceScreen&& o) noexcept;
  DeviceScreen& operator=(DeviceScreen&&) = delete;
  DeviceScreen(const DeviceScreen&) = delete;
  ~DeviceScreen();

  [[nodiscard]] base::Result<std::optional<DisplayRect>> resize(std::uint32_t width, std::uint32_t height);
  [[nodiscard]] std::vector<proto::HostWindow> windows();
  [[nodiscard]] std::optional<DisplayRect> show(std::uint32_t index);
  [[nodiscard]] base::Result<std::optional<DisplayRect>> show_running(std::string_view app);
  [[nodiscard]] BeforeOpen before_open() const;
  [[nodiscard]] std::optional<DisplayRect> show_opened(BeforeOpen before, std::string app,
                                                       std::chrono::milliseconds limit);
  [[nodiscard]] Followed follow_shown();

  [[nodiscard]] bool awaiting() const { return awaiting_.has_value(); }
  // The shown window's program name and title, while one is shown.
  [[nodiscard]] const std::optional<std::pair<std::string, std::string>>& shown() const { return shown_window_; }

private:
  struct Awaiting {
    BeforeOpen before;
    std::string app;
    base::Clock::Mono since;
  };
  DeviceScreen(std::uint32_t w, std::uint32_t h, const base::Clock& clock) : width_(w), height_(h), clock_(&clock) {}
  std::optional<DisplayRect> show_key(const Key& key);

  std::vector<platform::Window> windows_;
  std::optional<std::pair<std::string, std::string>> shown_window_;
  std::optional<Awaiting> awaiting_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  const base::Clock* clock_;
  bool owner_ = true;
};

// The running programs for the errands (empty on this platform).
[[nodiscard]] std::vector<proto::RunningApp> running();
// Closes the main windows of the process; whether it was closed (never on this platform).
[[nodiscard]] bool quit_program(std::uint32_t pid);

}  // namespace core::device_screen

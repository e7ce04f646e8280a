// Screen capture: the captured picture (BgraFrame), the screen-source interface (CaptureSource)
// and its X11 implementation over GStreamer (X11GstSource, "x11-gst").
//
// X11GstSource runs "ximagesrc ! videoconvert ! videorate ! BGRA ! appsink"; the sink's callback
// hands each picture to the owning thread through a queue of two pictures that never makes the
// streaming thread wait. The pipeline's bus is watched: an error ends the queue, so
// `next_frame` fails with "x11 capture pipeline ended: <reason>" instead of timing out for ever.
// A lost X server, which Xlib would answer by ending the whole process, ends only the source
// that met it ("X server connection lost"); that pipeline's thread cannot be brought back and
// stays parked, with the pipeline, until the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace capture {

// The pixel rows of a frame without row padding: either the frame's own bytes (borrowed) or a
// packed copy. Borrowed bytes live as long as the frame.
class TightData {
public:
  static TightData borrow(std::span<const std::uint8_t> bytes) {
    TightData t;
    t.view_ = bytes;
    t.borrowed_ = true;
    return t;
  }
  static TightData own(std::vector<std::uint8_t> bytes) {
    TightData t;
    t.owned_ = std::move(bytes);
    return t;
  }
  [[nodiscard]] bool borrowed() const { return borrowed_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return borrowed_ ? view_ : std::span<const std::uint8_t>(owned_);
  }

private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
  bool borrowed_ = false;
};

// One captured picture: 4 bytes per pixel in B, G, R, A order, rows top to bottom, each row
// `stride` bytes long.
struct BgraFrame {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds pts{0};  // time since the source was created
  std::size_t stride = 0;           // bytes per row, at least width * 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // The pixels without row padding, width * 4 * height bytes: the frame's own bytes, borrowed,
  // when `stride` is width * 4 (only as many as the frame holds), otherwise a packed copy in
  // which rows the frame lacks stay zero.
  [[nodiscard]] TightData tight_data() const;
};

// Builds the frame for `bytes` holding `height` rows of a `width`-pixel picture: stride = byte
// count / height. Nothing when a side is 0 or the rows are shorter than width * 4 bytes.
std::optional<BgraFrame> frame_from_rows(std::vector<std::uint8_t> bytes, std::uint32_t width,
                                         std::uint32_t height, std::chrono::nanoseconds pts);

// A rectangle of the desktop in pixels.
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// A pointer image a source may supply (the X11 source never does).
struct CapturedCursor {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  std::vector<std::uint8_t> rgba;
};

struct CursorPosition {
  float x = 0;
  float y = 0;
  bool visible = false;
};

// A screen source. Held on the heap by its user and used by one thread at a time.
class CaptureSource {
public:
  virtual ~CaptureSource() = default;

  // Waits up to `timeout` for the next picture: the picture, nothing when the time passes, or
  // an error when the source has ended.
  virtual base::Result<std::optional<BgraFrame>> next_frame(std::chrono::milliseconds timeout) = 0;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Asks the source to draw the pointer itself; false when it cannot.
  virtual bool enable_cursor_overlay() = 0;
  virtual std::optional<CursorPosition> cursor_position() = 0;
  // The current pointer image, shared; null when the source has none.
  virtual std::shared_ptr<const CapturedCursor> cursor_shape() = 0;
  // The rectangle of the captured display on the desktop, when the source knows it.
  virtual std::optional<DisplayRect> display_rect() = 0;
  // Forgets cached state so the next picture is complete.
  virtual void invalidate() = 0;
};

// The launch string of the capture pipeline for the pointer flag and the frame rate (clamped
// to 1..60 pictures per second).
std::string x11_launch_string(bool show_pointer, std::uint32_t fps);

// The X11 screen captured through GStreamer.
class X11GstSource final : public CaptureSource {
public:
  // Builds and starts the capture pipeline on the display named by $DISPLAY.
  static base::Result<std::unique_ptr<X11GstSource>> create(bool show_pointer, std::uint32_t fps);
  ~X11GstSource() override;

  base::Result<std::optional<BgraFrame>> next_frame(std::chrono::milliseconds timeout) override;
  [[nodiscard]] std::string_view name() const override { return "x11-gst"; }
  bool enable_cursor_overlay() override { return false; }
  std::optional<CursorPosition> cursor_position() override { return std::nullopt; }
  std::shared_ptr<const CapturedCursor> cursor_shape() override { return nullptr; }
  std::optional<DisplayRect> display_rect() override { return std::nullopt; }
  void invalidate() override {}

  struct State;

private:
  explicit X11GstSource(std::shared_ptr<State> state) : s_(std::move(state)) {}
  std::shared_ptr<State> s_;
};

// What a capture user asks for. The X11 source uses only `show_cursor` and `fps`; the display
// choice and the height limit serve sources that can pick a display or shrink at the source.
struct CaptureOptions {
  std::optional<std::pair<std::int32_t, std::int32_t>> display;
  std::optional<std::uint32_t> max_height;
  std::uint32_t fps = 30;
  bool show_cursor = false;
};

// Opens the screen source for `options`; completes without waiting.
base::Task<base::Result<std::unique_ptr<CaptureSource>>> create_capture_inner(CaptureOptions options);

namespace capture_loop {

// "wayland" when the desktop session is Wayland ($XDG_SESSION_TYPE equals "wayland" in any
// letter case, or $WAYLAND_DISPLAY is set and not empty), where the screen cannot be captured;
// otherwise nothing. A variable that is not valid UTF-8 counts as unset.
std::optional<std::string_view> unsupported_session();

}  // namespace capture_loop

}  // namespace capture

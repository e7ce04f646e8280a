// Screen capture: the captured picture (BgraFrame), the screen-source interface (CaptureSource)
// and its X11 implementation over GStreamer (X11GstSource, "x11-gst").
//
// X11GstSource runs "ximagesrc ! videoconvert ! videorate ! BGRA ! appsink"; the sink's callback
// hands each picture to the owning thread through a queue of two pictures that never makes the
// streaming thread wait. A picture holds the pipeline's buffer by reference (mapped for reading)
// instead of a copy; the buffer goes back to the pipeline when the last copy of the picture is
// dropped, which may be after the source is gone. The pipeline's bus is watched: an error ends
// the queue, so `next_frame` fails with "x11 capture pipeline ended: <reason>" instead of timing
// out for ever.
// A lost X server, which Xlib would answer by ending the whole process, ends only the source
// that met it ("X server connection lost"); that pipeline's thread cannot be brought back and
// stays parked, with the pipeline, until the process ends.
#pragma once

#include <algorithm>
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

// The bytes of a picture: read-only and shared. Copies share the bytes, which stay valid while
// any copy lives. They are a vector taken over, or memory kept alive by another owner (the
// capture pipeline's buffer, held by reference and mapped for reading).
class FrameBytes {
public:
  FrameBytes() = default;
  // Takes the vector over.
  FrameBytes(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  // `view`, valid while `keeper` lives.
  FrameBytes(std::span<const std::uint8_t> view, std::shared_ptr<const void> keeper)
      : view_(view), keeper_(std::move(keeper)) {}

  [[nodiscard]] const std::uint8_t* data() const { return view_.data(); }
  [[nodiscard]] std::size_t size() const { return view_.size(); }
  [[nodiscard]] bool empty() const { return view_.empty(); }
  const std::uint8_t& operator[](std::size_t i) const { return view_[i]; }
  [[nodiscard]] auto begin() const { return view_.begin(); }
  [[nodiscard]] auto end() const { return view_.end(); }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return view_; }
  operator std::span<const std::uint8_t>() const { return view_; }  // NOLINT(google-explicit-constructor)
  // The first `n` bytes (at most all of them), sharing the owner.
  [[nodiscard]] FrameBytes first(std::size_t n) const {
    return FrameBytes(view_.first(std::min(n, view_.size())), keeper_);
  }
  // What keeps the bytes alive; hold it to keep them beyond this object.
  [[nodiscard]] const std::shared_ptr<const void>& keeper() const { return keeper_; }

private:
  std::span<const std::uint8_t> view_;
  std::shared_ptr<const void> keeper_;
};

// The pixel rows of a frame without row padding: either the frame's own bytes (borrowed, shared
// with the frame) or a packed copy.
class TightData {
public:
  static TightData borrow(FrameBytes bytes) {
    TightData t;
    t.bytes_ = std::move(bytes);
    t.borrowed_ = true;
    return t;
  }
  static TightData own(std::vector<std::uint8_t> bytes) {
    TightData t;
    t.bytes_ = FrameBytes(std::move(bytes));
    return t;
  }
  [[nodiscard]] bool borrowed() const { return borrowed_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
  // The same bytes with their owner, to keep them beyond this object without a copy.
  [[nodiscard]] const FrameBytes& shared() const { return bytes_; }

private:
  FrameBytes bytes_;
  bool borrowed_ = false;
};

// One captured picture: 4 bytes per pixel in B, G, R, A order, rows top to bottom, each row
// `stride` bytes long. Copying a frame shares its bytes.
struct BgraFrame {
  FrameBytes data;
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
std::optional<BgraFrame> frame_from_rows(FrameBytes bytes, std::uint32_t width,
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
  // The width and height its pictures will have, when the source knows them before the first.
  [[nodiscard]] virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size() const {
    return std::nullopt;
  }
  // Draws the pointer into the pictures grabbed from now on, or stops drawing it, without a new
  // source; false when the source cannot, and then nothing changes.
  virtual bool set_show_pointer(bool) { return false; }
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
  bool set_show_pointer(bool on) override;
  // The screen's size, as the capture element announced it once started.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size() const override;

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

// The one record through which a host session and its capture thread meet. The message loop
// writes the viewer's wishes (stream settings, display, pointer mode, keyframe requests,
// acknowledgements, losses), the rate-control task writes its decisions and takes the capture
// thread's counters once a second, and the capture thread reads both and publishes what it
// encodes. Flags and counters are atomics; the rest sits behind named locks held only for a
// copy or a store.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "core/services/input/pointer_space.hpp"
#include "core/session/outbox.hpp"
#include "proto/session.hpp"

namespace core::host {

// The part of the desktop shown in app-only mode.
struct Region {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

inline constexpr proto::StreamSettings kInitialStream{1080, 30, 4500};
inline constexpr std::uint32_t kNoAckRtt = std::numeric_limits<std::uint32_t>::max();
// Acknowledgements that took this long (or came from the future) say nothing about the delay.
inline constexpr std::uint32_t kAckRttLimitMs = 60'000;

struct CaptureShared {
  explicit CaptureShared(base::Clock& c = base::Clock::real()) : clock(&c) {}
  CaptureShared(const CaptureShared&) = delete;
  CaptureShared& operator=(const CaptureShared&) = delete;

  base::Clock* clock;  // the video clock's source

  base::Guarded<proto::StreamSettings> settings{"settings", kInitialStream};
  base::Guarded<std::optional<std::pair<std::int32_t, std::int32_t>>> display{"display"};
  base::Guarded<std::optional<Region>> region{"region"};
  base::Guarded<std::optional<std::pair<std::uint64_t, std::uint32_t>>> window{"window"};
  input::SharedPointerSpace pointer_display = input::make_pointer_space();

  std::atomic<bool> keyframe{true};
  std::atomic<bool> stop{false};
  std::atomic<bool> show_cursor{true};
  std::atomic<bool> local_cursor{false};
  std::atomic<bool> display_changed{false};
  std::atomic<bool> hevc{false};
  std::atomic<bool> datagram_video{false};
  std::atomic<bool> auto_size{false};
  std::atomic<bool> acked{false};
  std::atomic<std::uint32_t> last_ack{0};
  std::atomic<std::uint32_t> min_ack_rtt{kNoAckRtt};  // swapped back to kNoAckRtt each second
  std::atomic<std::uint32_t> rtt_ms{0};
  std::atomic<std::uint32_t> fps_cap{0};     // 0: none
  std::atomic<std::uint32_t> height_cap{0};  // 0: none
  std::atomic<std::uint32_t> pixels{0};
  std::atomic<std::uint32_t> encoded_height{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> busy_us{0};
  std::atomic<std::uint32_t> stalls{0};
  std::atomic<std::uint32_t> loss_permille{0};  // the worst report since the last swap
  std::atomic<std::uint32_t> lost_frames{0};
  // Set true when the first encoded picture is handed to a send path.
  base::Watch<bool> first_picture{false};

  // The viewer acknowledged the frame stamped `stamp_ms`: records it, and lowers the smallest
  // round trip when the stamp is neither from the future nor older than 60 s.
  void video_acked(std::uint32_t stamp_ms);
  // The stream settings with the rate controller's height cap applied.
  [[nodiscard]] proto::StreamSettings effective_settings();
};

namespace capture_shared {

// Wall-clock milliseconds since the UNIX epoch in wrapping 32-bit arithmetic; 0 before 1970.
// Two stamps are compared by their wrapping difference.
[[nodiscard]] std::uint32_t now_ms(const base::Clock& clock = base::Clock::real());

// Where the capture thread puts encoded pictures: lane 1 of the outbox (the stream) and the
// video sender's channel (datagrams).
struct VideoOut {
  outbox::LaneSender<proto::HostMsg> stream;
  base::Channel<proto::HostMsg> datagrams;
};

}  // namespace capture_shared
}  // namespace core::host

// The once-a-second decision on a host session's video: bitrate, frame rate and an optional
// picture-height limit. A pure state machine: the rate-control task gathers one second's
// observations, steps the controller and applies what it decides.
//
// The bitrate is cut quickly when acknowledgements queue up, frames are lost, the capture falls
// behind or the round trip swells; the rate at which trouble began is remembered and approached
// again by halving the distance, and probed above now and then with growing steps. The frame
// rate and picture height give way when the host or the viewer's decoder cannot keep up, and
// come back after long calm periods.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace core::host {

// One second's observations.
struct RateInput {
  std::optional<std::uint32_t> delay_ms;      // smallest ack round trip above its recent floor
  std::optional<std::uint32_t> decode_queue;  // the viewer's last decoder queue length
  std::optional<std::uint32_t> sent_kbps;     // encoded video handed to the send paths
  std::optional<std::uint32_t> busy_pct;      // share of the second the capture thread worked
  std::uint32_t stalls = 0;
  std::uint32_t loss_permille = 0;
  std::uint32_t lost_frames = 0;
  std::uint32_t max_kbps = 0;  // asked by the viewer
  std::uint32_t pixels = 0;    // of the running encoder
  std::uint32_t fps = 0;       // asked by the viewer
  std::uint32_t height = 0;    // of the running encoder
  bool rtt_high = false;
  bool auto_fps = false;
  bool auto_size = false;
};

struct RateDecision {
  std::optional<std::uint32_t> height_cap;
  std::uint32_t kbps = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const RateDecision&, const RateDecision&) = default;
};

class RateController {
public:
  static constexpr std::uint32_t kLong = 2'147'483'647;  // "long ago" for the step counters

  RateController(std::uint32_t start_kbps, std::uint32_t start_fps) : kbps(start_kbps), fps(start_fps) {}

  RateDecision step(const RateInput& in);

  struct Probe {
    std::uint32_t trouble_before = 0;
    std::uint32_t kbps = 0;
  };

  // The state; public so that the task and the tests can read it.
  std::uint32_t kbps;
  std::uint32_t fps;
  std::optional<std::uint32_t> height_cap;
  std::optional<std::uint32_t> fps_cap;
  std::optional<std::uint32_t> trouble_rate;
  std::optional<Probe> probe;
  std::optional<std::uint32_t> loss_floor;
  std::uint32_t clean_steps = 0;
  std::uint32_t fps_steps = kLong;
  std::uint32_t height_steps = kLong;
  std::uint32_t loss_quiet = kLong;
  std::uint32_t busy_steps = 0;
  std::uint32_t probe_level = 0;
  std::uint32_t probe_growth = 0;
  std::array<std::uint32_t, 3> recent{};  // newest first
  std::uint32_t good_kbps = 0;
  std::uint32_t height_hold = 60;
  bool in_trouble = false;
  bool in_loss = false;
  bool trouble_noted = false;
  bool probe_reached = false;
  bool height_lifted = false;
};

// The encoder bitrate that a picture of `pixels` at `fps` can use at most: 0.48 bit per pixel
// per frame, rounded, in kbit/s.
[[nodiscard]] std::uint32_t bitrate_cap_kbps(std::uint32_t fps, std::uint64_t pixels);

}  // namespace core::host

// The session task that closes the host's video control loop: once a second it gathers what
// the connection, the capture thread and the viewer's reports say, steps the session's rate
// controller and applies its decision (the bitrate into the stream settings, the frame rate
// and height limit into the capture state), and tells the viewer the bitrate and round trip.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "core/host/session/capture_shared.hpp"
#include "core/host/video/rate.hpp"
#include "core/host/session/session_state.hpp"
#include "core/host/video/video_sender.hpp"
#include "core/net/quic.hpp"
#include "core/session/outbox.hpp"
#include "proto/session.hpp"

namespace core::host {

// The floor under the acknowledgement round trips: the minimum of the current window of
// 10 s and of the one before, so that a rise of the round trip shows as delay for 10 to 20 s
// and then becomes the new floor.
class AckFloor {
public:
  static constexpr auto kWindow = std::chrono::seconds(10);
  // The delay of `ack_min` (the smallest ack round trip of the last second) above the floor.
  std::uint32_t delay(std::uint32_t ack_min, base::Clock::Mono now);

private:
  std::optional<std::uint32_t> current_, previous_;
  std::optional<base::Clock::Mono> started_;
};

// Whether the round trip is well above its session minimum: by more than the minimum itself
// when that exceeds 80 ms, else by more than 80 ms.
[[nodiscard]] bool rtt_high(std::chrono::nanoseconds current, std::chrono::nanoseconds minimum);

// The seconds after the stream's start whose capture work does not count as busy: the
// pipeline's start and the session's own start-up work would lower the picture's height for
// good before the first seconds are even shown.
inline constexpr std::uint32_t kBusySettleSeconds = 5;

// The info line for a changed height limit (0: none).
[[nodiscard]] std::string height_line(std::uint32_t cap);

// Steps the controller once a second until the session aborts it.
base::Task<void> control_rate(std::shared_ptr<VideoLink> link, std::shared_ptr<CaptureShared> capture,
                              std::shared_ptr<StreamCells> cells, outbox::LaneSender<proto::HostMsg> control,
                              base::Clock& clock);
// The session's form: over the session's QUIC connection on the capture state's clock.
base::Task<void> control_rate(quic::Connection connection, std::shared_ptr<CaptureShared> capture,
                              std::shared_ptr<StreamCells> cells, outbox::LaneSender<proto::HostMsg> control);

}  // namespace core::host

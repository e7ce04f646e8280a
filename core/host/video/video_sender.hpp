// The session task that carries the host's video as sealed QUIC datagrams: each frame from the
// capture thread is cut into erasure-coded shards, each shard is sealed with the session's
// datagram sealer and sent in order, pacing so that the connection's datagram send buffer
// never holds much more than 20 ms of what the congestion window allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "core/host/session/session_state.hpp"
#include "core/net/quic.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"

namespace core::host {

// What the video sender and the rate-control task use of the session's QUIC connection.
class VideoLink {
public:
  virtual ~VideoLink() = default;
  // The largest datagram that can be sent now; none when datagrams cannot be sent.
  [[nodiscard]] virtual std::optional<std::size_t> max_datagram_size() const = 0;
  // Free space of the datagram send buffer, in bytes.
  [[nodiscard]] virtual std::size_t datagram_send_space() const = 0;
  // Size of the datagram send buffer, in bytes: what is not free in it is queued.
  [[nodiscard]] virtual std::size_t datagram_send_buffer() const = 0;
  // Whether the connection has a close reason.
  [[nodiscard]] virtual bool closed() const = 0;
  // Sends one datagram, waiting while the send buffer is full.
  virtual base::Task<quic::DatagramOutcome> send_datagram(std::vector<std::uint8_t> data) = 0;
  [[nodiscard]] virtual quic::Stats stats() const = 0;
};

// The link over a real QUIC connection.
[[nodiscard]] std::shared_ptr<VideoLink> quic_link(quic::Connection connection);

using VideoSealer = std::shared_ptr<base::Guarded<proto::secure::DatagramSealer>>;

// A sealed shard is this much longer than the shard: sequence number, shard header, tag.
inline constexpr std::size_t kSealedOverhead = 44;

// The shard size for a largest datagram of `limit` bytes: limit - 44, even, at most 1400; 64
// when that leaves less than 64.
[[nodiscard]] std::size_t shard_size(std::size_t limit);

// How much the sender lets queue in the send buffer, from the connection's statistics.
struct Pacing {
  std::uint64_t burst = 0;  // bytes
  double rate = 0;          // bytes per second
};
[[nodiscard]] Pacing pacing_budget(std::chrono::nanoseconds rtt, std::uint64_t cwnd);
// How long to wait with `queued` bytes in the send buffer (only called above the burst).
[[nodiscard]] std::chrono::nanoseconds pacing_wait(std::uint64_t queued, const Pacing& p);

// The recovery shards per data shard after a viewer's loss report.
[[nodiscard]] float loss_ratio(std::uint16_t lost_permille, std::uint16_t lost_frames);

// Sends the frames of `frames` until the channel closes and drains, the connection closes
// while waiting for room, or a send reports the connection lost or datagrams unusable.
// `fec_ratio` is read afresh for every frame.
base::Task<void> send_video(std::shared_ptr<VideoLink> link, VideoSealer sealer, base::Channel<proto::HostMsg> frames,
                            std::shared_ptr<StreamCells> cells, base::Clock& clock);
// The session's form: over the session's QUIC connection on the real clock.
base::Task<void> send_video(quic::Connection connection, VideoSealer sealer, base::Channel<proto::HostMsg> frames,
                            std::shared_ptr<StreamCells> cells);

}  // namespace core::host

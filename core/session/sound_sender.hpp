// The task that carries a session's sound to the peer: each coded packet from the sound
// channel gets its optional stamp and stream marks, is sealed with the session's datagram
// sealer and leaves as one QUIC datagram. The viewer side runs the same task for its
// microphone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "core/net/quic.hpp"
#include "core/session/sound_item.hpp"
#include "proto/secure.hpp"

namespace core::road {

// What the sound sender uses of a connection: its current largest datagram (none when the peer
// takes none) and the send of one datagram.
struct DatagramOut {
  std::function<std::optional<std::size_t>()> max_size;
  std::function<base::Task<void>(std::vector<std::uint8_t>)> send;
};
[[nodiscard]] DatagramOut datagram_out(quic::Connection connection);

using SoundSealer = std::shared_ptr<base::Guarded<proto::secure::DatagramSealer>>;
// The stamp flag: set once the peer asked for capture stamps; none never stamps.
using StampFlag = std::shared_ptr<const std::atomic<bool>>;

// The plaintext of one sound datagram: [2, stamp u32 LE] [1] packet. Fails when the packet
// does not encode.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> sound_plaintext(SoundStream stream,
                                                                      const proto::AudioPacket& packet,
                                                                      std::optional<std::uint32_t> stamp);

// Sends every packet of `items` until the channel is closed and drained. The sealer's lock
// broken is the one failure ("sealer lock").
base::Task<void> send_sound(DatagramOut out, SoundSealer sealer, base::Channel<SoundItem> items, StampFlag stamps,
                            const base::Clock& clock);
// Over a QUIC connection, stamping once `stamps` is set, on the real clock.
base::Task<void> send_sound(quic::Connection connection, SoundSealer sealer, base::Channel<SoundItem> items,
                            StampFlag stamps);

}  // namespace core::road

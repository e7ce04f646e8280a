// What both roles put on a session's datagram road: the sound packets on their way to the
// sound sender, and the connection's one datagram sealer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/guarded.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"

namespace core::road {

// The one-byte tag of a sound packet.
enum class SoundStream : std::uint8_t { Main = 0, Voice = 1 };
// A packet on its way to the sound sender.
using SoundItem = std::pair<SoundStream, proto::AudioPacket>;
inline constexpr std::size_t kSoundQueue = 16;

// A connection's datagram sealer shared by every sender of that connection, so that all of
// them seal with one sequence counter ("sealer lock").
using SharedSealer = std::shared_ptr<base::Guarded<proto::secure::DatagramSealer>>;
[[nodiscard]] SharedSealer shared_sealer(proto::secure::DatagramSealer sealer);

}  // namespace core::road

// The datagram reader: reads every datagram the peer sends on a session's connection, opens it
// and routes it: video shards to an optional video channel, sound packets to one player per
// stream (the peer's main sound and its voice). The host plays the viewer's microphone with
// it; the viewer plays the host's sound with the same task and its optional hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "core/net/quic.hpp"
#include "core/record/record_thread.hpp"
#include "core/sound/avsync.hpp"
#include "core/sound/player.hpp"
#include "core/sound/tap.hpp"
#include "proto/secure.hpp"

namespace core::road {

// The optional inputs of the receiver; each absent one costs nothing.
struct SoundHooks {
  std::shared_ptr<std::atomic<float>> volume;  // read before each packet is played
  std::shared_ptr<std::atomic<bool>> heard;    // set once a sound packet arrived
  std::optional<base::Channel<std::vector<std::uint8_t>>> video;  // video shards; closed ends the task
  std::shared_ptr<audio::AvSync> sync;
  std::shared_ptr<base::Guarded<std::optional<audio::WavTap>>> wav;  // "tap lock"
  std::shared_ptr<rec::Slot> record;
};

// How the receiver meets the world: the next datagram (an error ends the task), the start of
// a player (run on `blocking`, which must not be the task's own strand in production) and the
// monotonic clock given to the synchroniser.
struct SoundIn {
  std::function<base::Task<base::Result<std::vector<std::uint8_t>>>()> next;
  std::function<base::Result<audio::Player>()> start_player = [] { return audio::Player::start(); };
  asio::any_io_executor blocking;  // empty: the shared runtime's blocking pool
  const base::Clock* clock = &base::Clock::real();
};

// The datagrams of `connection`.
[[nodiscard]] std::function<base::Task<base::Result<std::vector<std::uint8_t>>>()> datagrams_of(
    quic::Connection connection);

// Runs until reading fails (the connection closed) or a given video channel has closed.
base::Task<void> route_datagrams(SoundIn in, proto::secure::DatagramOpener opener, SoundHooks hooks);

}  // namespace core::road

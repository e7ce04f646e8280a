// The session loop of a viewer session: reads the host's sealed frames, turns each HostMsg
// into events and effects, and on Bye, a failed stream or a local close tears the session's
// local parts down, stops the session's other tasks and waits for them, and emits Closed,
// always the session's last event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "core/net/quic.hpp"
#include "core/record/record_thread.hpp"
#include "core/sound/player.hpp"
#include "core/sound/tap.hpp"
#include "core/viewer/clipboard.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/session.hpp"
#include "core/viewer/transfers.hpp"
#include "proto/keys.hpp"
#include "proto/secure.hpp"

namespace core::viewer {

inline constexpr std::chrono::seconds writer_wait{1};
inline constexpr std::chrono::seconds idle_wait{1};
inline constexpr std::size_t wake_max = 8;

struct LoopParts {
  std::shared_ptr<quic::Stream> stream;
  proto::secure::SecureReceiver receiver;
  proto::PublicKey host_key{};
  EventSender events;
  std::shared_ptr<Cells> cells;
  Lane lane0;
  std::optional<Outbox> outbox;  // the loop's clone, dropped at teardown
  quic::Connection connection;
  quic::Endpoint endpoint;
  // Gets one value when the session writer has ended.
  base::Channel<bool> writer_done{1};
  std::shared_ptr<base::Guarded<std::optional<audio::WavTap>>> tap;
  // The recording slot; none: nothing is recorded.
  std::shared_ptr<rec::Slot> record;
  // Starts the player of the host's sound that comes on the stream (run on `blocking`); none:
  // the speaker's player.
  std::function<base::Result<audio::Player>()> start_player;
  std::unique_ptr<StreamVideo> video;
  // The microphone's sound channel, closed at teardown so that the sound sender ends.
  std::optional<base::Channel<SoundItem>> sound;
  base::Clock* clock = &base::Clock::real();
  // The session's transfers; with them the loop receives downloads into `downloads_dir`.
  std::optional<Transfers> transfers;
  std::filesystem::path downloads_dir;
  // The session's clipboard rows; none: clipboard messages are passed over.
  std::shared_ptr<ClipLoop> clip;
  // The session's other tasks: print jobs start there, and the teardown stops them all.
  SessionTasks tasks;
  // Where the player starts and printing and file work run.
  asio::any_io_executor blocking;
};

base::Task<void> session_loop(LoopParts p);

// What the loop keeps of the host's wake addresses: unicast, not all zero, at most eight.
[[nodiscard]] std::vector<proto::MacAddress> wake_addresses(const std::vector<proto::MacAddress>& in);

// The rate report of a Stats message: received kbps over `secs` (at least 0.001 s).
[[nodiscard]] std::uint32_t received_kbps(std::uint64_t bytes, double secs);

}  // namespace core::viewer

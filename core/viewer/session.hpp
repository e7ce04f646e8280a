// What the parts of one viewer session share: the stream adapters over the QUIC stream, the
// session's outgoing queue types, the shared cells of the session (flags, counters, slots) and
// the seams through which the session reaches its microphone, its sound and its video.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "core/session/sound_item.hpp"
#include "core/net/quic.hpp"
#include "core/record/record_thread.hpp"
#include "core/sound/avsync.hpp"
#include "core/sound/player.hpp"
#include "core/sound/tap.hpp"
#include "core/session/outbox.hpp"
#include "core/services/print/print.hpp"
#include "core/session/stream_io.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/session_tasks.hpp"
#include "proto/access.hpp"
#include "proto/frame.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"

namespace core::viewer {

using Outbox = outbox::Outbox<proto::ViewerMsg>;
using Inbox = outbox::Inbox<proto::ViewerMsg>;
using Lane = outbox::LaneSender<proto::ViewerMsg>;
using Spill = outbox::Spill<proto::ViewerMsg>;

// Organisation access tickets: an organisation id in, a ticket or none out. Shared and
// callable from any task.
using TicketProvider =
    std::shared_ptr<const std::function<base::Task<std::optional<proto::AccessTicket>>(std::uint64_t org)>>;

// A sound packet and its stream; the viewer's microphone packets go on the main stream, whose
// datagrams carry no stream byte.
using SoundItem = road::SoundItem;
inline constexpr std::size_t sound_capacity = 16;
// Opened video datagrams on their way to the video receiver.
using VideoDatagrams = base::Channel<proto::codec::Bytes>;
inline constexpr std::size_t video_datagram_capacity = 2048;

// The session stream's adapters: handshake frames, the sealed writer's sending side, the reading
// side for the secure receiver.
using stream_io::QuicFrames;
using stream_io::SealedWriter;
using stream_io::StreamReader;

// A running microphone capture; releasing it stops the capture (waiting for its thread).
class MicCapture {
public:
  virtual ~MicCapture() = default;
};
// Starts a capture of the named microphone (the default one when absent or not found); the
// sink receives one 20 ms packet at a time on the capture's thread and must not block.
using MicStart = std::function<base::Result<std::unique_ptr<MicCapture>>(
    std::optional<std::string> device, std::function<void(proto::AudioPacket)> sink)>;
// The real microphone (the sound layer's capture).
[[nodiscard]] MicStart default_mic_start();

// Stream video of the session loop: frames that the host sends on the stream before datagram
// video has arrived, and the host's codec changes.
class StreamVideo {
public:
  virtual ~StreamVideo() = default;
  virtual void frame(const proto::HostMsg::Video& v, Lane& lane0, EventSender& events) = 0;
  virtual void set_codec(proto::VideoCodec codec) = 0;
};

// The flags, counters and slots of one session, shared by the handle and the session tasks.
struct Cells {
  std::atomic<bool> left{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> printing{false};
  std::atomic<bool> held{false};
  std::atomic<bool> video_arrived{false};
  std::atomic<std::uint64_t> video_bytes{0};
  // Frames the video receiver gave up since the rate report last took them.
  std::atomic<std::uint64_t> frames_lost{0};
  std::atomic<std::uint32_t> mic_generation{0};
  std::atomic<float> volume{1.0f};  // playback volume of the host's sound, 0..1
  base::Guarded<std::unique_ptr<MicCapture>> mic{"mic"};
  // The host's print jobs: the one waiting for the user's answer, and the session's consent.
  base::Guarded<print::PrintGate> print_gate{"print gate"};
};

// The slots the datagram reader feeds besides the player: the analysis tap ("tap lock"), the
// sound and picture alignment and the recording.
struct SoundSlots {
  std::shared_ptr<base::Guarded<std::optional<audio::WavTap>>> tap;
  std::shared_ptr<audio::AvSync> avsync;
  std::shared_ptr<rec::Slot> record;
};

// How the session reaches what lives outside it: where it runs, its clock, and one hook per
// task or device it starts. Each task is started on the session's executor into the session's
// task group, which the handle owns and aborts when it goes. An empty hook gets the real one when
// the session starts (the sound sender and datagram reader of the host's sound road, the player
// of stream sound, the video receiver and the stream video handler on the seams' clock); a
// caller that wants none gives one that does nothing. An empty `mic_start` is a session without
// a microphone.
struct Seams {
  // Given by the caller; connect fails without them.
  Executors executors;
  base::Clock* clock = &base::Clock::real();
  MicStart mic_start = default_mic_start();
  // The sound sender: seals the microphone packets into datagrams.
  std::function<base::Task<void>(quic::Connection, proto::secure::DatagramSealer, base::Channel<SoundItem>)>
      send_sound;
  // The datagram reader: plays the host's sound and hands video datagrams on (a full channel
  // drops them). It closes the video channel when it ends.
  std::function<base::Task<void>(quic::Connection, proto::secure::DatagramOpener, std::shared_ptr<Cells>,
                                 VideoDatagrams, SoundSlots)>
      play_sound;
  // The video receiver of the datagram video.
  std::function<base::Task<void>(VideoDatagrams, std::shared_ptr<Cells>, Lane, EventSender,
                                 std::shared_ptr<std::atomic<std::uint64_t>> frame_gate)>
      receive_video;
  // Starts the player of the host's sound that comes on the stream (the session loop runs it
  // on the blocking executor and waits for it).
  std::function<base::Result<audio::Player>()> stream_player;
  // The loop's handler of stream video (video the host sends on the stream before datagram
  // video has arrived).
  std::function<std::unique_ptr<StreamVideo>(std::shared_ptr<std::atomic<std::uint64_t>> frame_gate)> stream_video;
};

}  // namespace core::viewer

// Video reception of a viewer session.
//
// `receive_video` takes the session's video datagrams, rebuilds frames with the FEC
// reassembler, acknowledges them, asks for keyframes after losses and reports the loss rate to
// the host about once a second. `VideoIn` turns each Annex-B access unit (rebuilt from
// datagrams or sent whole on the stream) into what the page's decoder needs: a decoder
// configuration whenever the parameter sets change, and the unit in 4-byte length-prefixed
// form. It feeds a running recording and holds frames back while the application is more than
// 64 MiB of frames behind.
//
// Every message to the host is offered to lane 0 without waiting; a full or closed lane drops
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "capture-engine/hevc.hpp"
#include "core/fec/fec.hpp"
#include "core/record/record_thread.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/session.hpp"
#include "proto/session.hpp"

namespace core::viewer {

// Frame bytes handed to the application and not yet taken by it; the application subtracts
// what it takes.
using FrameGate = std::shared_ptr<std::atomic<std::uint64_t>>;
using RecordSlot = std::shared_ptr<rec::Slot>;

inline constexpr std::uint64_t frame_gate_limit = std::uint64_t{64} << 20;
inline constexpr std::chrono::milliseconds gate_ask_spacing{500};
inline constexpr std::chrono::milliseconds video_tick{20};
inline constexpr std::chrono::seconds waiting_ask_spacing{1};
inline constexpr std::chrono::seconds loss_period{1};

// "avc1." and bytes 1 to 3 of an H.264 SPS (at least 4 bytes) in lower-case hex.
[[nodiscard]] std::string avc_codec_string(std::span<const std::uint8_t> sps);
// The AVCDecoderConfigurationRecord with one SPS and one PPS (11 + n + p bytes); nothing when
// the SPS is shorter than 4 bytes or a set is longer than 65,535 bytes.
[[nodiscard]] std::optional<proto::codec::Bytes> avc_description(std::span<const std::uint8_t> sps,
                                                                 std::span<const std::uint8_t> pps);
// "hvc1." with profile space and idc, compatibility flags, tier and level, and the constraint
// bytes up to the last one that is not zero.
[[nodiscard]] std::string hevc_codec_string(const capture::hevc::HevcSps& sps);

// The loss figures of one report period; nothing when no frame was finished, given up or lost.
struct LossReport {
  std::uint16_t permille = 0;
  std::uint16_t frames = 0;
};
[[nodiscard]] std::optional<LossReport> loss_report(const fec::Counters& c);

// The frame handler of one path (datagrams or the session stream).
class VideoIn {
public:
  VideoIn(FrameGate gate, RecordSlot slot, base::Clock& clock = base::Clock::real());

  // One access unit: acknowledge, announce a new configuration, record, apply back-pressure,
  // convert and hand on.
  void frame(bool keyframe, std::uint32_t stamp, std::span<const std::uint8_t> annexb, Lane& lane0,
             EventSender& events);
  // Switches the path's codec; the next keyframe announces its configuration again.
  void set_codec(proto::VideoCodec codec);

  [[nodiscard]] proto::VideoCodec codec() const { return codec_; }
  [[nodiscard]] bool configured() const { return parameter_sets_.has_value(); }
  [[nodiscard]] bool awaiting_keyframe() const { return awaiting_keyframe_; }

private:
  void configure(std::span<const std::uint8_t> unit, EventSender& events);

  std::optional<proto::codec::Bytes> parameter_sets_;
  std::optional<base::Clock::Mono> last_keyframe_ask_;
  FrameGate queued_bytes_;
  RecordSlot record_slot_;
  proto::VideoCodec codec_ = proto::VideoCodec::H264;
  bool awaiting_keyframe_ = false;
  base::Clock* clock_;
};

// Receives the session's video datagrams until their channel is closed and drained. Sets
// `cells->video_arrived` on every rebuilt frame and adds the frame bytes to `cells->video_bytes`.
base::Task<void> receive_video(VideoDatagrams datagrams, std::shared_ptr<Cells> cells, Lane lane0, EventSender events,
                               FrameGate gate, RecordSlot slot, base::Clock& clock);

// The session loop's handler of video sent on the stream.
[[nodiscard]] std::unique_ptr<StreamVideo> stream_video_in(FrameGate gate, RecordSlot slot, base::Clock& clock);

// Fills the video receiver and the stream video handler of a session's seams where they are
// empty, on the seams' clock, with the application's recording slot (none: nothing is recorded).
void install_video(Seams& seams, RecordSlot slot);

}  // namespace core::viewer

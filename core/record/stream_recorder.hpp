// The stream recorder: turns received access units and sound packets into the bytes of one
// fragmented-MP4 recording. It keeps the time line (frame durations from the capture stamps,
// sound kept on the video's time line), bridges gaps and cuts a fragment about every second.
// It only appends to a byte buffer; the record thread feeds it and writes the bytes out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/sound/audio.hpp"
#include "core/record/aac.hpp"
#include "core/record/fmp4.hpp"

namespace core::rec {

using Bytes = std::vector<std::uint8_t>;

// A recorder stops filling a gap in the sound, or stretching a video frame, past this much
// time: a stamp further away is taken as a break in the stream, not as real time passing.
inline constexpr std::int64_t max_gap_ms = 3'600'000;

class StreamRecorder {
public:
  explicit StreamRecorder(std::unique_ptr<AacEncode> encoder);

  // Takes one Annex-B access unit; true once the recorder is closed (already, or by this frame
  // because the codec or its parameter sets changed).
  bool video(bool hevc, bool keyframe, std::uint32_t stamp, std::span<const std::uint8_t> access_unit);
  void audio(const audio::Packet& packet, bool stamped, std::uint32_t stamp);
  // Ends the content (runs once). While paused, or waiting for a keyframe after a pause, the
  // last frame keeps its usual length rather than reaching to `stamp`.
  void close(bool stamped, std::uint32_t stamp);
  void cut();
  void feed(std::span<const std::int16_t> pcm);
  void feed_silence(std::uint64_t frames);

  // What the record thread reads and sets.
  Bytes take_output() { return std::exchange(pending_, {}); }
  [[nodiscard]] const Bytes& pending() const { return pending_; }
  [[nodiscard]] std::optional<std::uint64_t> mehd_position() const { return mehd_position_; }
  [[nodiscard]] std::uint64_t video_end() const { return video_end_; }
  [[nodiscard]] std::uint64_t sound_decode_time() const { return sound_decode_time_; }
  [[nodiscard]] std::uint64_t sound_fed() const { return sound_fed_; }
  // The recording's length in ms: the longer of the video and the sound written.
  [[nodiscard]] std::uint64_t duration_ms() const;
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] bool paused() const { return paused_; }
  void set_paused(bool p) { paused_ = p; }
  void set_resume_pending() { resume_pending_ = true; }
  [[nodiscard]] std::uint32_t last_duration() const { return last_duration_; }

private:
  struct Description {
    bool hevc;
    std::vector<Bytes> sets;  // SPS, PPS (H.264) or VPS, SPS, PPS (H.265)
  };
  struct Held {
    Bytes data;
    bool keyframe;
    std::uint64_t start;
  };

  bool write_init(bool hevc, const std::vector<Bytes>& sets, std::uint32_t stamp);
  void append(bool hevc, bool keyframe, bool resuming, std::uint32_t stamp, std::span<const std::uint8_t> au);
  void finish_held(std::uint64_t end);
  void apply_cut_rule();
  std::int64_t since_base(std::uint32_t stamp) const { return static_cast<std::int32_t>(stamp - time_base_); }

  std::optional<std::uint64_t> mehd_position_;
  Bytes pending_;
  std::vector<fmp4::Sample> video_samples_, sound_samples_;
  std::optional<Held> held_;
  std::optional<Description> description_;
  std::unique_ptr<AacEncode> encoder_;
  std::uint64_t video_fragment_start_ = 0;
  std::uint64_t video_end_ = 0;
  std::uint64_t sound_decode_time_ = 0;
  std::uint64_t sound_fed_ = 0;
  double prev_left_ = 0, prev_right_ = 0, carried_ = 0;
  std::uint32_t time_base_ = 0;
  std::uint32_t last_duration_ = 33;
  std::uint32_t sequence_ = 1;
  bool closed_ = false, paused_ = false, resume_pending_ = false;
};

}  // namespace core::rec

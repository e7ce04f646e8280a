// Viewer-side recording: the stream recorder that turns received access units and sound
// packets into a fragmented-MP4 byte stream, and the process-wide recording slot whose record
// thread feeds it and writes the bytes to the application's sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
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
  // Ends the content (runs once).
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

// Where a recording's bytes go. Owned by the record thread.
class Sink {
public:
  virtual ~Sink() = default;
  virtual base::Status write(std::span<const std::uint8_t> bytes) = 0;
  virtual base::Status patch(std::uint64_t position, std::span<const std::uint8_t> bytes) = 0;
};

// A sink that writes a new file, readable by its owner only.
class FileSink final : public Sink {
public:
  // Creates the file; fails when it exists already.
  static base::Result<std::unique_ptr<FileSink>> create(const std::string& path);
  ~FileSink() override;
  base::Status write(std::span<const std::uint8_t> bytes) override;
  base::Status patch(std::uint64_t position, std::span<const std::uint8_t> bytes) override;

private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_;
};

// The outcome of a finished recording: whether any byte was written, or the sink's error.
using Outcome = base::Result<bool>;

struct MsgVideo {
  Bytes data;
  base::Clock::Mono at;
  std::uint32_t stamp;
  bool hevc;
  bool keyframe;
};
struct MsgAudio {
  audio::Packet packet;
  std::optional<std::uint32_t> stamp;
  base::Clock::Mono at;
};
struct MsgPause {
  bool paused;
};
struct MsgStop {
  std::shared_ptr<base::Oneshot<Outcome>::Sender> reply;
  base::Clock::Mono at;
};
using Msg = std::variant<MsgVideo, MsgAudio, MsgPause, MsgStop>;

// How many media messages may wait for the record thread; beyond that, frames and packets are
// dropped (and counted) rather than letting memory grow without bound behind a slow sink.
inline constexpr std::size_t record_queue_capacity = 600;

// Makes the sound encoder of a recording (the platform's AAC encoder by default).
using EncoderFactory = std::function<std::unique_ptr<AacEncode>()>;

class RecordTap {
public:
  static RecordTap start(std::unique_ptr<Sink> sink, std::function<void()> on_split, base::Clock& clock,
                         EncoderFactory encoder);
  RecordTap(RecordTap&&) = default;
  RecordTap& operator=(RecordTap&& o) noexcept {
    if (this != &o) {
      if (ch_) ch_->close();
      ch_ = std::move(o.ch_);
      clock_ = o.clock_;
      dropped_ = o.dropped_;
    }
    return *this;
  }
  ~RecordTap();

  void video(bool hevc, bool keyframe, std::uint32_t stamp, std::span<const std::uint8_t> access_unit);
  void audio(const audio::Packet& packet, std::optional<std::uint32_t> stamp);
  void pause(bool paused);
  // Stops the recording and waits for the record thread's answer.
  Outcome finish();

private:
  RecordTap(std::shared_ptr<base::Channel<Msg>> ch, base::Clock* clock) : ch_(std::move(ch)), clock_(clock) {}
  void offer(Msg m);
  std::shared_ptr<base::Channel<Msg>> ch_;
  base::Clock* clock_;
  std::uint64_t dropped_ = 0;
};

// The process-wide recording slot.
class Slot {
public:
  explicit Slot(base::Clock& clock = base::Clock::real(), EncoderFactory encoder = {});

  // Starts a recording into `sink`; a recording already running is dropped unfinished.
  void start(std::unique_ptr<Sink> sink, std::function<void()> on_split);
  // Stops the recording: nothing when none runs, else its outcome.
  std::optional<Outcome> stop();
  void set_paused(bool paused);
  void tap_audio(const audio::Packet& packet, std::optional<std::uint32_t> stamp);
  // Runs `f` with the running tap (if any) under the slot's lock: the viewer's video path.
  template <typename F>
  void with_tap(F&& f) {
    auto tap = taps_.lock();
    if (*tap) std::forward<F>(f)(**tap);
  }

private:
  base::Clock& clock_;
  EncoderFactory encoder_;
  base::Guarded<std::optional<RecordTap>> taps_;
};

// The shared slot, created on first use.
std::shared_ptr<Slot> active();

}  // namespace core::rec

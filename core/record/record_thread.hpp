// The record thread and the recording slot. A `RecordTap` is one running recording: it owns a
// thread named "record" that runs a stream recorder and writes its bytes to the recording's
// sink, and hands it frames and packets through a queue. The `Slot` holds the running tap, if
// any; its owner (the application) makes it and passes it to those who record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "core/record/sink.hpp"
#include "core/record/stream_recorder.hpp"
#include "core/sound/audio.hpp"

namespace core::rec {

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

// How many frames and packets may wait for the record thread; beyond that they are dropped (and
// counted) rather than letting memory grow without bound behind a slow sink. Pause and stop
// requests are never dropped and never wait for room.
inline constexpr std::size_t record_queue_capacity = 600;

// Makes the sound encoder of a recording (the platform's AAC encoder when none is given); a
// factory that makes none gives recordings without sound.
using EncoderFactory = std::function<std::unique_ptr<AacEncode>()>;

namespace detail {
struct RecordQueue;
}

// One running recording. Its calls come from one caller at a time (the slot serialises them).
// Dropping it stops the record thread, without finishing the file, and joins it.
class RecordTap {
public:
  // Starts the record thread. `on_split` runs on that thread, at most once, when the stream's
  // codec or parameter sets change and the recording closes itself.
  RecordTap(std::unique_ptr<Sink> sink, std::function<void()> on_split, base::Clock& clock,
            EncoderFactory encoder = {});
  RecordTap(const RecordTap&) = delete;
  RecordTap& operator=(const RecordTap&) = delete;
  ~RecordTap();

  // Queues a copy of an access unit. Once one is dropped for want of room, video is dropped
  // until the next keyframe, so that no recorded picture refers to a missing one.
  void video(bool hevc, bool keyframe, std::uint32_t stamp, std::span<const std::uint8_t> access_unit);
  void audio(const audio::Packet& packet, std::optional<std::uint32_t> stamp);
  // Never waits, however full the queue is.
  void pause(bool paused);
  // Waits until the record thread has built its recorder and sound encoder; false when the
  // thread ended first.
  bool wait_ready();
  // Stops the recording and waits for the record thread's answer.
  Outcome finish();

private:
  friend class Slot;
  // Takes a place for a frame or packet; false when the queue is full.
  bool reserve();
  // Queues `m` (after `reserve` for a frame or packet); false when the record thread is gone.
  bool offer(Msg m);
  void count_drop();
  void report_drops();

  std::shared_ptr<detail::RecordQueue> queue_;
  base::Watch<bool> ready_;
  base::Clock* clock_;
  std::uint64_t dropped_ = 0;
  bool video_gap_ = false;
  bool gap_said_ = false;
  bool sound_drop_said_ = false;
  bool drops_reported_ = false;
  base::Thread thread_;  // last: started once everything it shares is in place
};

// The recording slot: at most one running recording, behind the lock "record lock".
class Slot {
public:
  explicit Slot(base::Clock& clock = base::Clock::real(), EncoderFactory encoder = {});

  // Starts a recording into `sink`; a recording already running is dropped unfinished.
  void start(std::unique_ptr<Sink> sink, std::function<void()> on_split);
  // Stops the recording: nothing when none runs, else its outcome.
  std::optional<Outcome> stop();
  // Waits, without holding the lock, until the running recording's encoder is up; false when
  // none runs or its thread ended first.
  bool wait_ready();
  void set_paused(bool paused);
  void tap_audio(const audio::Packet& packet, std::optional<std::uint32_t> stamp);
  // Runs `f` with the running tap (if any) under the slot's lock: the viewer's video path.
  template <typename F>
  void with_tap(F&& f) {
    auto tap = tap_.lock();
    if (*tap) std::forward<F>(f)(**tap);
  }

private:
  base::Clock& clock_;
  EncoderFactory encoder_;
  base::Guarded<std::unique_ptr<RecordTap>> tap_;
};

}  // namespace core::rec

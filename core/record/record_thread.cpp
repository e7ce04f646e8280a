#include "core/record/record_thread.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "base/log.hpp"

namespace core::rec {

namespace detail {

// What a tap and its record thread share: the messages, and how many of them are frames or
// packets (the part that is bounded).
struct RecordQueue {
  base::Channel<Msg> ch;
  std::atomic<std::size_t> media{0};
};

}  // namespace detail

namespace {

base::Error thread_gone() {
  return base::Error(std::make_error_code(std::errc::broken_pipe), "the recording thread is gone");
}

// Writes the rest of a stopped recording and patches its length in; the stop's answer.
Outcome finish_file(StreamRecorder& rec, Sink& sink, bool written, const std::optional<base::Error>& failed) {
  if (failed) return base::fail(*failed);
  bool has_output = written || !rec.pending().empty();
  if (!rec.pending().empty()) {
    auto bytes = rec.take_output();
    if (auto w = sink.write(bytes); !w) return base::fail(w.error());
  }
  if (rec.mehd_position() && has_output) {
    std::uint64_t total = rec.duration_ms();
    std::uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
    if (auto w = sink.patch(*rec.mehd_position(), be); !w) return base::fail(w.error());
  }
  return has_output;
}

void record_loop(std::stop_token stop, detail::RecordQueue& q, Sink& sink, const std::function<void()>& on_split,
                 const EncoderFactory& make_encoder, base::Watch<bool>& ready) {
  StreamRecorder rec(make_encoder ? make_encoder() : aac::platform());
  ready.set(true);
  std::optional<base::Error> failed;
  bool written = false;
  bool split_called = false;
  std::optional<std::pair<std::uint32_t, base::Clock::Mono>> last_video;

  // A packet without its own stamp sits on the time line by when it arrived after the last frame.
  auto derived_stamp = [&](base::Clock::Mono at) -> std::optional<std::uint32_t> {
    if (!last_video) return std::nullopt;
    return last_video->first + base::elapsed_ms(last_video->second, at);
  };

  for (;;) {
    auto msg = q.ch.blocking_recv();
    if (!msg || stop.stop_requested()) return;  // dropped: the file is left as it is
    if (auto* v = std::get_if<MsgVideo>(&*msg)) {
      q.media.fetch_sub(1);
      if (rec.video(v->hevc, v->keyframe, v->stamp, v->data) && !split_called) {
        split_called = true;
        if (on_split) on_split();
      }
      last_video = std::pair{v->stamp, v->at};
    } else if (auto* a = std::get_if<MsgAudio>(&*msg)) {
      q.media.fetch_sub(1);
      auto stamp = a->stamp ? a->stamp : derived_stamp(a->at);
      rec.audio(a->packet, stamp.has_value(), stamp.value_or(0));
    } else if (auto* p = std::get_if<MsgPause>(&*msg)) {
      if (p->paused) {
        rec.set_paused(true);
      } else if (rec.paused()) {
        rec.set_paused(false);
        rec.set_resume_pending();
      }
    } else if (auto* s = std::get_if<MsgStop>(&*msg)) {
      auto stamp = derived_stamp(s->at);
      rec.close(stamp.has_value(), stamp.value_or(0));
      auto out = finish_file(rec, sink, written, failed);
      if (s->reply) s->reply->send(std::move(out));
      return;
    }
    auto out = rec.take_output();
    if (out.empty() || failed) continue;
    if (auto w = sink.write(out); !w) {
      base::log::warn("[record] write: {}", w.error().message());
      failed = w.error();
    } else {
      written = true;
    }
  }
}

}  // namespace

RecordTap::RecordTap(std::unique_ptr<Sink> sink, std::function<void()> on_split, base::Clock& clock,
                     EncoderFactory encoder)
    : queue_(std::make_shared<detail::RecordQueue>()), clock_(&clock) {
  // The thread's body must be copyable: the sink goes in shared, held by the thread alone.
  auto body = [q = queue_, ready = ready_, sink = std::shared_ptr<Sink>(std::move(sink)), on_split = std::move(on_split),
               encoder = std::move(encoder)](std::stop_token stop) mutable {
    // However the thread ends, later sends fail at once and those waiting are answered.
    struct Closer {
      detail::RecordQueue& q;
      base::Watch<bool>& ready;
      ~Closer() {
        q.ch.close();
        // What is still queued goes now: a stop among it answers "gone" rather than never.
        while (q.ch.try_recv().has_value()) {
        }
        ready.close();
      }
    } closer{*q, ready};
    record_loop(stop, *q, *sink, on_split, encoder, ready);
  };
  try {
    thread_ = base::Thread("record", std::move(body));
  } catch (const std::system_error&) {
    throw std::runtime_error("record thread");
  }
}

RecordTap::~RecordTap() {
  // Stop first, so that the thread leaves what is still queued rather than recording it.
  thread_.request_stop();
  queue_->ch.close();
  thread_.reset();
  report_drops();
}

bool RecordTap::reserve() {
  if (queue_->media.fetch_add(1) < record_queue_capacity) return true;
  queue_->media.fetch_sub(1);
  return false;
}

bool RecordTap::offer(Msg m) {
  bool media = std::holds_alternative<MsgVideo>(m) || std::holds_alternative<MsgAudio>(m);
  if (queue_->ch.try_send(std::move(m))) return true;
  if (media) queue_->media.fetch_sub(1);
  return false;
}

void RecordTap::count_drop() {
  ++dropped_;
  if (dropped_ % 500 == 0) base::log::warn("[record] recorder falling behind: {} frames and packets dropped", dropped_);
}

void RecordTap::report_drops() {
  if (drops_reported_ || dropped_ == 0) return;
  drops_reported_ = true;
  base::log::warn("[record] recording ended with {} frames and packets dropped", dropped_);
}

void RecordTap::video(bool hevc, bool keyframe, std::uint32_t stamp, std::span<const std::uint8_t> au) {
  if (video_gap_ && !keyframe) return count_drop();
  if (!reserve()) {
    count_drop();
    video_gap_ = true;
    if (!gap_said_) {
      gap_said_ = true;
      base::log::warn("[record] recorder falling behind: video dropped until the next keyframe");
    }
    return;
  }
  if (offer(MsgVideo{Bytes(au.begin(), au.end()), clock_->now(), stamp, hevc, keyframe})) video_gap_ = false;
}

void RecordTap::audio(const audio::Packet& packet, std::optional<std::uint32_t> stamp) {
  if (!reserve()) {
    count_drop();
    if (!sound_drop_said_) {
      sound_drop_said_ = true;
      base::log::warn("[record] recorder falling behind: sound dropped");
    }
    return;
  }
  offer(MsgAudio{packet, stamp, clock_->now()});
}

void RecordTap::pause(bool paused) { offer(MsgPause{paused}); }

bool RecordTap::wait_ready() {
  auto r = ready_.blocking_changed(0);
  return r && r->first;
}

Outcome RecordTap::finish() {
  auto [tx, rx] = base::Oneshot<Outcome>::make();
  auto reply = std::make_shared<base::Oneshot<Outcome>::Sender>(std::move(tx));
  bool sent = offer(MsgStop{std::move(reply), clock_->now()});
  queue_->ch.close();
  report_drops();
  if (!sent) return base::fail(thread_gone());
  auto out = rx.blocking_recv();
  if (!out) return base::fail(thread_gone());
  return std::move(*out);
}

// ---------------------------------------------------------------------------------------------

Slot::Slot(base::Clock& clock, EncoderFactory encoder) : clock_(clock), encoder_(std::move(encoder)), tap_("record") {}

void Slot::start(std::unique_ptr<Sink> sink, std::function<void()> on_split) {
  auto fresh = std::make_unique<RecordTap>(std::move(sink), std::move(on_split), clock_, encoder_);
  std::unique_ptr<RecordTap> old;
  {
    auto tap = tap_.lock();
    old = std::exchange(*tap, std::move(fresh));
  }
  // `old` is dropped here, outside the lock: its thread stops without finishing its file.
}

std::optional<Outcome> Slot::stop() {
  std::unique_ptr<RecordTap> tap;
  {
    auto t = tap_.lock();
    tap = std::move(*t);
  }
  if (!tap) return std::nullopt;
  return tap->finish();
}

bool Slot::wait_ready() {
  std::optional<base::Watch<bool>> ready;
  {
    auto tap = tap_.lock();
    if (*tap) ready = (*tap)->ready_;
  }
  if (!ready) return false;
  auto r = ready->blocking_changed(0);
  return r && r->first;
}

void Slot::set_paused(bool paused) {
  auto tap = tap_.lock();
  if (*tap) (*tap)->pause(paused);
}

void Slot::tap_audio(const audio::Packet& packet, std::optional<std::uint32_t> stamp) {
  auto tap = tap_.lock();
  if (*tap) (*tap)->audio(packet, stamp);
}

}  // namespace core::rec

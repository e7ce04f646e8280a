#include "core/record/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "capture-engine/annexb.hpp"
#include "capture-engine/hevc.hpp"
#include "core/sound/adpcm.hpp"

namespace core::rec {

namespace {
constexpr std::uint64_t sound_rate = 48000;
}

StreamRecorder::StreamRecorder(std::unique_ptr<AacEncode> encoder) : encoder_(std::move(encoder)) {}

bool StreamRecorder::video(bool hevc, bool keyframe, std::uint32_t stamp, std::span<const std::uint8_t> au) {
  if (closed_) return true;
  if (paused_) return false;
  bool resuming = false;
  if (resume_pending_) {
    if (!keyframe) return false;
    resume_pending_ = false;
    resuming = true;
  }
  if (keyframe) {
    std::vector<Bytes> sets;
    bool complete;
    if (hevc) {
      auto ps = capture::hevc::extract_parameter_sets(au);
      complete = ps.vps && ps.sps && ps.pps;
      if (complete) sets = {*ps.vps, *ps.sps, *ps.pps};
    } else {
      auto ps = capture::annexb::extract_sps_pps(au);
      complete = ps.sps && ps.pps;
      if (complete) sets = {*ps.sps, *ps.pps};
    }
    if (complete && !description_) {
      if (!write_init(hevc, sets, stamp)) return false;
    } else if (complete) {
      if (description_->hevc != hevc || description_->sets != sets) {
        close(true, stamp);
        return true;
      }
    } else if (!description_) {
      return false;
    } else if (description_->hevc != hevc) {
      close(true, stamp);
      return true;
    }
  }
  append(hevc, keyframe, resuming, stamp, au);
  return false;
}

bool StreamRecorder::write_init(bool hevc, const std::vector<Bytes>& sets, std::uint32_t stamp) {
  fmp4::VideoTrack track;
  std::uint32_t w, h;
  if (hevc) {
    auto sps = capture::hevc::parse_sps(sets[1]);
    if (!sps) return false;
    auto hvcc = capture::hevc::build_hvcc(sets[0], sets[1], sets[2]);
    if (!hvcc) return false;
    track.config = fmp4::H265Config{std::move(*hvcc)};
    w = sps->width;
    h = sps->height;
  } else {
    auto size = capture::annexb::parse_sps_dimensions(sets[0]);
    if (!size) return false;
    track.config = fmp4::H264Config{sets[0], sets[1]};
    std::tie(w, h) = *size;
  }
  track.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(w, 65535));
  track.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(h, 65535));
  std::optional<fmp4::SoundTrack> sound;
  if (encoder_) sound = fmp4::SoundTrack{48000, 2};
  auto init = fmp4::init_segment(track, sound);
  mehd_position_ = init.mehd_offset + pending_.size();
  pending_.insert(pending_.end(), init.bytes.begin(), init.bytes.end());
  description_ = Description{hevc, sets};
  time_base_ = stamp;
  return true;
}

void StreamRecorder::finish_held(std::uint64_t end) {
  auto& held = *held_;
  std::uint64_t duration = end > held.start ? end - held.start : 0;
  if (duration == 0) duration = 1;
  if (duration >= 2 && duration <= 1000) last_duration_ = static_cast<std::uint32_t>(duration);
  video_end_ = held.start + duration;
  video_samples_.push_back({std::move(held.data), static_cast<std::uint32_t>(duration), held.keyframe});
  held_.reset();
}

void StreamRecorder::append(bool hevc, bool keyframe, bool resuming, std::uint32_t stamp,
                            std::span<const std::uint8_t> au) {
  if (!description_ || description_->hevc != hevc) return;
  Bytes data = hevc ? capture::hevc::annexb_to_length_prefixed(au, {32, 33, 34, 35})
                    : capture::annexb::annexb_to_avcc(au, {7, 8, 9});
  if (data.empty()) return;
  std::uint64_t start;
  if (!held_) {
    start = video_end_;
    time_base_ = stamp - static_cast<std::uint32_t>(start);
  } else {
    auto s = static_cast<std::int64_t>(held_->start);
    std::int64_t d = since_base(stamp);
    if (d < s - 10'000 || d > s + max_gap_ms || resuming) {
      start = held_->start + last_duration_;
      time_base_ = stamp - static_cast<std::uint32_t>(start);
    } else {
      start = static_cast<std::uint64_t>(std::max(d, s + 1));
    }
    finish_held(start);
  }
  held_ = Held{std::move(data), keyframe, start};
  apply_cut_rule();
}

void StreamRecorder::audio(const audio::Packet& packet, bool stamped, std::uint32_t stamp) {
  if (!description_ || closed_ || paused_ || resume_pending_ || !encoder_) return;
  if (packet.sample_rate < 8000 || packet.sample_rate > 192000) return;
  if (packet.channels != 1 && packet.channels != 2) return;
  auto pcm = audio::decode(packet.data, packet.channels);
  const std::size_t ch = packet.channels;
  const std::size_t f = pcm.size() / ch;
  if (f == 0) return;
  if (stamped) {
    std::int64_t o = since_base(stamp) - static_cast<std::int64_t>(f * 1000 / packet.sample_rate);
    if (o < -200) return;
    auto w = static_cast<std::int64_t>(sound_fed_ * 1000 / sound_rate);
    if (o - w > 200) {
      // A stamp far beyond the sound written so far is a break in the stream, not silence to
      // write out: the packet is taken as it comes.
      if (o - w <= max_gap_ms) {
        std::int64_t silence = std::max<std::int64_t>(o, 0) * 48 - static_cast<std::int64_t>(sound_fed_);
        if (silence > 0) feed_silence(static_cast<std::uint64_t>(silence));
      }
    } else if (w - o > 200) {
      return;
    }
  }

  auto left = [&](std::size_t i) { return static_cast<double>(pcm[i * ch]); };
  auto right = [&](std::size_t i) { return static_cast<double>(pcm[i * ch + (ch - 1)]); };
  std::vector<std::int16_t> out;
  if (packet.sample_rate == sound_rate) {
    out.resize(f * 2);
    for (std::size_t i = 0; i < f; ++i) {
      out[2 * i] = pcm[i * ch];
      out[2 * i + 1] = pcm[i * ch + (ch - 1)];
    }
  } else {
    const double step = static_cast<double>(packet.sample_rate) / static_cast<double>(sound_rate);
    double p = carried_;
    const double last = static_cast<double>(f) - 1;
    out.reserve(static_cast<std::size_t>((last - p) / step + 2) * 2);
    auto clamp = [](double v) {
      return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
    };
    while (p < last) {
      double fl = std::floor(p);
      double t = p - fl;
      auto i = static_cast<std::int64_t>(fl);
      double l0 = i < 0 ? prev_left_ : left(static_cast<std::size_t>(i));
      double r0 = i < 0 ? prev_right_ : right(static_cast<std::size_t>(i));
      double l1 = left(static_cast<std::size_t>(i + 1));
      double r1 = right(static_cast<std::size_t>(i + 1));
      out.push_back(clamp(l0 + (l1 - l0) * t));
      out.push_back(clamp(r0 + (r1 - r0) * t));
      p += step;
    }
    carried_ = p - static_cast<double>(f);
  }
  prev_left_ = left(f - 1);
  prev_right_ = right(f - 1);
  feed(out);
  apply_cut_rule();
}

void StreamRecorder::feed(std::span<const std::int16_t> pcm) {
  if (!encoder_) return;
  sound_fed_ += pcm.size() / 2;
  for (auto& frame : encoder_->encode(pcm)) sound_samples_.push_back({std::move(frame), 1024, true});
}

void StreamRecorder::feed_silence(std::uint64_t frames) {
  static const std::vector<std::int16_t> zeros(4800 * 2, 0);
  while (frames > 0) {
    std::uint64_t n = std::min<std::uint64_t>(frames, 4800);
    feed(std::span(zeros).first(static_cast<std::size_t>(n * 2)));
    frames -= n;
  }
}

void StreamRecorder::apply_cut_rule() {
  if (video_end_ - video_fragment_start_ > 999 || sound_samples_.size() * 1024 * 1000 >= sound_rate * 1000) cut();
}

void StreamRecorder::cut() {
  if (video_samples_.empty() && sound_samples_.empty()) return;
  auto frag = fmp4::fragment(sequence_, video_fragment_start_, video_samples_, sound_decode_time_, sound_samples_);
  pending_.insert(pending_.end(), frag.begin(), frag.end());
  ++sequence_;
  video_fragment_start_ = video_end_;
  sound_decode_time_ += 1024 * sound_samples_.size();
  video_samples_.clear();
  sound_samples_.clear();
}

void StreamRecorder::close(bool stamped, std::uint32_t stamp) {
  if (closed_) return;
  closed_ = true;
  if (!description_) return;
  if (held_) {
    auto s = static_cast<std::int64_t>(held_->start);
    std::int64_t d = since_base(stamp);
    std::uint64_t end = (stamped && d > s && d <= s + max_gap_ms) ? static_cast<std::uint64_t>(d)
                                                                   : held_->start + last_duration_;
    finish_held(end);
  }
  if (encoder_) {
    std::uint64_t target = video_end_ * 48;
    if (sound_fed_ < target) feed_silence(target - sound_fed_);
    if (sound_fed_ % 1024) feed_silence(1024 - sound_fed_ % 1024);
    for (auto& frame : encoder_->flush()) sound_samples_.push_back({std::move(frame), 1024, true});
  }
  cut();
}

// ---------------------------------------------------------------------------------------------

base::Result<std::unique_ptr<FileSink>> FileSink::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::Error(std::error_code(errno, std::system_category())).context("create " + path));
  return std::unique_ptr<FileSink>(new FileSink(fd));
}

FileSink::~FileSink() { ::close(fd_); }

base::Status FileSink::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Status FileSink::patch(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

namespace {

base::Error thread_gone() {
  return base::Error(std::make_error_code(std::errc::broken_pipe), "the recording thread is gone");
}

void record_thread(std::shared_ptr<base::Channel<Msg>> ch, std::unique_ptr<Sink> sink, std::function<void()> on_split,
                   EncoderFactory make_encoder) {
  StreamRecorder rec(make_encoder ? make_encoder() : aac::platform());
  std::optional<base::Error> failed;
  bool written = false;
  bool split_called = false;
  std::optional<std::pair<std::uint32_t, base::Clock::Mono>> last_video;

  auto derived_stamp = [&](base::Clock::Mono at) -> std::optional<std::uint32_t> {
    if (!last_video) return std::nullopt;
    auto ms = base::elapsed_ms(last_video->second, at);
    return last_video->first + ms;
  };

  while (auto msg = ch->blocking_recv()) {
    if (auto* v = std::get_if<MsgVideo>(&*msg)) {
      if (rec.video(v->hevc, v->keyframe, v->stamp, v->data) && !split_called) {
        split_called = true;
        if (on_split) on_split();
      }
      last_video = std::pair{v->stamp, v->at};
    } else if (auto* a = std::get_if<MsgAudio>(&*msg)) {
      auto stamp = a->stamp ? a->stamp : derived_stamp(a->at);
      rec.audio(a->packet, stamp.has_value(), stamp.value_or(0));
    } else if (auto* p = std::get_if<MsgPause>(&*msg)) {
      if (p->paused) {
        rec.set_paused(true);
      } else if (rec.paused()) {
        rec.set_paused(false);
        rec.set_resume_pending();
      }
    } else if (auto* stop = std::get_if<MsgStop>(&*msg)) {
      auto stamp = derived_stamp(stop->at);
      rec.close(stamp.has_value(), stamp.value_or(0));
      std::uint64_t total = std::max(rec.video_end(), rec.sound_decode_time() * 1000 / sound_rate);
      Outcome out = [&]() -> Outcome {
        if (failed) return base::fail(*failed);
        bool has_output = written || !rec.pending().empty();
        if (!rec.pending().empty()) {
          auto bytes = rec.take_output();
          if (auto w = sink->write(bytes); !w) return base::fail(w.error());
        }
        if (rec.mehd_position() && has_output) {
          std::uint8_t be[8];
          for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
          if (auto w = sink->patch(*rec.mehd_position(), be); !w) return base::fail(w.error());
        }
        return has_output;
      }();
      if (stop->reply) stop->reply->send(std::move(out));
      return;
    }
    auto out = rec.take_output();
    if (!out.empty() && !failed) {
      if (auto w = sink->write(out); !w) {
        base::log::warn("[record] write: {}", w.error().message());
        failed = w.error();
      } else {
        written = true;
      }
    }
  }
}

}  // namespace

RecordTap RecordTap::start(std::unique_ptr<Sink> sink, std::function<void()> on_split, base::Clock& clock,
                           EncoderFactory encoder) {
  auto ch = std::make_shared<base::Channel<Msg>>(record_queue_capacity);
  try {
    std::thread t([ch, sink = std::move(sink), on_split = std::move(on_split), encoder = std::move(encoder)]() mutable {
      pthread_setname_np(pthread_self(), "record");
      record_thread(std::move(ch), std::move(sink), std::move(on_split), std::move(encoder));
    });
    t.detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("record thread");
  }
  return RecordTap(std::move(ch), &clock);
}

RecordTap::~RecordTap() {
  if (ch_) ch_->close();
}

void RecordTap::offer(Msg m) {
  if (ch_->try_send(std::move(m))) return;
  if (ch_->closed()) return;
  dropped_ += 1;
  if (dropped_ == 1 || dropped_ % 500 == 0)
    base::log::warn("[record] recorder falling behind: {} frames and packets dropped", dropped_);
}

void RecordTap::video(bool hevc, bool keyframe, std::uint32_t stamp, std::span<const std::uint8_t> au) {
  offer(MsgVideo{Bytes(au.begin(), au.end()), clock_->now(), stamp, hevc, keyframe});
}

void RecordTap::audio(const audio::Packet& packet, std::optional<std::uint32_t> stamp) {
  offer(MsgAudio{packet, stamp, clock_->now()});
}

void RecordTap::pause(bool paused) { ch_->blocking_send(MsgPause{paused}); }

Outcome RecordTap::finish() {
  auto [tx, rx] = base::Oneshot<Outcome>::make();
  auto reply = std::make_shared<base::Oneshot<Outcome>::Sender>(std::move(tx));
  if (!ch_->blocking_send(MsgStop{std::move(reply), clock_->now()})) return base::fail(thread_gone());
  ch_->close();
  auto out = rx.blocking_recv();
  if (!out) return base::fail(thread_gone());
  return std::move(*out);
}

Slot::Slot(base::Clock& clock, EncoderFactory encoder)
    : clock_(clock), encoder_(std::move(encoder)), taps_("record") {}

void Slot::start(std::unique_ptr<Sink> sink, std::function<void()> on_split) {
  std::optional<RecordTap> old;
  {
    auto tap = taps_.lock();
    old = std::move(*tap);
    *tap = RecordTap::start(std::move(sink), std::move(on_split), clock_, encoder_);
  }
  // `old` is dropped here, outside the lock: its thread ends without finishing its file.
}

std::optional<Outcome> Slot::stop() {
  std::optional<RecordTap> tap;
  {
    auto t = taps_.lock();
    tap = std::move(*t);
    t->reset();
  }
  if (!tap) return std::nullopt;
  return tap->finish();
}

void Slot::set_paused(bool paused) {
  auto tap = taps_.lock();
  if (*tap) (*tap)->pause(paused);
}

void Slot::tap_audio(const audio::Packet& packet, std::optional<std::uint32_t> stamp) {
  auto tap = taps_.lock();
  if (*tap) (*tap)->audio(packet, stamp);
}

std::shared_ptr<Slot> active() {
  static std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  return slot;
}

}  // namespace core::rec

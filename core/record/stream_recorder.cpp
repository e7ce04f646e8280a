#include "core/record/stream_recorder.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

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

std::uint64_t StreamRecorder::duration_ms() const {
  return std::max(video_end_, sound_decode_time_ * 1000 / sound_rate);
}

void StreamRecorder::close(bool stamped, std::uint32_t stamp) {
  if (closed_) return;
  closed_ = true;
  if (!description_) return;
  if (held_) {
    auto s = static_cast<std::int64_t>(held_->start);
    std::int64_t d = since_base(stamp);
    bool reaches = stamped && !paused_ && !resume_pending_ && d > s && d <= s + max_gap_ms;
    std::uint64_t end = reaches ? static_cast<std::uint64_t>(d) : held_->start + last_duration_;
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

}  // namespace core::rec

#include "core/host/video/encode_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "capture-engine/scale.hpp"
#include "core/host/video/rate.hpp"

namespace core::host::capture_loop {

using namespace std::chrono_literals;
using Mono = base::Clock::Mono;

namespace {

constexpr std::uint32_t kMaxSide = 4096;
constexpr std::uint64_t kMaxMacroblocks = 36'864;
constexpr std::size_t kAckWindow = 256;

std::uint32_t even_up(std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(2, (v + 1) & ~1ull)); }
std::uint32_t even_down(std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(2, v & ~1ull)); }

bool fits(std::uint32_t w, std::uint32_t h) {
  const std::uint64_t mbs = ((w + 15ull) / 16) * ((h + 15ull) / 16);
  return w <= kMaxSide && h <= kMaxSide && mbs <= kMaxMacroblocks;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> encode_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_height) {
  std::uint32_t w = 0, h = 0;
  if (width < height) {
    if (max_height != 0 && max_height < width) {
      w = even_up(max_height);
      h = even_up(std::max<std::uint64_t>(2, static_cast<std::uint64_t>(height) * w / width));
    } else {
      w = even_down(width);
      h = even_down(height);
    }
  } else {
    if (max_height != 0 && max_height < height) {
      h = even_up(max_height);
      w = even_up(std::max<std::uint64_t>(2, height == 0 ? 2 : static_cast<std::uint64_t>(width) * h / height));
    } else {
      w = even_down(width);
      h = even_down(height);
    }
  }
  if (!fits(w, h)) {
    const std::uint32_t longer = std::max(w, h);
    std::uint32_t l = std::min(longer, kMaxSide);
    for (;;) {
      const std::uint32_t nw = even_down(static_cast<std::uint64_t>(w) * l / longer);
      const std::uint32_t nh = even_down(static_cast<std::uint64_t>(h) * l / longer);
      if (fits(nw, nh) || l <= 16) {
        w = nw;
        h = nh;
        break;
      }
      l -= 16;
    }
  }
  return {w, h};
}

std::uint32_t encoder_bitrate(std::uint32_t asked_kbps, std::uint32_t fps, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (pixels == 0) return asked_kbps;
  return std::min(asked_kbps, bitrate_cap_kbps(fps, pixels));
}

EncoderMaker real_encoder() {
  return [](capture::EncoderSettings& s, capture::VideoCodec c) { return capture::create_encoder_with_codec(s, c); };
}

namespace {

enum class Offer { accepted, full, closed };

Offer offer(capture_shared::VideoOut& out, std::size_t path, proto::HostMsg m) {
  if (path == 0) {
    if (out.stream.try_send(std::move(m))) return Offer::accepted;
    return out.stream.closed() ? Offer::closed : Offer::full;
  }
  if (out.datagrams.try_send(std::move(m))) return Offer::accepted;
  return out.datagrams.closed() ? Offer::closed : Offer::full;
}

std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t v = static_cast<std::uint64_t>(a) * b;
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

base::Clock::Duration interval_of(std::uint32_t fps) {
  return std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(1.0 / fps));
}

struct Overshoot {
  std::optional<Mono> window_start;
  std::uint64_t bytes = 0;
  std::uint32_t target = 0;
  std::uint32_t over = 0;
  std::optional<Mono> last_rebuild;
  bool rebuilt = false;
  bool gave_up = false;
  std::uint64_t last_rate = 0;  // of the last closed window
  std::uint32_t last_target = 0;
};

struct Pointer {
  bool tried = false;
  bool on = false;
  std::optional<std::uint64_t> last_shape;
  std::set<std::uint64_t> sent_pixels;
  std::optional<capture::CursorPosition> last_pos;
  std::optional<Mono> last_pos_at;
};

// How a run ends: true to restart with a new source, false to stop, or the error.
using RunEnd = base::Result<bool>;

// One run of the loop over one source. Every turn checks whether the source still fits the
// inputs, follows the settings, waits for the next picture slot (or, with the slot open, for the
// next picture) and then, unless the screen has been still for long or acknowledgements lag too
// far, encodes the newest picture and offers its units to the session.
class EncodeLoop {
public:
  EncodeLoop(EncodeStart start, EncodeEnv& env)
      : start_(std::move(start)),
        env_(env),
        shared_(env.shared),
        clock_(*env.shared.clock),
        source_(*start_.source),
        settings_(start_.settings),
        fps_(std::clamp<std::uint32_t>(settings_.fps, 5, 60)),
        pace_fps_(fps_),
        interval_(interval_of(pace_fps_)),
        began_(clock_.now()),
        deadline_(began_) {}

  RunEnd run() {
    if (shared_.stop.load()) return false;
    for (;;) {
      if (auto end = turn()) return std::move(*end);
      if (shared_.stop.load()) return false;
    }
  }

private:
  // One turn; an end when the run is over.
  std::optional<RunEnd> turn() {
    if (source_outdated()) return true;
    if (auto end = send_late_units()) return end;
    enable_pointer();
    if (!follow_settings()) return true;
    follow_fps_cap();
    make_encoder_ahead();
    auto due = pace();
    if (!due) return std::unexpected(std::move(due.error()));
    if (!*due) return std::nullopt;
    send_pointer();
    if (repeat_idle()) return std::nullopt;
    if (ack_window_stalled()) return std::nullopt;
    return encode();
  }

  // Inputs that need a new source. One statement per lock: none is held with another. A new
  // pointer flag needs one only when the source cannot switch its drawing in place; pictures
  // grabbed before the switch still show it as it was, as they would before a new source.
  bool source_outdated() {
    if (const bool pointer = shared_.show_cursor.load(); pointer != start_.show_cursor) {
      if (!source_.set_show_pointer(pointer)) return true;
      start_.show_cursor = pointer;
    }
    if (*shared_.display.lock() != start_.display) return true;
    if (*shared_.region.lock() != start_.region) return true;
    if (*shared_.window.lock() != start_.window) return true;
    return shared_.display_changed.exchange(false);
  }

  // Once the viewer draws the pointer itself, the source stops drawing it when it can.
  void enable_pointer() {
    if (pointer_.tried || !shared_.local_cursor.load()) return;
    pointer_.tried = true;
    if (source_.enable_cursor_overlay()) {
      pointer_.on = true;
      base::log::info("[capture] pointer sent as position, not drawn");
    }
  }

  // Takes a new bitrate into the encoder (dropping one that refuses it); false when the height
  // limit or the frame rate changed, which needs a new source.
  bool follow_settings() {
    const proto::StreamSettings now = shared_.effective_settings();
    if (now.max_height != settings_.max_height || now.fps != settings_.fps) return false;
    if (now.bitrate_kbps != settings_.bitrate_kbps) {
      if (encoder_ && !encoder_->set_bitrate(now.bitrate_kbps)) encoder_.reset();
      settings_ = now;
    }
    return true;
  }

  // The rate controller's frame-rate cap: a lower pace takes effect from now on, a higher one
  // from the next slot.
  void follow_fps_cap() {
    const std::uint32_t cap = shared_.fps_cap.load();
    const std::uint32_t pace = cap != 0 ? std::min(cap, fps_) : fps_;
    if (pace == pace_fps_) return;
    pace_fps_ = pace;
    interval_ = interval_of(pace_fps_);
    const Mono sooner = clock_.now() + interval_;
    if (sooner < deadline_) deadline_ = sooner;
  }

  // At most one new picture per interval. Before the slot, waits up to 200 ms for a new picture
  // and gives false. From the slot on, the newest picture goes at once, also one that comes
  // late, within the interval after the slot: it takes that slot and the next one follows an
  // interval on, so the slots keep step with a steady source and a late picture does not hold
  // up the ones after it. An interval that passes without a picture gives an idle turn, and the
  // slot stays open; once two have passed (the screen stood still), the next picture starts the
  // intervals afresh as it comes. A picture that comes before its slot but a whole interval
  // after the source's previous one (the source keeps to the pace) starts them afresh too, at
  // most once a second: so the slots settle on the source's own step. Waits give false, turns
  // that go on give true.
  base::Result<bool> pace() {
    const Mono now = clock_.now();
    if (now < deadline_) {
      if (auto got = take_picture(wait_for(now, deadline_)); !got) return std::unexpected(std::move(got.error()));
      if (!pending_ || !kept_pace_ || (last_restep_ && *pending_at_ - *last_restep_ < 1s)) return false;
      last_restep_ = *pending_at_;
      still_windows_ = 2;
      return take_slot();
    }
    if (auto got = take_picture(0ms); !got) return std::unexpected(std::move(got.error()));
    if (!pending_) {
      const Mono window_end = deadline_ + interval_;
      if (now >= window_end) {
        deadline_ = window_end + interval_ < now ? now : window_end;
        if (still_windows_ < 2) ++still_windows_;
        return true;
      }
      if (auto got = take_picture(wait_for(now, window_end)); !got) return std::unexpected(std::move(got.error()));
      if (!pending_) return false;
    }
    return take_slot();
  }

  // The pending picture takes the slot: the next one is an interval on, or an interval after the
  // picture came when the intervals start afresh with it.
  bool take_slot() {
    if (still_windows_ >= 2) {
      deadline_ = *pending_at_ + interval_;
    } else {
      deadline_ += interval_;
      if (const Mono after = clock_.now(); deadline_ < after) deadline_ = after;
    }
    still_windows_ = 0;
    return true;
  }

  // The wait from `now` until `until` in whole milliseconds (rounded up): at most 200 ms, and at
  // most 2 ms while the encoder owes a unit, so that the unit goes out soon after it is ready.
  std::chrono::milliseconds wait_for(Mono now, Mono until) const {
    const base::Clock::Duration cap = owed_until_ && now < *owed_until_ ? base::Clock::Duration(2ms) : 200ms;
    return std::chrono::ceil<std::chrono::milliseconds>(std::min<base::Clock::Duration>(until - now, cap));
  }

  // Offers the units the encoder finished after its encode call returned. After a call that
  // returned none, or left pictures unanswered, units are owed for up to a second (while it
  // starts, an encoder answers late).
  std::optional<RunEnd> send_late_units() {
    if (!owed_until_) return std::nullopt;
    bool any = false;
    while (encoder_) {
      auto au = encoder_->take_ready();
      if (!au) break;
      any = true;
      if (!send_unit(*au, static_cast<proto::VideoCodec>(enc_codec_))) return false;
    }
    if ((any && !(encoder_ && encoder_->owes_units())) || clock_.now() >= *owed_until_) owed_until_.reset();
    return std::nullopt;
  }

  // Keeps the source's picture, if it has one within `timeout`, as the newest.
  base::Status take_picture(std::chrono::milliseconds timeout) {
    auto got = source_.next_frame(timeout);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) {
      const Mono at = clock_.now();
      kept_pace_ = !pending_at_ || at - *pending_at_ >= interval_;
      pending_ = std::move(**got);
      pending_at_ = at;
    }
    return {};
  }

  // The pointer's shape (pixels once per shape) and position, when the viewer draws it.
  void send_pointer() {
    if (!pointer_.on) return;
    auto pos = source_.cursor_position();
    if (!pos) return;
    const auto rect = source_.display_rect();
    const std::uint32_t display_width = rect ? rect->width : last_width_;
    auto shape = source_.cursor_shape();
    const std::uint64_t id = shape ? shape->id : 0;
    if ((!pointer_.last_shape || *pointer_.last_shape != id) && (display_width != 0 || !shape)) {
      proto::CursorShape s{};
      if (shape) {
        s.id = shape->id;
        s.width = static_cast<std::uint16_t>(shape->width);
        s.height = static_cast<std::uint16_t>(shape->height);
        s.hot_x = static_cast<std::uint16_t>(shape->hot_x);
        s.hot_y = static_cast<std::uint16_t>(shape->hot_y);
        s.display_width = display_width;
        if (!pointer_.sent_pixels.contains(id)) s.rgba = shape->rgba;
      }
      if (env_.control.try_send(proto::HostMsg::CursorShape{s})) {
        pointer_.last_shape = id;
        if (id != 0) pointer_.sent_pixels.insert(id);
      }
    }
    const auto& last = pointer_.last_pos;
    const bool moved = !last || !(last->x == pos->x) || !(last->y == pos->y) || last->visible != pos->visible ||
                       clock_.now() - *pointer_.last_pos_at >= 1s;
    if (moved && env_.control.try_send(proto::HostMsg::Cursor{pos->x, pos->y, pos->visible})) {
      pointer_.last_pos = *pos;
      pointer_.last_pos_at = clock_.now();
    }
  }

  // A still screen is encoded again at the full rate for about a second, then once a second:
  // true when this turn repeats nothing.
  bool repeat_idle() {
    if (pending_) {
      idle_ = 0;
      return false;
    }
    if (idle_ != std::numeric_limits<std::uint32_t>::max()) ++idle_;
    return idle_ > std::max<std::uint32_t>(fps_, 1) && !shared_.keyframe.load() && last_au_ &&
           clock_.now() - *last_au_ < 1s;
  }

  // Once the viewer acknowledges, no picture is encoded while the oldest unacknowledged unit is
  // older than twice the round trip (at most 2 s) plus 250 ms; a unit older than 10 s, or a
  // keyframe request, forgets them all. True when this turn waits.
  bool ack_window_stalled() {
    if (!shared_.acked.load()) return false;
    if (shared_.keyframe.load()) {
      window_.clear();
      return false;
    }
    const std::uint32_t now_ms = capture_shared::now_ms(clock_);
    const std::uint32_t acked = shared_.last_ack.load();
    const std::uint32_t rtt = shared_.rtt_ms.load();
    bool stall = false;
    while (!window_.empty()) {
      const std::uint32_t stamp = window_.front();
      if (static_cast<std::int32_t>(stamp - acked) <= 0) {
        window_.pop_front();
        continue;
      }
      const std::uint32_t age = now_ms - stamp;
      if (age > 10'000) {
        window_.clear();
      } else if (age > 2 * std::min<std::uint32_t>(rtt, 2000) + 250) {
        stall = true;
      }
      break;
    }
    if (stall) shared_.stalls.fetch_add(1);
    return stall;
  }

  // The work of a picture slot, counted as busy time when it finishes.
  std::optional<RunEnd> encode() {
    const Mono work_began = clock_.now();
    if (encoder_ && enc_codec_ != capture::VideoCodec::H264) {
      base::log::info("[capture] switching to {}", "h264");
      encoder_.reset();
    }
    if (auto ready = prepare(); !ready) return std::unexpected(std::move(ready.error()));
    if (prepared_) {
      if (auto end = encode_prepared()) return end;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - work_began).count();
    shared_.busy_us.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)));
    return std::nullopt;
  }

  // Shrinks a new picture to the encodable size; the last one stays for the idle repeats.
  base::Status prepare() {
    if (!pending_) return {};
    capture::BgraFrame pic = std::move(*pending_);
    pending_.reset();
    last_width_ = pic.width;
    const auto [w, h] = encode_size(pic.width, pic.height, settings_.max_height);
    if (w == pic.width && h == pic.height) {
      prepared_ = std::move(pic);
      return {};
    }
    auto scaled = capture::scale::scale_bgra(std::move(pic), w, h);
    if (!scaled) return std::unexpected(std::move(scaled.error()));
    prepared_ = std::move(*scaled);
    return {};
  }

  // Encodes the prepared picture and offers every unit that comes out.
  std::optional<RunEnd> encode_prepared() {
    capture::BgraFrame pic = *prepared_;
    pic.pts = clock_.now() - began_;
    if (auto made = fit_encoder(pic.width, pic.height); !made) return std::unexpected(std::move(made.error()));
    if (shared_.keyframe.exchange(false)) {
      idle_ = 0;
      encoder_->force_keyframe();
    }
    auto first = encoder_->encode(pic);
    if (!first) return std::unexpected(std::move(first.error()).context("encode"));
    std::vector<capture::EncodedAu> units;
    if (*first) units.push_back(std::move(**first));
    while (auto more = encoder_->take_ready()) units.push_back(std::move(*more));
    owed_until_.reset();
    if (units.empty() || encoder_->owes_units()) owed_until_ = clock_.now() + 1s;

    const auto codec = static_cast<proto::VideoCodec>(enc_codec_);
    for (auto& au : units)
      if (!send_unit(au, codec)) return false;
    check_overshoot();
    return std::nullopt;
  }

  // Before the run's first picture, when the source knows its size, the encoder for that size is
  // made while the picture is still on its way (starting an encoder takes a few milliseconds that
  // the first picture would otherwise wait). Once per run; an encoder that cannot be made now is
  // made, or fails, with the picture as before, and a picture of another size gets its own.
  void make_encoder_ahead() {
    if (ahead_tried_ || encoder_ || pending_ || prepared_) return;
    ahead_tried_ = true;
    const auto size = source_.picture_size();
    if (!size) return;
    const auto [w, h] = encode_size(size->first, size->second, settings_.max_height);
    if (auto made = fit_encoder(w, h); !made)
      base::log::debug("[capture] encoder ahead of the first picture: {}", made.error());
  }

  // Makes an encoder for the picture's size when there is none or it has another size; a new
  // encoder starts a new overshoot window and a keyframe.
  base::Status fit_encoder(std::uint32_t width, std::uint32_t height) {
    if (encoder_ && enc_w_ == width && enc_h_ == height) return {};
    capture::EncoderSettings es{width,
                                height,
                                fps_,
                                encoder_bitrate(settings_.bitrate_kbps, fps_, width, height),
                                2 * fps_,
                                start_.show_cursor};
    auto made = env_.make_encoder(es, capture::VideoCodec::H264);
    if (!made) return std::unexpected(std::move(made.error()).context("create encoder"));
    base::log::info("[capture] pipeline {}+{} {}x{}@{}fps {}kbps", source_.name(), (*made)->name(), width, height,
                    fps_, es.bitrate_kbps);
    shared_.pixels.store(sat_mul(width, height));
    shared_.encoded_height.store(height);
    enc_codec_ = (*made)->codec();
    encoder_ = std::move(*made);
    enc_w_ = width;
    enc_h_ = height;
    over_.window_start = clock_.now();
    over_.bytes = 0;
    over_.target = 0;
    over_.over = 0;
    shared_.keyframe.store(true);
    return {};
  }

  // Offers one unit on the path in use, announcing the codec first where the path has not
  // heard it (only before a keyframe). After a full path or while a keyframe is awaited, units
  // are dropped until a keyframe goes through; a keyframe is asked again every `fps` drops.
  // False when a path is closed.
  bool send_unit(capture::EncodedAu& au, proto::VideoCodec codec) {
    bool key = au.keyframe || capture::is_keyframe(au.data);
    if (waiting_key_ && !key) {
      ++dropped_;
      if (dropped_ % std::max<std::uint32_t>(fps_, 1) == 0) shared_.keyframe.store(true);
      return true;
    }
    const std::size_t path = shared_.datagram_video.load() ? 1 : 0;
    if (env_.announced[path] != codec) {
      if (!key) {
        shared_.keyframe.store(true);
        return true;
      }
      const auto told = offer(env_.out, path, proto::HostMsg::VideoCodec{codec});
      if (told == Offer::closed) return false;
      if (told == Offer::full) {
        path_full();
        return true;
      }
      env_.announced[path] = codec;
      key = true;
    }
    shared_.bytes_sent.fetch_add(au.data.size());
    over_.bytes += au.data.size();
    const std::uint32_t stamp = capture_shared::now_ms(clock_);
    const auto sent = offer(env_.out, path, proto::HostMsg::Video{key, stamp, std::move(au.data)});
    if (sent == Offer::closed) return false;
    if (sent == Offer::full) {
      path_full();
      return true;
    }
    if (key) {
      waiting_key_ = false;
      dropped_ = 0;
    }
    if (!first_sent_) {
      first_sent_ = true;
      shared_.first_picture.set(true);
    }
    if (window_.size() >= kAckWindow) window_.pop_front();
    window_.push_back(stamp);
    last_au_ = clock_.now();
    return true;
  }

  // A unit was lost to a full path: recovery goes through a keyframe.
  void path_full() {
    shared_.stalls.fetch_add(1);
    shared_.keyframe.store(true);
    waiting_key_ = true;
  }

  // An encoder that makes far more than asked (over 1.5 times the target plus 500 kbps in two
  // 2 s windows in a row) is rebuilt once, then left, at most once per 20 s.
  void check_overshoot() {
    if (over_.gave_up || !over_.window_start) return;
    over_.target = std::max(over_.target, settings_.bitrate_kbps);
    const Mono t = clock_.now();
    if (t - *over_.window_start >= 2s) {
      const auto ms = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(t - *over_.window_start).count());
      const std::uint64_t rate = over_.bytes * 8 / static_cast<std::uint64_t>(ms);
      const std::uint64_t limit = std::uint64_t{over_.target} + over_.target / 2 + 500;
      over_.over = rate > limit ? over_.over + 1 : 0;
      over_.last_rate = rate;
      over_.last_target = over_.target;
      over_.bytes = 0;
      over_.target = 0;
      over_.window_start = t;
    }
    if (over_.over < 2 || (over_.last_rebuild && t - *over_.last_rebuild < 20s)) return;
    base::log::debug("[capture] encoder made {} kbps against {}", over_.last_rate, over_.last_target);
    const std::string name(encoder_ ? encoder_->name() : std::string_view("encoder"));
    if (!over_.rebuilt) {
      base::log::warn("[capture] {} ignores its bitrate ({} kbps target), rebuilding it", name,
                      settings_.bitrate_kbps);
      encoder_.reset();
      over_.rebuilt = true;
    } else {
      base::log::warn("[capture] {} ignores its bitrate ({} kbps target) even rebuilt, leaving it", name,
                      settings_.bitrate_kbps);
      over_.gave_up = true;
    }
    over_.last_rebuild = t;
    over_.bytes = 0;
    over_.target = 0;
  }

  EncodeStart start_;
  EncodeEnv& env_;
  CaptureShared& shared_;
  base::Clock& clock_;
  capture::CaptureSource& source_;
  proto::StreamSettings settings_;

  // Pacing.
  const std::uint32_t fps_;
  std::uint32_t pace_fps_;
  base::Clock::Duration interval_;
  const Mono began_;
  Mono deadline_;                    // the next slot
  std::uint32_t still_windows_ = 2;  // intervals in a row that passed without a picture, up to 2

  // Pictures: the newest from the source (taken at `pending_at_`, which stays for the next one),
  // and the last one shrunk for the encoder.
  std::optional<capture::BgraFrame> pending_, prepared_;
  std::optional<Mono> pending_at_;
  bool kept_pace_ = false;  // the newest picture came an interval or more after the one before
  std::optional<Mono> last_restep_;
  std::uint32_t last_width_ = 0;

  std::unique_ptr<capture::H264Encoder> encoder_;
  std::optional<Mono> owed_until_;  // while the encoder owes units of pictures pushed
  std::uint32_t enc_w_ = 0, enc_h_ = 0;
  bool ahead_tried_ = false;  // an encoder was tried before the first picture
  capture::VideoCodec enc_codec_ = capture::VideoCodec::H264;

  std::uint32_t idle_ = 0;  // turns without a new picture
  std::optional<Mono> last_au_;
  bool waiting_key_ = false;
  bool first_sent_ = false;  // the run's first unit has gone to a send path
  std::uint32_t dropped_ = 0;     // units dropped while waiting for a keyframe
  std::deque<std::uint32_t> window_;  // stamps of the units not yet acknowledged
  Pointer pointer_;
  Overshoot over_;
};

}  // namespace

base::Result<bool> encode_loop(EncodeStart start, EncodeEnv& env) { return EncodeLoop(std::move(start), env).run(); }

}  // namespace core::host::capture_loop

#include "core/host/video/encode_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <set>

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

struct Overshoot {
  std::optional<Mono> window_start;
  std::uint64_t bytes = 0;
  std::uint32_t target = 0;
  std::uint32_t over = 0;
  std::optional<Mono> last_rebuild;
  bool rebuilt = false;
  bool gave_up = false;
};

struct Pointer {
  bool tried = false;
  bool on = false;
  std::optional<std::uint64_t> last_shape;
  std::set<std::uint64_t> sent_pixels;
  std::optional<capture::CursorPosition> last_pos;
  std::optional<Mono> last_pos_at;
};

}  // namespace

base::Result<bool> encode_loop(EncodeStart start, EncodeEnv& env) {
  CaptureShared& shared = env.shared;
  base::Clock& clock = *shared.clock;
  auto& source = *start.source;
  proto::StreamSettings settings = start.settings;

  const std::uint32_t fps = std::clamp<std::uint32_t>(settings.fps, 5, 60);
  std::uint32_t pace_fps = fps;
  auto interval = std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(1.0 / pace_fps));
  const Mono began = clock.now();
  Mono deadline = began;

  std::optional<capture::BgraFrame> pending, prepared;
  std::uint32_t last_width = 0;
  std::unique_ptr<capture::H264Encoder> encoder;
  std::uint32_t enc_w = 0, enc_h = 0;
  capture::VideoCodec enc_codec = capture::VideoCodec::H264;
  std::uint32_t idle = 0;
  std::optional<Mono> last_au;
  bool waiting_key = false;
  std::uint32_t dropped = 0;
  std::deque<std::uint32_t> window;
  Pointer pointer;
  Overshoot over;
  std::uint64_t last_rate = 0;  // of the last closed overshoot window
  std::uint32_t last_target = 0;

  if (shared.stop.load()) return false;

  for (;;) {
    // Inputs that need a new source.
    if (shared.show_cursor.load() != start.show_cursor) return true;
    if (*shared.display.lock() != start.display) return true;
    if (*shared.region.lock() != start.region) return true;
    if (*shared.window.lock() != start.window) return true;
    if (shared.display_changed.exchange(false)) return true;

    if (!pointer.tried && shared.local_cursor.load()) {
      pointer.tried = true;
      if (source.enable_cursor_overlay()) {
        pointer.on = true;
        base::log::info("[capture] pointer sent as position, not drawn");
      }
    }

    const proto::StreamSettings now_settings = shared.effective_settings();
    if (now_settings.max_height != settings.max_height || now_settings.fps != settings.fps) return true;
    if (now_settings.bitrate_kbps != settings.bitrate_kbps) {
      if (encoder && !encoder->set_bitrate(now_settings.bitrate_kbps)) encoder.reset();
      settings = now_settings;
    }

    const std::uint32_t cap = shared.fps_cap.load();
    const std::uint32_t pace = cap != 0 ? std::min(cap, fps) : fps;
    if (pace != pace_fps) {
      pace_fps = pace;
      interval = std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(1.0 / pace_fps));
      const Mono sooner = clock.now() + interval;
      if (sooner < deadline) deadline = sooner;
    }

    // Pacing.
    Mono now = clock.now();
    if (now < deadline) {
      const auto left = std::min<base::Clock::Duration>(deadline - now, 200ms);
      auto got = source.next_frame(std::chrono::ceil<std::chrono::milliseconds>(left));
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got) pending = std::move(**got);
      if (shared.stop.load()) return false;
      continue;
    }
    deadline += interval;
    if (deadline < now) deadline = now;
    {
      auto got = source.next_frame(0ms);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got) pending = std::move(**got);
    }

    // Pointer messages.
    if (pointer.on) {
      if (auto pos = source.cursor_position()) {
        const auto rect = source.display_rect();
        const std::uint32_t display_width = rect ? rect->width : last_width;
        auto shape = source.cursor_shape();
        const std::uint64_t id = shape ? shape->id : 0;
        if ((!pointer.last_shape || *pointer.last_shape != id) && (display_width != 0 || !shape)) {
          proto::CursorShape s{};
          if (shape) {
            s.id = shape->id;
            s.width = static_cast<std::uint16_t>(shape->width);
            s.height = static_cast<std::uint16_t>(shape->height);
            s.hot_x = static_cast<std::uint16_t>(shape->hot_x);
            s.hot_y = static_cast<std::uint16_t>(shape->hot_y);
            s.display_width = display_width;
            if (!pointer.sent_pixels.contains(id)) s.rgba = shape->rgba;
          }
          if (env.control.try_send(proto::HostMsg::CursorShape{s})) {
            pointer.last_shape = id;
            if (id != 0) pointer.sent_pixels.insert(id);
          }
        }
        const auto& last = pointer.last_pos;
        const bool moved = !last || !(last->x == pos->x) || !(last->y == pos->y) || last->visible != pos->visible ||
                           clock.now() - *pointer.last_pos_at >= 1s;
        if (moved && env.control.try_send(proto::HostMsg::Cursor{pos->x, pos->y, pos->visible})) {
          pointer.last_pos = *pos;
          pointer.last_pos_at = clock.now();
        }
      }
    }

    bool skip = false;
    // Idle rule: a still screen is encoded at the full rate for about a second, then once a second.
    if (!pending) {
      if (idle != std::numeric_limits<std::uint32_t>::max()) ++idle;
      if (idle > std::max<std::uint32_t>(fps, 1) && !shared.keyframe.load() && last_au && clock.now() - *last_au < 1s)
        skip = true;
    } else {
      idle = 0;
    }

    // Acknowledgement window.
    if (!skip && shared.acked.load()) {
      const std::uint32_t now_ms = capture_shared::now_ms(clock);
      const std::uint32_t acked = shared.last_ack.load();
      const std::uint32_t rtt = shared.rtt_ms.load();
      if (shared.keyframe.load()) {
        window.clear();
      } else {
        bool stall = false;
        while (!window.empty()) {
          const std::uint32_t stamp = window.front();
          if (static_cast<std::int32_t>(stamp - acked) <= 0) {
            window.pop_front();
            continue;
          }
          const std::uint32_t age = now_ms - stamp;
          if (age > 10'000) {
            window.clear();
          } else if (age > 2 * std::min<std::uint32_t>(rtt, 2000) + 250) {
            stall = true;
          }
          break;
        }
        if (stall) {
          shared.stalls.fetch_add(1);
          if (shared.stop.load()) return false;
          continue;
        }
      }
    }

    if (!skip) {
      const Mono work_began = clock.now();
      auto add_busy = [&] {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - work_began).count();
        shared.busy_us.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)));
      };

      if (encoder && enc_codec != capture::VideoCodec::H264) {
        base::log::info("[capture] switching to {}", "h264");
        encoder.reset();
      }

      if (pending) {
        capture::BgraFrame pic = std::move(*pending);
        pending.reset();
        last_width = pic.width;
        const auto [w, h] = encode_size(pic.width, pic.height, settings.max_height);
        if (w != pic.width || h != pic.height) {
          auto scaled = capture::scale::scale_bgra(std::move(pic), w, h);
          if (!scaled) return std::unexpected(std::move(scaled.error()));
          prepared = std::move(*scaled);
        } else {
          prepared = std::move(pic);
        }
      }
      if (!prepared) {
        add_busy();
      } else {
        capture::BgraFrame pic = *prepared;
        pic.pts = clock.now() - began;

        if (!encoder || enc_w != pic.width || enc_h != pic.height) {
          capture::EncoderSettings es{pic.width, pic.height, fps,
                                      encoder_bitrate(settings.bitrate_kbps, fps, pic.width, pic.height), 2 * fps,
                                      start.show_cursor};
          auto made = env.make_encoder(es, capture::VideoCodec::H264);
          if (!made) return std::unexpected(std::move(made.error()).context("create encoder"));
          base::log::info("[capture] pipeline {}+{} {}x{}@{}fps {}kbps", source.name(), (*made)->name(), pic.width,
                          pic.height, fps, es.bitrate_kbps);
          shared.pixels.store(sat_mul(pic.width, pic.height));
          shared.encoded_height.store(pic.height);
          enc_codec = (*made)->codec();
          encoder = std::move(*made);
          enc_w = pic.width;
          enc_h = pic.height;
          over.window_start = clock.now();
          over.bytes = 0;
          over.target = 0;
          over.over = 0;
          shared.keyframe.store(true);
        }

        if (shared.keyframe.exchange(false)) {
          idle = 0;
          encoder->force_keyframe();
        }
        auto first = encoder->encode(pic);
        if (!first) return std::unexpected(std::move(first.error()).context("encode"));
        std::vector<capture::EncodedAu> units;
        if (*first) units.push_back(std::move(**first));
        while (auto more = encoder->take_ready()) units.push_back(std::move(*more));

        const auto codec = static_cast<proto::VideoCodec>(enc_codec);
        for (auto& au : units) {
          bool key = au.keyframe || capture::is_keyframe(au.data);
          if (waiting_key && !key) {
            ++dropped;
            if (dropped % std::max<std::uint32_t>(fps, 1) == 0) shared.keyframe.store(true);
            continue;
          }
          const std::size_t path = shared.datagram_video.load() ? 1 : 0;
          if (env.announced[path] != codec) {
            if (!key) {
              shared.keyframe.store(true);
              continue;
            }
            const auto told = offer(env.out, path, proto::HostMsg::VideoCodec{codec});
            if (told == Offer::closed) return false;
            if (told == Offer::full) {
              shared.stalls.fetch_add(1);
              shared.keyframe.store(true);
              waiting_key = true;
              continue;
            }
            env.announced[path] = codec;
            key = true;
          }
          shared.bytes_sent.fetch_add(au.data.size());
          over.bytes += au.data.size();
          const std::uint32_t stamp = capture_shared::now_ms(clock);
          const auto sent = offer(env.out, path, proto::HostMsg::Video{key, stamp, std::move(au.data)});
          if (sent == Offer::closed) return false;
          if (sent == Offer::full) {
            shared.stalls.fetch_add(1);
            shared.keyframe.store(true);
            waiting_key = true;
            continue;
          }
          if (key) {
            waiting_key = false;
            dropped = 0;
          }
          if (window.size() >= kAckWindow) window.pop_front();
          window.push_back(stamp);
          last_au = clock.now();
        }

        // Overshoot: an encoder that makes far more than asked is rebuilt once, then left.
        if (!over.gave_up && over.window_start) {
          over.target = std::max(over.target, settings.bitrate_kbps);
          const Mono t = clock.now();
          if (t - *over.window_start >= 2s) {
            const auto ms = std::max<std::int64_t>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(t - *over.window_start).count());
            const std::uint64_t rate = over.bytes * 8 / static_cast<std::uint64_t>(ms);
            const std::uint64_t limit = std::uint64_t{over.target} + over.target / 2 + 500;
            over.over = rate > limit ? over.over + 1 : 0;
            last_rate = rate;
            last_target = over.target;
            over.bytes = 0;
            over.target = 0;
            over.window_start = t;
          }
          if (over.over >= 2 && (!over.last_rebuild || t - *over.last_rebuild >= 20s)) {
            base::log::debug("[capture] encoder made {} kbps against {}", last_rate, last_target);
            const std::string name(encoder ? encoder->name() : std::string_view("encoder"));
            if (!over.rebuilt) {
              base::log::warn("[capture] {} ignores its bitrate ({} kbps target), rebuilding it", name,
                              settings.bitrate_kbps);
              encoder.reset();
              over.rebuilt = true;
            } else {
              base::log::warn("[capture] {} ignores its bitrate ({} kbps target) even rebuilt, leaving it", name,
                              settings.bitrate_kbps);
              over.gave_up = true;
            }
            over.last_rebuild = t;
            over.bytes = 0;
            over.target = 0;
          }
        }
        add_busy();
      }
    }

    if (shared.stop.load()) return false;
  }
}

}  // namespace core::host::capture_loop

#include "core/session/datagram_reader.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "core/sound/device.hpp"
#include "proto/session.hpp"

namespace core::road {

namespace {

constexpr std::uint8_t kVideoMark = proto::session::video_datagram_mark;

// A player start under way on the blocking pool. Released before it finishes, what it opened
// is dropped there.
struct PendingStart {
  std::mutex m;
  bool done = false;
  bool crashed = false;  // ended by an exception
  std::optional<base::Result<audio::Player>> result;
};

std::shared_ptr<PendingStart> begin_start(const SoundIn& in) {
  auto p = std::make_shared<PendingStart>();
  auto ex = base::detail::blocking_pool_or_shared(in.blocking);
  asio::post(ex, [p, start = in.start_player] {
    std::optional<base::Result<audio::Player>> r;
    bool crashed = false;
    try {
      r.emplace(start());
    } catch (...) {
      crashed = true;
    }
    std::lock_guard l(p->m);
    p->result = std::move(r);
    p->crashed = crashed;
    p->done = true;
  });
  return p;
}

struct Stream {
  std::optional<audio::Player> player;
  std::shared_ptr<PendingStart> start;
  bool failed = false;
  float volume = std::numeric_limits<float>::quiet_NaN();
};

}  // namespace

std::function<base::Task<base::Result<std::vector<std::uint8_t>>>()> datagrams_of(quic::Connection connection) {
  auto c = std::make_shared<quic::Connection>(std::move(connection));
  return [c] { return c->read_datagram(); };
}

base::Task<void> route_datagrams(SoundIn in, proto::secure::DatagramOpener opener, SoundHooks hooks) {
  std::array<Stream, 2> streams;
  std::uint32_t hold = 0;
  auto generation = audio::OUTPUT_GENERATION.load(std::memory_order_relaxed);

  for (;;) {
    auto datagram = co_await in.next();
    if (!datagram) co_return;

    // Another playback device: both streams start over.
    if (const auto g = audio::OUTPUT_GENERATION.load(std::memory_order_relaxed); g != generation) {
      generation = g;
      for (auto& s : streams) s = Stream{};
      hold = 0;
    }

    auto plain = opener.open(*datagram);
    if (!plain) continue;
    if (!plain->empty() && (*plain)[0] == kVideoMark) {
      if (hooks.video) {
        if (hooks.video->closed()) co_return;
        (void)hooks.video->try_send(std::move(*plain));
      }
      continue;
    }
    auto sound = proto::session::read_sound(*plain);
    if (!sound) continue;
    const std::size_t index = sound->mic ? 1 : 0;
    const auto& packet = sound->packet;

    if (index == 0) {
      if (hooks.record) hooks.record->tap_audio(packet, sound->stamp);
      if (hooks.wav) {
        auto tap = hooks.wav->lock();
        if (*tap) {
          if (auto pushed = (*tap)->push(packet); !pushed) {
            base::log::warn("[sound] analysis sound: {}", pushed.error());
            tap->reset();
          }
        }
      }
    }
    if (hooks.heard) hooks.heard->store(true, std::memory_order_relaxed);

    auto& s = streams[index];
    if (!s.player) {
      if (s.failed) continue;
      if (!s.start) {
        s.start = begin_start(in);
        continue;
      }
      std::optional<base::Result<audio::Player>> result;
      bool crashed = false;
      {
        std::lock_guard l(s.start->m);
        if (!s.start->done) continue;
        result = std::move(s.start->result);
        crashed = s.start->crashed;
      }
      s.start.reset();
      if (crashed || !result) {
        s.failed = true;
        continue;
      }
      if (!*result) {
        base::log::info("[sound] cannot play: {}", result->error());
        s.failed = true;
        continue;
      }
      s.player.emplace(std::move(**result));
    }

    auto& player = *s.player;
    if (hooks.volume) {
      const float v = hooks.volume->load(std::memory_order_relaxed);
      // NaN never equals itself, so the first packet always applies the volume.
      if (!(v == s.volume)) {
        player.set_volume(v);
        s.volume = v;
      }
    }
    if (hooks.sync && sound->stamp && index == 0) {
      if (auto heard = player.push_stamped(packet, *sound->stamp)) {
        const auto h = hooks.sync->sound_heard(*heard, in.clock->now());
        if (h != hold) {
          player.set_sync_delay(h);
          hold = h;
        }
      }
    } else {
      (void)player.push_inner(packet);
    }
  }
}

}  // namespace core::road

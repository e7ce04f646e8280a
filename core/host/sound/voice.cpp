#include "core/host/sound/voice.hpp"

#include <mutex>
#include <stdexcept>

#include "base/log.hpp"
#include "base/blocking.hpp"
#include "base/runtime.hpp"
#include "core/session/datagram_reader.hpp"
#include "core/session/sound_sender.hpp"

namespace core::host {

namespace {

// The pool the sound's blocking work runs on; the part fills it in from the session's context.
asio::any_io_executor pool_of(const SoundParts& parts) {
  if (!parts.blocking) throw std::logic_error("sound work without a blocking pool");
  return parts.blocking;
}

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

SharedSystemSound make_system_sound() { return std::make_shared<base::Guarded<SystemSound>>("sound"); }

audio::PacketSink sound_sink(base::Channel<SoundItem> sound, SoundStream stream) {
  return [sound, stream](audio::Packet p) mutable { (void)sound.try_send(SoundItem{stream, std::move(p)}); };
}

base::Task<void> start_system_sound(std::uint64_t generation, base::Channel<SoundItem> sound, SharedSystemSound state,
                                    ControlLane control, std::shared_ptr<std::atomic<bool>> sent, SoundParts parts) {
  auto start = parts.capture;
  auto sink = sound_sink(std::move(sound), SoundStream::Main);
  std::optional<base::Result<audio::Capture>> result;
  std::exception_ptr crash;
  try {
    using R = base::Result<audio::Capture>;
    auto work = [start, sink = std::make_shared<audio::PacketSink>(std::move(sink))]() -> R {
      return start(audio::Source::system(), std::move(*sink));
    };
    auto r = co_await base::on_blocking(pool_of(parts), std::move(work), "[host] system sound start");
    result.emplace(std::move(r));
  } catch (...) {
    crash = std::current_exception();
  }
  if (crash) result.emplace(base::failf("audio start task: {}", what_of(crash)));

  std::optional<audio::Capture> old;  // dropped after the lock is released
  std::optional<base::Result<audio::Capture>> stale;
  {
    auto s = state->lock();
    if (s->generation != generation) stale = std::move(result);
  }
  // A stale capture stops here, an error goes unsaid.
  if (stale) co_return;
  {
    auto s = state->lock();
    if (s->generation != generation) co_return;
    s->starting = false;
    if (*result) {
      old = std::exchange(s->capture, std::nullopt);
      s->capture.emplace(std::move(**result));
    }
  }
  if (*result) {
    sent->store(true, std::memory_order_relaxed);
    co_return;
  }
  base::log::info("[host] system sound unavailable: {}", result->error());
  proto::HostMsg unavailable{proto::HostMsg::AudioUnavailable{}};
  (void)co_await control.send(std::move(unavailable));
}

base::Task<void> run_voice(base::Watch<VoiceSetting> setting, base::Channel<SoundItem> sound, EventSender events,
                           SoundParts parts) {
  std::optional<audio::Capture> capture;
  for (;;) {
    auto [voice, seen] = setting.get();
    capture.reset();
    if (voice.on) {
      auto start = parts.capture;
      auto sink = std::make_shared<audio::PacketSink>(sound_sink(sound, SoundStream::Voice));
      auto source = audio::Source::microphone(voice.device);
      std::optional<base::Result<audio::Capture>> result;
      try {
        using R = base::Result<audio::Capture>;
        auto work = [start, sink, source]() -> R { return start(source, std::move(*sink)); };
        auto r = co_await base::on_blocking(pool_of(parts), std::move(work), "[host] microphone start");
        result.emplace(std::move(r));
      } catch (const std::exception&) {
        // The start task failed (logged): nothing runs and nothing is said.
      }
      if (result && *result) {
        capture.emplace(std::move(**result));
      } else if (result) {
        base::log::info("[host] microphone: {}", result->error());
        (void)events.try_send(HostEvent{HostEvent::VoiceFailed{}});
      }
    }
    auto next = co_await setting.changed(seen);
    if (!next) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// The viewer's microphone on the stream

struct ViewerMic::Start {
  std::mutex m;
  bool done = false;
  bool crashed = false;
  std::optional<base::Result<audio::Player>> result;
};

ViewerMic::~ViewerMic() = default;

void ViewerMic::play(const proto::AudioPacket& packet) {
  if (!player_ && start_) {
    std::optional<base::Result<audio::Player>> result;
    bool crashed = false;
    {
      std::lock_guard l(start_->m);
      if (start_->done) {
        result = std::move(start_->result);
        crashed = start_->crashed;
      }
    }
    if (result || crashed) {
      start_.reset();
      if (crashed) throw std::runtime_error("viewer microphone player start task failed");
      if (*result) {
        player_.emplace(std::move(**result));
      } else {
        base::log::info("[host] cannot play viewer microphone: {}", result->error());
        retry_.failed(clock_->now());
      }
    }
  }
  if (!player_ && !start_ && retry_.due(clock_->now())) {
    auto st = std::make_shared<Start>();
    start_ = st;
    asio::post(pool_of(parts_), [st, open = parts_.voice_player] {
      std::optional<base::Result<audio::Player>> r;
      bool crashed = false;
      try {
        r.emplace(open());
      } catch (...) {
        crashed = true;
      }
      std::lock_guard l(st->m);
      st->result = std::move(r);
      st->crashed = crashed;
      st->done = true;
    });
  }
  if (player_) (void)player_->push_inner(packet);
}

// ---------------------------------------------------------------------------------------------
// The loop's sound messages

SessionSound::~SessionSound() {
  std::optional<audio::Capture> gone;
  try {
    auto s = system->lock();
    ++s->generation;
    s->starting = false;
    gone = std::exchange(s->capture, std::nullopt);
  } catch (const base::LockBroken&) {
    // Nothing can be stored any more either.
  }
}

base::Task<void> switch_system_sound(SessionState& s, SessionSound& sound, bool on) {
  if (!on) {
    std::optional<audio::Capture> gone;
    {
      auto st = sound.system->lock();
      ++st->generation;
      st->starting = false;
      gone = std::exchange(st->capture, std::nullopt);
    }
    co_return;
  }
  if (!s.permissions.sound) {
    proto::HostMsg unavailable{proto::HostMsg::AudioUnavailable{}};
    (void)co_await s.out.send(outbox::Lane::Control, std::move(unavailable));
    co_return;
  }
  std::optional<std::uint64_t> generation;
  {
    auto st = sound.system->lock();
    if (!st->capture && !st->starting) {
      st->starting = true;
      generation = st->generation;
    }
  }
  if (!generation) co_return;
  std::shared_ptr<std::atomic<bool>> sent(s.cells, &s.cells->sound_sent);
  auto starting = start_system_sound(*generation, sound.sound, sound.system, s.out.lane(outbox::Lane::Control),
                                     std::move(sent), sound.parts);
  auto spawning = base::spawn_in(sound.tasks, std::move(starting), "system sound start");
  co_await std::move(spawning);
}

void viewer_audio(SessionState& s, SessionSound& sound, const proto::AudioPacket& packet) {
  if (!s.permissions.microphone) return;
  if (sound.volume && sound.volume->load(std::memory_order_relaxed) == 0.0f) return;
  sound.mic.play(packet);
}

namespace {

using Find = std::function<SessionSound&(SessionState&)>;

// The handlers' bodies take what they use as parameters: no coroutine lambda captures.
base::Task<Step> host_audio_step(SessionState& s, Find find, proto::ViewerMsg m) {
  const bool on = m.get_if<proto::ViewerMsg::HostAudio>()->on;
  co_await switch_system_sound(s, find(s), on);
  co_return std::nullopt;
}

base::Task<Step> audio_step(SessionState& s, Find find, proto::ViewerMsg m) {
  viewer_audio(s, find(s), m.get_if<proto::ViewerMsg::Audio>()->packet);
  co_return std::nullopt;
}

base::Task<Step> stamps_step(SessionState& s) {
  s.cells->sound_stamps.store(true, std::memory_order_relaxed);
  co_return std::nullopt;
}

}  // namespace

void sound_handlers(Handlers& h, std::function<SessionSound&(SessionState&)> find) {
  h.handle<proto::ViewerMsg::HostAudio>(
      [find](SessionState& s, proto::ViewerMsg m) { return host_audio_step(s, find, std::move(m)); });
  h.handle<proto::ViewerMsg::Audio>(
      [find](SessionState& s, proto::ViewerMsg m) { return audio_step(s, find, std::move(m)); });
  h.handle<proto::ViewerMsg::SoundStamps>([](SessionState& s, proto::ViewerMsg) { return stamps_step(s); });
}

SessionSound& SoundPart::session_sound(SessionState& s) {
  if (!sound_) {
    base::Channel<SoundItem> closed(kSoundQueue);
    closed.close();
    auto volume = s.shared ? s.shared->viewer_volume : nullptr;
    sound_.emplace(std::move(closed), std::move(volume), parts_, s.clock ? *s.clock : base::Clock::real());
  }
  return *sound_;
}

void SoundPart::handlers(Handlers& h) {
  sound_handlers(h, [this](SessionState& s) -> SessionSound& { return session_sound(s); });
}

base::Task<void> SoundPart::start(SessionContext& ctx) {
  auto& s = ctx.state;
  if (!parts_.blocking) parts_.blocking = ctx.blocking.get_executor();
  tasks_.emplace(ctx.executor);
  sound_.emplace(ctx.sound, ctx.shared().viewer_volume, parts_, ctx.clock());
  sound_->tasks = &*tasks_;
  road::StampFlag stamps(s.cells, &s.cells->sound_stamps);
  tasks_->spawn(road::send_sound(ctx.connection, ctx.sealer, ctx.sound, std::move(stamps)), "sound sender");
  tasks_->spawn(run_voice(ctx.shared().voice, ctx.sound, ctx.shared().events, parts_), "host microphone");
  if (s.permissions.microphone && ctx.opener) {
    road::SoundIn in;
    in.next = road::datagrams_of(ctx.connection);
    road::SoundHooks hooks;
    hooks.volume = ctx.shared().viewer_volume;
    hooks.heard = std::shared_ptr<std::atomic<bool>>(s.cells, &s.cells->microphone_heard);
    tasks_->spawn(road::route_datagrams(std::move(in), std::move(*ctx.opener), std::move(hooks)), "viewer sound");
    ctx.opener.reset();
  }
  co_return;
}

base::Task<void> SoundPart::stop(SessionContext&) {
  sound_.reset();
  if (tasks_) co_await tasks_->stop();
}

PartMaker sound_part(SoundParts parts) { return make_part<SoundPart>(std::move(parts)); }

}  // namespace core::host

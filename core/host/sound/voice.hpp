// The host session's own sound: the system sound the viewer switches on and off, the host
// microphone that follows the voice setting, the viewer's microphone arriving on the stream,
// and the loop's handlers of those messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/task_group.hpp"
#include "core/host/session/dispatch.hpp"
#include "core/host/guards.hpp"
#include "core/host/session/part.hpp"
#include "core/host/session/session_state.hpp"
#include "core/host/shared.hpp"
#include "core/sound/capture.hpp"
#include "core/sound/player.hpp"

namespace core::host {

// What the session's sound work starts and where: captures and the viewer-microphone player,
// each run on `blocking` (the sound part fills in the session's blocking pool when empty; the
// functions below need one).
struct SoundParts {
  std::function<base::Result<audio::Capture>(audio::Source, audio::PacketSink)> capture =
      [](audio::Source source, audio::PacketSink sink) { return audio::Capture::start(std::move(source), std::move(sink)); };
  std::function<base::Result<audio::Player>()> voice_player = [] { return audio::Player::start_voice(); };
  asio::any_io_executor blocking;
};

// The system-sound state, behind "sound lock".
struct SystemSound {
  std::optional<audio::Capture> capture;  // dropping it stops the capture
  std::uint64_t generation = 0;           // bumped on every switch-off
  bool starting = false;                  // a start task is under way
};
using SharedSystemSound = std::shared_ptr<base::Guarded<SystemSound>>;
[[nodiscard]] SharedSystemSound make_system_sound();

// A capture sink that offers each packet, tagged, to the sound channel without waiting.
[[nodiscard]] audio::PacketSink sound_sink(base::Channel<SoundItem> sound, SoundStream stream);

// The system-sound start task of `generation`: starts the capture on the blocking pool and keeps
// it only while the generation is still current; a failure is logged and told to the viewer.
base::Task<void> start_system_sound(std::uint64_t generation, base::Channel<SoundItem> sound, SharedSystemSound state,
                                    ControlLane control, std::shared_ptr<std::atomic<bool>> sent, SoundParts parts);

// The host microphone: restarts its capture on every change of the setting, until the watch
// closes.
base::Task<void> run_voice(base::Watch<VoiceSetting> setting, base::Channel<SoundItem> sound, EventSender events,
                           SoundParts parts = {});

// The viewer's microphone on the stream: its player, started as a task of its own (packets are
// dropped until it is up) and retried 5 s after a failed start.
class ViewerMic {
public:
  ViewerMic(SoundParts parts, base::Clock& clock) : parts_(std::move(parts)), clock_(&clock) {}
  ~ViewerMic();
  ViewerMic(const ViewerMic&) = delete;
  ViewerMic& operator=(const ViewerMic&) = delete;

  // Plays one packet, or starts the player when none runs and a start is due.
  void play(const proto::AudioPacket& packet);
  [[nodiscard]] bool playing() const { return player_.has_value(); }

private:
  struct Start;
  SoundParts parts_;
  base::Clock* clock_;
  std::optional<audio::Player> player_;
  std::shared_ptr<Start> start_;
  Retry retry_;
};

// A session's sound: its end of the sound channel, the system-sound state, the viewer's
// microphone player. Dropping it switches the system sound off as the teardown does.
struct SessionSound {
  SessionSound(base::Channel<SoundItem> channel, std::shared_ptr<std::atomic<float>> viewer_volume,
               SoundParts sound_parts, base::Clock& clock)
      : sound(std::move(channel)), volume(std::move(viewer_volume)), parts(sound_parts),
        mic(std::move(sound_parts), clock) {}
  ~SessionSound();
  SessionSound(const SessionSound&) = delete;
  SessionSound& operator=(const SessionSound&) = delete;

  base::Channel<SoundItem> sound;
  std::shared_ptr<std::atomic<float>> volume;  // the host user's volume for the viewer; 0: muted
  SharedSystemSound system = make_system_sound();
  SoundParts parts;
  ViewerMic mic;
  base::TaskGroup* tasks = nullptr;  // the part's, where system-sound starts run; none: spawned on their own
};

// HostAudio: on starts the system sound (with the sound permission; else AudioUnavailable),
// off stops it.
base::Task<void> switch_system_sound(SessionState& s, SessionSound& sound, bool on);
// Audio: the viewer's microphone packet, played unless the microphone permission is missing or
// the host user muted the viewer.
void viewer_audio(SessionState& s, SessionSound& sound, const proto::AudioPacket& packet);

// The session's sound handlers (HostAudio, Audio, SoundStamps) in `h`. The per-session state
// is found (made on first use) by `find`.
void sound_handlers(Handlers& h, std::function<SessionSound&(SessionState&)> find);

// The session's sound part: the sound sender, the receiver of the viewer's microphone datagrams
// (with the microphone permission), the host microphone and the loop's sound handlers. Its stop
// drops the session's sound (the system sound goes off, the viewer's player goes), then aborts
// the sender, the host microphone, the receiver and any system-sound start, and waits for them.
class SoundPart final : public SessionPart {
public:
  explicit SoundPart(SoundParts parts = {}) : parts_(std::move(parts)) {}
  void handlers(Handlers& table) override;
  base::Task<void> start(SessionContext& ctx) override;
  base::Task<void> stop(SessionContext& ctx) override;

private:
  // The session's sound, made at the start; one made before (no sender runs then) drops what
  // the captures offer.
  SessionSound& session_sound(SessionState& s);

  SoundParts parts_;
  std::optional<base::TaskGroup> tasks_;
  std::optional<SessionSound> sound_;
};

[[nodiscard]] PartMaker sound_part(SoundParts parts = {});

}  // namespace core::host

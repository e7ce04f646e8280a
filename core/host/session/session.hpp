// An accepted viewer's session (or errand), from the first answers after Accepted to the
// report of its end: set-up with the session's tasks and capture thread, the opening messages,
// the race of the message loop against a kick, the ticket's expiry and the connection's end,
// and the teardown in a fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "core/host/admission/accepted.hpp"
#include "core/host/session/capture_shared.hpp"
#include "core/host/session/dispatch.hpp"
#include "core/host/session/session_state.hpp"
#include "core/net/quic.hpp"
#include "core/net/wol.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"

namespace core::host {

inline constexpr std::chrono::seconds kWriterLimit{2};
inline constexpr std::chrono::seconds kIdleLimit{1};
inline constexpr std::chrono::seconds kByeLimit{1};
inline constexpr std::chrono::seconds kCaptureStopLimit{3};
// The longest single sleep of the ticket's deadline (about 30 years).
inline constexpr std::uint64_t kLongestSleep = 946'080'000;

// A session's capture thread ("tessaline-capture").
class CaptureThread {
public:
  // Starts `body`; fails when no thread can be started.
  [[nodiscard]] static base::Result<CaptureThread> start(std::function<void()> body);
  // The thread's owner, to be dropped (joined) wherever waiting is allowed.
  [[nodiscard]] base::Thread take() { return std::move(thread_); }

private:
  CaptureThread() = default;
  base::Thread thread_;
};

// What the capture thread is given.
struct CaptureStart {
  outbox::LaneSender<proto::HostMsg> control;  // lane 0
  std::shared_ptr<CaptureShared> capture;
  capture_shared::VideoOut video;
  EventSender events;
};

using SharedSealer = std::shared_ptr<base::Guarded<proto::secure::DatagramSealer>>;
using ControlLane = outbox::LaneSender<proto::HostMsg>;

// Everything a session starts besides its loop. Each task is started on the session's executor
// and aborted at teardown; the defaults do nothing yet, apart from the chat forwarder.
struct Starters {
  std::function<base::Task<void>(quic::Connection, std::shared_ptr<CaptureShared>, std::shared_ptr<StreamCells>,
                                 ControlLane)>
      rate_control;
  std::function<base::Task<void>(quic::Connection, SharedSealer, base::Channel<SoundItem>,
                                 std::shared_ptr<StreamCells>)>
      send_sound;
  std::function<base::Task<void>(quic::Connection, SharedSealer, base::Channel<proto::HostMsg>,
                                 std::shared_ptr<StreamCells>)>
      send_video;
  // The host microphone: follows the voice setting, offers packets to the sound channel.
  std::function<base::Task<void>(base::Watch<VoiceSetting>, base::Channel<SoundItem>, EventSender)> voice;
  // The viewer's microphone, played at the shared volume (only with the microphone permission).
  std::function<base::Task<void>(quic::Connection, proto::secure::DatagramOpener,
                                 std::shared_ptr<std::atomic<float>>, std::shared_ptr<StreamCells>)>
      viewer_sound;
  // The local user's chat lines to the viewer.
  std::function<base::Task<void>(base::Channel<std::string>, ControlLane)> chat;
  // The session's clipboard (kept in SessionState::clipboard), made at set-up; empty: none.
  std::function<std::shared_ptr<void>()> clipboard_state;
  // The host clipboard's changes to the viewer (only with control); given the whole outbox, the
  // download permission and the session's clipboard.
  std::function<base::Task<void>(HostOutbox, bool, std::shared_ptr<void>)> clipboard;
  std::function<base::Result<CaptureThread>(CaptureStart)> capture;
  // The input injector over the pointer space, with its guard on for attended sessions; held
  // until the end.
  std::function<std::shared_ptr<input::InputInjector>(input::SharedPointerSpace, bool)> injector;
  // The receiver of the viewer's uploads.
  std::function<std::unique_ptr<Uploads>()> uploads;
};

// The errand service's inputs.
struct ErrandCall {
  Frames frames;
  HostOutbox out;
  EventSender events;
  std::uint64_t viewer_id = 0;
  std::string name;
  proto::Permissions permissions;
  std::vector<std::string> manage;
  std::vector<std::filesystem::path> refused;  // files never fetched (the grant file)
};
using ErrandServe = std::function<base::Task<base::Status>(ErrandCall)>;

// How sessions are made: their starters, message handlers, clock and look-ups.
struct SessionKit {
  Starters start = default_starters();
  Handlers handlers = default_handlers();
  base::Clock* clock = nullptr;  // none: the host's clock
  std::function<std::vector<wol::Mac>()> macs = wol::local_macs;
  std::function<bool()> print_available = [] { return false; };
  ErrandServe errand;  // empty: an errand is closed without being served

  [[nodiscard]] static Starters default_starters();
};

// The end of a session: its reason and summary.
struct SessionEnd {
  std::string reason;
  SessionSummary summary;
};

// Runs an accepted viewer's errand or session to its end, closes the connection and, for a
// session, reports SessionStarted and SessionEnded; the deciding flag is cleared only after.
// An error is one of the first answers failing to queue, or the errand's failure.
base::Task<base::Status> accepted(Admitted admitted, std::shared_ptr<const SessionKit> kit);
// The hand-off admission calls, with the given kit (the program's defaults when none).
[[nodiscard]] HandOff session_hand_off(std::shared_ptr<const SessionKit> kit = nullptr);

// Runs the session of `admitted` (taking its outbox, chat, sealer and opener) until the loop,
// a kick, the ticket's expiry or the connection's end, then tears it down. Never fails.
base::Task<SessionEnd> run_session(Admitted& admitted, const SessionKit& kit);

// Completes once the wall clock, in whole UNIX seconds, is at or past the expiry in `cell`,
// reading the cell again after each sleep (at most kLongestSleep seconds); never without one.
base::Task<void> ticket_deadline(std::shared_ptr<std::atomic<std::uint64_t>> cell, base::Clock& clock);

// The host name the viewer is told.
[[nodiscard]] std::string host_name();

}  // namespace core::host

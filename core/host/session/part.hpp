// The pieces a host session is made of. Each part puts its handlers of the viewer's messages
// into the session's table, starts with the session's context, owns what it keeps for the
// session (its tasks in a task group of its own), and stops. The session makes its parts
// afresh, starts them in list order once its opening is out, and stops them in the reverse
// order when it ends; the parts themselves go only at the very end, after the session's own
// teardown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "core/host/session/capture_shared.hpp"
#include "core/host/session/dispatch.hpp"
#include "core/host/session/session_state.hpp"
#include "core/net/quic.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"

namespace core::host {

using SharedSealer = std::shared_ptr<base::Guarded<proto::secure::DatagramSealer>>;
using ControlLane = outbox::LaneSender<proto::HostMsg>;

// A session's capture thread ("tessaline-capture").
class CaptureThread {
public:
  // Starts `body`; fails when no thread can be started.
  [[nodiscard]] static base::Result<CaptureThread> start(std::function<void()> body);
  // Starts `body` with the stop request of the thread's owner: an owner that drops the thread
  // without the session's end (its task aborted) asks it to stop before joining it.
  [[nodiscard]] static base::Result<CaptureThread> start(std::function<void(std::stop_token)> body);
  // The thread's owner, to be dropped (joined) wherever waiting is allowed.
  [[nodiscard]] base::Thread take() { return std::move(thread_); }

private:
  CaptureThread() = default;
  base::Thread thread_;
};

// What the capture thread is given.
struct CaptureStart {
  ControlLane control;  // lane 0
  std::shared_ptr<CaptureShared> capture;
  capture_shared::VideoOut video;
  EventSender events;
};
using CaptureStarter = std::function<base::Result<CaptureThread>(CaptureStart)>;

// What a session gives its parts as they start and stop. The state is the message loop's; the
// channels are drained by the senders the parts start and closed by the session at its end.
struct SessionContext {
  asio::any_io_executor executor;  // the session's (a strand of the host's runtime): the parts' tasks run here
  asio::thread_pool& blocking;     // the host's blocking pool: the parts' blocking work runs here
  quic::Connection connection;
  SessionState& state;  // permissions, outbox, cells, capture record, shared host state, clock
  SharedSealer sealer;  // of the datagrams to the viewer
  base::Channel<SoundItem> sound;
  base::Channel<proto::HostMsg> video;
  std::optional<proto::secure::DatagramOpener> opener;  // the viewer's datagrams: taken by the part that reads them
  base::Channel<std::string> chat;  // the local user's lines to the viewer
  std::optional<CaptureThread> capture_thread{};  // the running capture thread, joined by the session at its end

  [[nodiscard]] ControlLane control() const { return state.out.lane(outbox::Lane::Control); }
  [[nodiscard]] Shared& shared() const { return *state.shared; }
  [[nodiscard]] base::Clock& clock() const { return *state.clock; }

  // Starts the session's capture thread with `start`, giving it lane 0, the capture record and
  // the video lane and channel. One that cannot start is logged and told to the viewer
  // (ScreenUnavailable); the session stops and joins a started one at its end.
  base::Task<void> start_capture(CaptureStarter start);
};

class SessionPart {
public:
  SessionPart() = default;
  SessionPart(const SessionPart&) = delete;
  SessionPart& operator=(const SessionPart&) = delete;
  virtual ~SessionPart() = default;

  // Puts the part's handlers into the session's table (Handlers::handle), once, before start.
  virtual void handlers(Handlers& table);
  // Starts the part's own work; the loop reads the viewer's messages once every part started.
  virtual base::Task<void> start(SessionContext& ctx);
  // Stops what the part started, in the reverse order of the start, and completes once every
  // task the part started has ended. What the part keeps lives on until the session's end.
  // A part that goes without being stopped aborts its tasks without waiting for them.
  virtual base::Task<void> stop(SessionContext& ctx);
};

// Makes one session's part; called once per session.
using PartMaker = std::function<std::unique_ptr<SessionPart>()>;
// The parts a session runs, in start order.
using Parts = std::vector<PartMaker>;

// A maker of `P` built from a copy of `args` each time.
template <typename P, typename... Args>
[[nodiscard]] PartMaker make_part(Args... args) {
  return [... args = std::move(args)]() -> std::unique_ptr<SessionPart> { return std::make_unique<P>(args...); };
}

}  // namespace core::host

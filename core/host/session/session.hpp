// An accepted viewer's session (or errand), from the first answers after Accepted to the
// report of its end: the opening messages, the start of the session's parts, the race of the
// message loop against a kick, the ticket's expiry and the connection's end, and the teardown
// in a fixed order.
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
#include "core/host/admission/accepted.hpp"
#include "core/host/session/capture_shared.hpp"
#include "core/host/session/dispatch.hpp"
#include "core/host/session/part.hpp"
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
// How long a closed connection leaves the session loop to read what arrived before the close.
inline constexpr std::chrono::milliseconds kCloseDrain{250};
// The longest single sleep of the ticket's deadline (about 30 years).
inline constexpr std::uint64_t kLongestSleep = 946'080'000;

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
  asio::any_io_executor blocking;               // the host's blocking pool
};
using ErrandServe = std::function<base::Task<base::Status>(ErrandCall)>;

// How sessions are made: the parts each session runs (in start order; none: the session
// answers only what it handles itself), its clock and look-ups, and the errand service.
struct SessionKit {
  Parts parts;
  base::Clock* clock = nullptr;  // none: the host's clock
  std::function<std::vector<wol::Mac>()> macs = wol::local_macs;
  std::function<bool()> print_available = [] { return false; };
  ErrandServe errand;  // empty: an errand is closed without being served
};

// The end of a session: its reason and summary.
struct SessionEnd {
  std::string reason;
  SessionSummary summary;
};

// Runs an accepted viewer's errand or session to its end, closes the connection and, for a
// session, reports SessionStarted and SessionEnded; the deciding flag is cleared only after.
// An error is one of the first answers failing to queue, or the errand's failure. The host's
// Wiring must carry a blocking pool.
base::Task<base::Status> accepted(Admitted admitted, std::shared_ptr<const SessionKit> kit);
// The hand-off admission calls, running sessions with the kit's parts; `kit` is never null.
[[nodiscard]] HandOff session_hand_off(std::shared_ptr<const SessionKit> kit);

// Runs the session of `admitted` (taking its outbox, chat, sealer and opener) until the loop,
// a kick, the ticket's expiry or the connection's end, then tears it down: the parts stop in
// reverse order (each stop waits for that part's tasks), then the text-focus watcher, the host
// microphone's setting, the capture, the session's senders and channels, the capture thread
// (waited for at most 3 s), the summary and last the injector. Never fails. Its parts and
// blocking work run on the session's executor and the host's blocking pool (Wiring).
base::Task<SessionEnd> run_session(Admitted& admitted, const SessionKit& kit);

// Completes once the wall clock, in whole UNIX seconds, is at or past the expiry in `cell`,
// reading the cell again after each sleep (at most kLongestSleep seconds); never without one.
base::Task<void> ticket_deadline(std::shared_ptr<std::atomic<std::uint64_t>> cell, base::Clock& clock);

}  // namespace core::host

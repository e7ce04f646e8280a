// Keeping the host present at the rendezvous server: one connection (register, keep alive, ask
// for a new ID, hand introduced viewers to admission) and the loop that runs one connection after
// another with a back-off between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/host/shared.hpp"

namespace core::host {

inline constexpr std::chrono::seconds kPingPeriod{15};
// A link on which nothing has arrived for this long is dead, even if TCP has not noticed: every
// ping is answered, so four unanswered pings end the connection with "timeout".
inline constexpr std::chrono::seconds kQuietLimit{60};
inline constexpr std::chrono::seconds kFirstDelay{1};
inline constexpr std::chrono::seconds kMaxDelay{15};
// A connection that lasted longer than this resets the back-off.
inline constexpr std::chrono::seconds kLongConnection{30};

// The receiving side of the host's stop signal (a watch of bool, true meaning stop). Any change
// after the receiver was made counts, whatever the value, and so does the sender going away.
class StopReceiver {
public:
  explicit StopReceiver(base::Watch<bool> watch) : watch_(std::move(watch)), seen_(watch_.version()) {}
  // The current value.
  [[nodiscard]] bool stop() const { return watch_.value(); }
  // Completes once the signal has changed or its sender is gone.
  base::Task<void> changed();

private:
  base::Watch<bool> watch_;
  std::uint64_t seen_;
};

enum class Waited { Slept, Stopped };
// Waits `d`, or less when the stop signal changes first.
base::Task<Waited> stoppable_wait(base::Clock& clock, base::Clock::Duration d, StopReceiver& stop);

// One connection to the rendezvous server: looks the server up, connects (10 s), registers,
// reports the ID, then serves the link until it fails. It never ends without an error.
base::Task<base::Error> control_session(std::shared_ptr<Shared> shared);

// Runs one connection; the loop's seam for tests.
using Session = std::function<base::Task<base::Error>(std::shared_ptr<Shared>)>;
struct LoopSettings {
  Session session;  // empty: control_session
};

// Runs connections until the stop signal changes or the server gives the host's registration
// to another connection ("replaced"). Sends Connecting before every attempt and Offline with the
// error's short code after a failed one, then backs off 1, 2, 4, 8, 15, 15 … s; a connection
// that lasted more than 30 s starts the back-off from 1 s again.
base::Task<void> control_loop(std::shared_ptr<Shared> shared, StopReceiver stop, LoopSettings settings = {});

}  // namespace core::host
